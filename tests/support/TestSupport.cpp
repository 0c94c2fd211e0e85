/*
 * Sets up what the tests run in and gives them helpers. A private platform root lives behind
 * KG_PLATFORM_ROOT for the life of one object. TestName turns text into GoogleTest-safe names.
 * RunProgram starts a child, feeds its standard input and drains both output pipes with poll under
 * a 30 s deadline. RunAs switches identity in a forked child, and the posing helpers write a group
 * file and logind seat and session files below the root. The posing helpers read KG_PLATFORM_ROOT,
 * so they must run while a TPrivatePlatformRoot exists, and their write failures fail the current
 * test through WriteFile's assertions.
 */
#include "tests/support/TestSupport.h"

#include "tests/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// toStdString gives UTF-8, so text outside ASCII prints as its UTF-8 bytes between the quotes.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace kg::test {

// The folder is made in the member initialiser, before the old value is saved. fHadPrevious tells
// an unset variable apart from an empty one, so the destructor can put back exactly what was
// there.
TPrivatePlatformRoot::TPrivatePlatformRoot()
    : fDir(std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kgroot-XXXXXX")))
{
    if (const char* previous = std::getenv("KG_PLATFORM_ROOT")) {
        fHadPrevious = true;
        fPrevious = previous;
    }
    // Throwing here leaves KG_PLATFORM_ROOT unchanged, since setenv has not run yet.
    if (!fDir->isValid())
        throw std::runtime_error("cannot create a private platform root");
    ::setenv("KG_PLATFORM_ROOT", QFile::encodeName(fDir->path()).constData(), 1);
}

TPrivatePlatformRoot::~TPrivatePlatformRoot()
{
    // The old value is restored rather than simply removed, so a root set before this object comes
    // back. Destroying fDir afterwards removes the folder.
    if (fHadPrevious)
        ::setenv("KG_PLATFORM_ROOT", fPrevious.constData(), 1);
    else
        ::unsetenv("KG_PLATFORM_ROOT");
}

QString TPrivatePlatformRoot::path() const
{
    return fDir->path();
}

// Example: "a-b  c" keeps a, then '-' sets gap and b is preceded by '_', then the two spaces set
// gap once, giving "a_b_c". A leading "--x" gives "x" because no '_' is added while name is empty,
// and trailing separators add nothing because '_' is only written before a kept character.
std::string TestName(const QString& text)
{
    std::string name;
    bool gap = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Only ASCII letters and digits count; every other character, letters outside ASCII
        // included, acts as a separator.
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            if (gap && !name.empty())
                name += '_';
            name += static_cast<char>(u);
            gap = false;
        } else {
            gap = true;
        }
    }
    // Text with no ASCII letter or digit, such as "--", also ends here.
    return name.empty() ? std::string("Empty") : name;
}

std::string TestName(const char* text)
{
    return TestName(QString::fromUtf8(text));
}

// All three pipes are close-on-exec; dup2 clears that flag on 0, 1 and 2 only, so the program
// inherits no other pipe end. The parent closes the child's ends so that end of file on out and
// err comes when the child exits.
TProgramRun RunProgram(const QString& program, const std::vector<QByteArray>& arguments,
                       const QByteArray& input)
{
    TProgramRun run;
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return run;
    const QByteArray path = QFile::encodeName(program);
    // argv points into path and arguments, which both stay alive until execv; argv[0] is the
    // program path itself.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.constData()));
    for (const QByteArray& argument : arguments)
        argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(path.constData(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Fork failed: there is no child to wait for, so the remaining ends are closed and ExitCode
    // stays -1.
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // The input is small; a program that does not read it gets EPIPE, not a blocked test.
    ::signal(SIGPIPE, SIG_IGN);
    // The write's result is ignored; a short or failed write just gives the child less input.
    // Closing in[1] afterwards gives the child end of file.
    if (!input.isEmpty())
        (void)!::write(in[1], input.constData(), static_cast<size_t>(input.size()));
    ::close(in[1]);
    // Both pipes are read in one loop, so a child filling one cannot stall while the test waits on
    // the other. poll wakes every 100 ms so the deadline is checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    QByteArray* sinks[2] = {&run.Output, &run.Errors};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Retired streams have fd -1, which poll ignores. A hang-up also sets revents and then
            // reads as 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<qsizetype>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // A read of 0 or any error other than EINTR retires the stream; after EINTR it is
                // read again next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    // If a stream is still open, the 30 s passed: the child is killed and ExitCode stays -1 even
    // if it had exited cleanly.
    int status = 0;
    if (open > 0)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (open == 0 && WIFEXITED(status))
        run.ExitCode = WEXITSTATUS(status);
    return run;
}

// KG_TEST_BIN_DIR is joined as a literal. For example, "tray/shot.png" gives
// <bin>/../artefacts/tray/shot.png and creates <bin>/../artefacts/tray.
QString ArtefactPath(const QString& relativePath)
{
    const QString path = QStringLiteral(KG_TEST_BIN_DIR "/../artefacts/") + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return path;
}

int RunAs(unsigned uid, unsigned gid, const std::vector<unsigned>& groups, const std::function<int()>& body)
{
    // QTemporaryDir makes the folder 0700, which a child that gave up root could not enter. The
    // widened mode stays for the rest of the root's life.
    const QByteArray root = qgetenv("KG_PLATFORM_ROOT");
    if (!root.isEmpty())
        ::chmod(root.constData(), 0755);
    std::vector<gid_t> list(groups.begin(), groups.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // setgroups and setgid need root, so they come before setuid drops it.
        if (::setgroups(list.size(), list.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    // A failed fork or a wait that does not return this child counts as not ending normally, so
    // the answer is 200.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return 200;
    // Only the low 8 bits of the body's return survive, so a return of 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

void PoseProductGroup(unsigned gid)
{
    const QByteArray root = qgetenv("KG_PLATFORM_ROOT");
    // An ASSERT failing here returns from this function only; the caller carries on.
    ASSERT_FALSE(root.isEmpty());
    // The whole file is replaced by two lines, the second carrying gid; for example 64200 gives
    // "...:x:64200:".
    WriteFile(QFile::decodeName(root) + QStringLiteral("/etc/group"),
              QByteArrayLiteral("root:x:0:\nkeelguard:x:") + QByteArray::number(gid) + ":\n");
}

TPosedLoginSession::TPosedLoginSession(const QString& id, unsigned uid, const QString& user,
                                       const std::vector<QByteArray>& leaderEnvironment)
{
    // envp points into leaderEnvironment, which stays alive across execle.
    std::vector<char*> envp;
    for (const QByteArray& entry : leaderEnvironment)
        envp.push_back(const_cast<char*>(entry.constData()));
    envp.push_back(nullptr);
    // A 300 s sleep keeps the leader's pid valid and its /proc environ showing exactly the given
    // environment.
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr), envp.data());
        ::_exit(127);
    }
    fLeader = leader;
    // The environment is readable once the leader runs sleep, not while it is still this copy.
    const QByteArray environ = "/proc/" + QByteArray::number(leader) + "/environ";
    // The check runs up to 500 times 10 ms, about 5 s, waiting for environ to begin with the first
    // entry. With an empty environment it never matches and waits the full 5 s.
    for (int i = 0; i < 500; ++i) {
        QFile file(QFile::decodeName(environ));
        if (file.open(QIODevice::ReadOnly) && !leaderEnvironment.empty() &&
            file.readAll().startsWith(leaderEnvironment.front()))
            break;
        ::usleep(10000);
    }
    const QString root = QFile::decodeName(qgetenv("KG_PLATFORM_ROOT"));
    // The seat names id as active for uid, and the session file gives the leader's pid as LEADER.
    WriteFile(root + QStringLiteral("/run/systemd/seats/seat0"),
              "ACTIVE=" + id.toUtf8() + "\nACTIVE_UID=" + QByteArray::number(uid) + "\n");
    WriteFile(root + QStringLiteral("/run/systemd/sessions/") + id,
              "UID=" + QByteArray::number(uid) + "\nUSER=" + user.toUtf8() +
                  "\nACTIVE=1\nLEADER=" + QByteArray::number(leader) + "\n");
}

TPosedLoginSession::~TPosedLoginSession()
{
    // fLeader is -1 after a failed fork, so kill(-1), which would signal every permitted process,
    // is never sent.
    if (fLeader > 0) {
        ::kill(fLeader, SIGKILL);
        ::waitpid(fLeader, nullptr, 0);
    }
}

void WriteFile(const QString& path, const QByteArray& data)
{
    // ASSERT failures return from WriteFile only; the calling test goes on unless it checks for
    // fatal failures.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// A missing or unreadable file reads as empty, the same as an empty file.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace kg::test
