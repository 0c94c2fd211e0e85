// kgdb: looks after the product's database from a shell.
//
//   kgdb [--database FILE] update        bring the schema up to date, print the version reached
//   kgdb [--database FILE] repair        mend, back up and restore a damaged file
//   kgdb [--database FILE] stats         both statistics rows
//   kgdb [--database FILE] list TABLE    the stored rows of a collection (FilesDetected, Quarantined...)
//
// Honours KG_PLATFORM_ROOT like every program of the product. Exit status 1 on any failure; 3 when
// a repair could not bring the data back and put a new, empty database in its place; 128 plus the
// signal's number when SIGINT or SIGTERM stopped a repair (the database is then as it was).

#include "avdata/ovraKGDBManager.h"
#include "platform/DisplayText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>

namespace {

QTextStream& Out()
{
    static QTextStream stream(stdout);
    return stream;
}

int Fail(const QString& message)
{
    Out().flush();
    QTextStream(stderr) << "kgdb: " << message << Qt::endl;
    return 1;
}

void Usage(FILE* stream = stderr)
{
    QTextStream(stream) << "usage: kgdb [--database FILE] update | repair | stats | list TABLE" << Qt::endl;
}

QString Text(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("<null>");
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return value.toString();
}

void Verbose(void*, const QString& message)
{
    Out() << message << Qt::endl;
}

int CurrentVersion()
{
    auto versions = TKGDBManager::SelectTable(QStringLiteral("VersionInfo"));
    if (versions->FieldCount() == 0 || versions->Eof())
        return -1;
    return versions->FieldByName(QStringLiteral("Version")).toInt();
}

int Update()
{
    const bool upgraded = TKGDBManager::UpdateDatabase(Verbose);
    const int version = CurrentVersion();
    if (version < 0)
        return Fail(QStringLiteral("the database %1 could not be opened or read")
                        .arg(TKGDBManager::GetDatabaseNameVar()));
    Out() << (upgraded ? "Database upgraded to version " : "Database is at version ") << version << Qt::endl;
    return 0;
}

constexpr int cExitNewEmptyDatabase = 3;

// SIGINT and SIGTERM stay pending during a repair; the repair asks for them between its steps
// and while its tools run, then rolls back or finishes the step it is in.
sigset_t StopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    return stopSignals;
}

int gStopSignal = 0;

bool StopRequested()
{
    if (gStopSignal == 0) {
        const sigset_t stopSignals = StopSignals();
        const timespec now{0, 0};
        const int signal = ::sigtimedwait(&stopSignals, nullptr, &now);
        if (signal > 0)
            gStopSignal = signal;
    }
    return gStopSignal != 0;
}

int Repair()
{
    const QString database = TKGDBManager::GetDatabaseNameVar();
    const TDBRepairReport report = TKGDBManager::RepairDatabaseReport(Verbose, StopRequested);
    switch (report.Result) {
    case TDBRepairResult::rrRepaired:
        Out() << "Database repaired: " << database << Qt::endl;
        return 0;
    case TDBRepairResult::rrNewEmptyDatabase:
        Fail(QStringLiteral("the data could not be recovered; a new, empty database was created; the "
                            "damaged file is kept as %1")
                 .arg(report.SafetyCopy));
        return cExitNewEmptyDatabase;
    case TDBRepairResult::rrInterrupted:
        Fail(QStringLiteral("the repair was stopped; the database %1 is as it was%2")
                 .arg(database, report.SafetyCopy.isEmpty()
                                    ? QString()
                                    : QStringLiteral(", and a copy is kept as %1").arg(report.SafetyCopy)));
        return 128 + gStopSignal;
    case TDBRepairResult::rrFailed:
        break;
    }
    return Fail(QStringLiteral("the database %1 could not be repaired%2")
                    .arg(database,
                         report.SafetyCopy.isEmpty()
                             ? QString()
                             : QStringLiteral("; the file as it was is kept as %1").arg(report.SafetyCopy)));
}

int Stats()
{
    for (const QString& table : {QStringLiteral("CurrentStats"), QStringLiteral("LifeTimeStats")}) {
        auto rows = TKGDBManager::SelectTable(table);
        if (rows->FieldCount() == 0)
            return Fail(QStringLiteral("the table %1 could not be read").arg(table));
        Out() << table << ":" << Qt::endl;
        if (rows->Eof())
            Out() << "  (no row)" << Qt::endl;
        for (; !rows->Eof(); rows->Next()) {
            for (int f = 0; f < rows->FieldCount(); ++f)
                Out() << "  " << qSetFieldWidth(16) << Qt::left << rows->Field(f).Name << qSetFieldWidth(0)
                      << " " << Text(rows->FieldByName(rows->Field(f).Name)) << Qt::endl;
        }
    }
    return 0;
}

int List(const QString& table)
{
    auto rows = TKGDBManager::SelectTable(QStringLiteral("Collection.") + table);
    if (rows->FieldCount() == 0)
        return Fail(QStringLiteral("no stored collection named %1").arg(table));
    QStringList header;
    for (int f = 0; f < rows->FieldCount(); ++f)
        header << rows->Field(f).Name;
    Out() << header.join(u'\t') << Qt::endl;
    // Stored names and values may hold tabs, newlines and bytes that are not UTF-8: escaped, each
    // row stays one line of tab-separated fields.
    for (int r = 0; r < rows->RecordCount(); ++r) {
        QStringList values;
        for (int f = 0; f < rows->FieldCount(); ++f)
            values << kg::platform::EscapeForDisplay(Text(rows->Value(r, f)));
        Out() << values.join(u'\t') << Qt::endl;
    }
    Out() << rows->RecordCount() << " row(s)" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread starts, so every later thread leaves them pending too; only the
    // repair asks for them, the other commands take them back at once.
    const sigset_t stopSignals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        Usage(stdout);
        return 0;
    }
    if (!args.isEmpty() && args[0] == QStringLiteral("--database")) {
        if (args.size() < 2 || args[1].isEmpty())
            return Fail(QStringLiteral("--database needs the name of a database file"));
        TKGDBManager::SetDatabaseNameVar(args[1]);
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        Usage();
        return 1;
    }
    const QString command = args[0];
    const bool known =
        (args.size() == 1 && (command == QStringLiteral("update") || command == QStringLiteral("repair") ||
                              command == QStringLiteral("stats"))) ||
        (args.size() == 2 && command == QStringLiteral("list"));
    if (!known) {
        Usage();
        return 1;
    }
    const QString database = TKGDBManager::GetDatabaseNameVar();
    // The engine would block on a FIFO or read a device; nothing but a file is a database.
    const QString kind = TKGDBManager::NonDatabaseFileKind(database);
    if (!kind.isEmpty())
        return Fail(QStringLiteral("%1 is %2, not a database file").arg(database, kind));
    // Only update creates a database; the others would otherwise leave an empty one behind.
    if (command != QStringLiteral("update") && !QFileInfo::exists(database))
        return Fail(QStringLiteral("no database at %1").arg(database));
    // The readers change nothing, and read a file they may not write through a private copy.
    TKGDBManager::SetReadOnlyVar(command == QStringLiteral("stats") || command == QStringLiteral("list"));
    try {
        if (command == QStringLiteral("update"))
            return Update();
        if (command == QStringLiteral("repair"))
            return Repair();
        ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        if (command == QStringLiteral("stats"))
            return Stats();
        return List(args[1]);
    } catch (const std::exception& error) {
        return Fail(QString::fromLocal8Bit(error.what()));
    }
}
