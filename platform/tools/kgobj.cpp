// kgobj: creates, signals and inspects named objects from a shell, for scripts, the demo and the
// tests that need a second process.

#include "platform/NamedObjects.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

using namespace kg::platform;

namespace {

// Printed after each usage error, and alone for --help; the exit codes it lists are the ones the
// command functions return.
const char cUsage[] =
    "usage: kgobj event set|reset|pulse NAME [--hold]\n"
    "       kgobj event wait NAME MILLISECONDS   exit 0 signalled, 1 timed out, 2 no such event\n"
    "       kgobj semaphore create NAME [--hold]\n"
    "       kgobj semaphore exists NAME          exit 0 exists, 1 not\n"
    "       kgobj mutex hold NAME [--hold]\n"
    "       kgobj mutex held NAME                exit 0 held by another owner, 1 not\n"
    "       kgobj atom add|find|delete NAME      find: exit 0 exists, 1 not\n"
    "--hold keeps the process, and its handle, alive until it is killed; it prints \"ready\" once\n"
    "the object is in place. Without it the handle closes when kgobj ends. Names: \"Global\\X\",\n"
    "\"Session\\N\\X\" or \"X\" (this login session). KG_PLATFORM_ROOT selects a private root.\n";

// A usage error exits with 1, the same code as Fail, so scripts tell the two apart only by the
// message on stderr.
int Usage(const char* problem)
{
    std::fprintf(stderr, "kgobj: %s\n%s", problem, cUsage);
    return 1;
}

int Fail(const QString& message)
{
    std::fprintf(stderr, "kgobj: %s\n", qPrintable(message));
    return 1;
}

// oeSystemError breaks out of the switch and shares the fallback text with any value the cases do
// not list.
QString Describe(TObjectError error)
{
    switch (error) {
    case TObjectError::oeNone:
        return QStringLiteral("no error");
    case TObjectError::oeNotFound:
        return QStringLiteral("no such object");
    case TObjectError::oeKindMismatch:
        return QStringLiteral("the name belongs to an object of another kind");
    case TObjectError::oeInvalidName:
        return QStringLiteral("invalid object name");
    case TObjectError::oeInvalidArgument:
        return QStringLiteral("invalid argument");
    case TObjectError::oeAccessDenied:
        return QStringLiteral("access denied");
    case TObjectError::oeNoSpace:
        return QStringLiteral("the object store is full");
    case TObjectError::oeSystemError:
        break;
    }
    return QStringLiteral("system error");
}

// Digits only: a blank or a sign is refused rather than read past.
bool ParseMilliseconds(const QString& text, quint32* value)
{
    if (text.isEmpty())
        return false;
    // Kept in 64 bits so the check after each digit catches overflow before it wraps: "4294967295"
    // passes, while "4294967296" reaches 0x100000000 and is refused.
    quint64 number = 0;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
        number = number * 10 + (c.unicode() - '0');
        if (number > 0xFFFFFFFFull)
            return false;
    }
    *value = quint32(number);
    return true;
}

// Announces the object and sleeps with its handle until a signal ends the process.
int HoldForever()
{
    // Flushed at once because stdout to a pipe is buffered; a script waiting for "ready" would
    // otherwise not see it.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // pause returns only after a handler has run, and the loop sleeps again, so only a signal that
    // ends the process stops it.
    for (;;)
        pause();
}

int Event(const QString& verb, const QString& name, const QStringList& rest, bool hold)
{
    if (verb == QLatin1String("wait")) {
        if (rest.size() != 1 || hold)
            return Usage("event wait takes NAME MILLISECONDS");
        quint32 timeout = 0;
        if (!ParseMilliseconds(rest.first(), &timeout))
            return Usage("MILLISECONDS must be a whole number of digits, without blanks or a sign");
        // Opened only if it exists, so a missing event exits 2, apart from the 1 of a timeout.
        TNamedEvent event(name, TOpenMode::omOpenExisting);
        if (!event.IsValid()) {
            std::fprintf(stderr, "kgobj: %s: %s\n", qPrintable(name), qPrintable(Describe(event.Error())));
            return 2;
        }
        // Abandoned counts like Signalled for exit 0; only Failed falls through to the error
        // below.
        switch (event.Wait(timeout)) {
        case TWaitResult::Signalled:
        case TWaitResult::Abandoned:
            return 0;
        case TWaitResult::TimedOut:
            return 1;
        case TWaitResult::Failed:
            break;
        }
        return Fail(QStringLiteral("%1: the wait failed").arg(name));
    }
    if (!rest.isEmpty())
        return Usage("too many arguments");
    if (verb == QLatin1String("set")) {
        // set opens in the default mode, as semaphore create and mutex hold do, while wait, reset
        // and pulse open only an existing event.
        TNamedEvent event(name);
        if (!event.IsValid() || !event.Set())
            return Fail(QStringLiteral("%1: %2").arg(name, Describe(event.Error())));
        // With --hold the process never returns from HoldForever, so its handle stays open until
        // it is killed.
        return hold ? HoldForever() : 0;
    }
    // Checked only after set has been handled, so --hold with reset or pulse is a usage error
    // rather than ignored.
    if (hold)
        return Usage("--hold goes only after set, create or hold");
    if (verb == QLatin1String("reset") || verb == QLatin1String("pulse")) {
        TNamedEvent event(name, TOpenMode::omOpenExisting);
        if (!event.IsValid())
            return Fail(QStringLiteral("%1: %2").arg(name, Describe(event.Error())));
        const bool done = verb == QLatin1String("reset") ? event.Reset() : event.Pulse();
        return done ? 0 : Fail(QStringLiteral("%1: %2 failed").arg(name, verb));
    }
    return Usage("unknown event command");
}

int Semaphore(const QString& verb, const QString& name, const QStringList& rest, bool hold)
{
    if (!rest.isEmpty())
        return Usage("too many arguments");
    if (verb == QLatin1String("create")) {
        TNamedSemaphore semaphore(name);
        if (!semaphore.IsValid())
            return Fail(QStringLiteral("%1: %2").arg(name, Describe(semaphore.Error())));
        return hold ? HoldForever() : 0;
    }
    if (hold)
        return Usage("--hold goes only after set, create or hold");
    if (verb == QLatin1String("exists"))
        return TNamedSemaphore(name, TOpenMode::omOpenExisting).IsValid() ? 0 : 1;
    return Usage("unknown semaphore command");
}

int Mutex(const QString& verb, const QString& name, const QStringList& rest, bool hold)
{
    if (!rest.isEmpty())
        return Usage("too many arguments");
    TNamedMutex mutex(name);
    if (!mutex.IsValid())
        return Fail(QStringLiteral("%1: %2").arg(name, Describe(mutex.Error())));
    if (verb == QLatin1String("hold")) {
        // Waits without a deadline; an abandoned mutex, whose previous owner ended while holding
        // it, is taken as well.
        const TWaitResult result = mutex.Wait(cInfiniteTimeout);
        if (result != TWaitResult::Signalled && result != TWaitResult::Abandoned)
            return Fail(QStringLiteral("%1: cannot take the mutex").arg(name));
        return hold ? HoldForever() : 0;
    }
    if (hold)
        return Usage("--hold goes only after set, create or hold");
    if (verb == QLatin1String("held")) {
        // A zero timeout tests without blocking: timing out means another owner holds it, while
        // success means this process now owns it, so it releases before answering 1.
        const TWaitResult result = mutex.Wait(0);
        if (result == TWaitResult::TimedOut)
            return 0;
        if (result == TWaitResult::Failed)
            return Fail(QStringLiteral("%1: cannot test the mutex").arg(name));
        mutex.Release();
        return 1;
    }
    return Usage("unknown mutex command");
}

int Atom(const QString& verb, const QString& name, const QStringList& rest, bool hold)
{
    if (!rest.isEmpty())
        return Usage("too many arguments");
    if (hold)
        return Usage("--hold goes only after set, create or hold");
    if (verb == QLatin1String("add")) {
        const quint16 atom = GlobalAtomAdd(name);
        if (atom == 0)
            return Fail(QStringLiteral("%1: cannot add the atom").arg(name));
        std::printf("%u\n", unsigned(atom));
        return 0;
    }
    if (verb == QLatin1String("find")) {
        const quint16 atom = GlobalAtomFind(name);
        if (atom == 0)
            return 1;
        std::printf("%u\n", unsigned(atom));
        return 0;
    }
    if (verb == QLatin1String("delete")) {
        // Looked up first, so a name that was never added fails with its own message instead of
        // the loop doing nothing.
        const quint16 atom = GlobalAtomFind(name);
        if (atom == 0)
            return Fail(QStringLiteral("%1: no such atom").arg(name));
        // Every reference goes, as the programs delete their atoms.
        while (GlobalAtomDelete(atom)) {
        }
        return 0;
    }
    return Usage("unknown atom command");
}

} // namespace

int main(int argc, char** argv)
{
    // A name that is not UTF-8 would reach the object as U+FFFD and could meet another name.
    for (int i = 1; i < argc; ++i) {
        // A fresh stateless decoder for each argument, so an error in one argument cannot carry
        // into the next one's result.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoder decodes, and finds errors, when its result becomes a string.
        const QString text = decoder(QByteArray(argv[i]));
        // The check runs before QCoreApplication exists and before any argument is used, so a bad
        // name ends kgobj with exit 1 before any object is touched.
        if (decoder.hasError()) {
            std::fprintf(stderr,
                         "kgobj: argument %d is not valid UTF-8; object and atom names must be UTF-8 text\n",
                         i);
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // --hold is removed wherever it appears, so it may come before the kind as well as last, and
    // given twice it counts once.
    const bool hold = arguments.removeAll(QStringLiteral("--hold")) > 0;
    if (arguments.size() == 1 &&
        (arguments.first() == QLatin1String("--help") || arguments.first() == QLatin1String("-h"))) {
        std::fputs(cUsage, stdout);
        return 0;
    }
    // Kind, verb and name are required; any arguments left after them reach the command as rest.
    if (arguments.size() < 3)
        return Usage("missing arguments");
    const QString kind = arguments.takeFirst();
    const QString verb = arguments.takeFirst();
    const QString name = arguments.takeFirst();
    // Atom names are not resolved as object names; for every other kind, an unknown one included,
    // a name ResolveObjectName refuses fails here, before the kind is checked.
    if (!ResolveObjectName(name, nullptr, nullptr) && kind != QLatin1String("atom"))
        return Fail(QStringLiteral("%1: invalid object name").arg(name));
    if (kind == QLatin1String("event"))
        return Event(verb, name, arguments, hold);
    if (kind == QLatin1String("semaphore"))
        return Semaphore(verb, name, arguments, hold);
    if (kind == QLatin1String("mutex"))
        return Mutex(verb, name, arguments, hold);
    if (kind == QLatin1String("atom"))
        return Atom(verb, name, arguments, hold);
    return Usage("unknown object kind");
}
