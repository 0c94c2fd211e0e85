// kgdb: looks after the product's database from a shell.
//
//   kgdb [--database FILE] update        bring the schema up to date, print the version reached
//   kgdb [--database FILE] repair        mend, back up and restore a damaged file
//   kgdb [--database FILE] stats         both statistics rows
//   kgdb [--database FILE] list TABLE    the stored rows of a collection (FilesDetected, Quarantined...)
//
// Honours KG_PLATFORM_ROOT like every program of the product. Exit status 1 on any failure.

#include "avdata/ovraKGDBManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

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

void Usage()
{
    QTextStream(stderr) << "usage: kgdb [--database FILE] update | repair | stats | list TABLE" << Qt::endl;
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

int Repair()
{
    if (!TKGDBManager::RepairDatabase(Verbose))
        return Fail(
            QStringLiteral("the database %1 could not be repaired").arg(TKGDBManager::GetDatabaseNameVar()));
    Out() << "Database repaired: " << TKGDBManager::GetDatabaseNameVar() << Qt::endl;
    return 0;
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
    for (int r = 0; r < rows->RecordCount(); ++r) {
        QStringList values;
        for (int f = 0; f < rows->FieldCount(); ++f)
            values << Text(rows->Value(r, f));
        Out() << values.join(u'\t') << Qt::endl;
    }
    Out() << rows->RecordCount() << " row(s)" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QStringLiteral("--database")) {
        TKGDBManager::SetDatabaseNameVar(args[1]);
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        Usage();
        return 1;
    }
    try {
        const QString command = args[0];
        if (command == QStringLiteral("update") && args.size() == 1)
            return Update();
        if (command == QStringLiteral("repair") && args.size() == 1)
            return Repair();
        if (command == QStringLiteral("stats") && args.size() == 1)
            return Stats();
        if (command == QStringLiteral("list") && args.size() == 2)
            return List(args[1]);
        Usage();
        return 1;
    } catch (const std::exception& error) {
        return Fail(QString::fromLocal8Bit(error.what()));
    }
}
