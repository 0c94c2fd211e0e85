/*
 * Relays SIGTERM and SIGINT from an async-signal handler to the creating thread's event loop
 * through a non-blocking socket pair. The handler writes the signal number as one byte; a
 * QSocketNotifier on the read end wakes the loop, and ReadPending passes each byte to the
 * callback. The descriptors are process-wide, so a second instance made while one lives installs
 * nothing.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kg::platform {

namespace {

// The write end of the self-pipe; the handler may only write the signal's number into it.
std::atomic<int> gWriteFd{-1};
int gReadFd = -1;

void OnTerminationSignal(int signalNumber)
{
    // write may change errno, which the interrupted code could be about to read, so errno is put
    // back before returning.
    const int savedErrno = errno;
    const int fd = gWriteFd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = savedErrno;
}

void SetHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

} // namespace

TTerminationSignals::TTerminationSignals(std::function<void(int)> onTermination)
    : fOnTermination(std::move(onTermination))
{
    // A live instance already owns the pair; this one keeps no notifier, so Installed() reports
    // false.
    if (gWriteFd.load() >= 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    gReadFd = fds[0];
    gWriteFd.store(fds[1]);
    fNotifier = std::make_unique<QSocketNotifier>(gReadFd, QSocketNotifier::Read);
    QObject::connect(fNotifier.get(), &QSocketNotifier::activated, [this]() { ReadPending(); });
    SetHandler(SIGTERM, OnTerminationSignal);
    SetHandler(SIGINT, OnTerminationSignal);
}

TTerminationSignals::~TTerminationSignals()
{
    if (fNotifier == nullptr)
        return;
    // Handlers go back to default before the descriptors close, so a late signal never writes into
    // a closed or reused descriptor.
    SetHandler(SIGTERM, SIG_DFL);
    SetHandler(SIGINT, SIG_DFL);
    fNotifier.reset();
    const int writeFd = gWriteFd.exchange(-1);
    ::close(writeFd);
    ::close(gReadFd);
    gReadFd = -1;
}

void TTerminationSignals::ReadPending()
{
    unsigned char number = 0;
    // The read end is non-blocking, so the loop ends once the pair is empty; several signals
    // queued before the loop ran give one callback each.
    while (::read(gReadFd, &number, 1) == 1)
        fOnTermination(static_cast<int>(number));
}

} // namespace kg::platform
