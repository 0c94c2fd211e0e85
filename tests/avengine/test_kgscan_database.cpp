// kgscan's readers and a damaged database: history, status and the quarantine list report the
// damage and how to repair it and change nothing; a scan (a program that writes) repairs it.

#include "avdata/ovraKGDBManager.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <gtest/gtest.h>

using namespace kg::test;

namespace {

// Outcome of one kgscan run: ExitCode is the program's exit code, or -1 when it did not exit
// normally; Output holds stdout and stderr interleaved.
struct TRun
{
    int ExitCode = -1;
    QString Output;
};

TRun Kgscan(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // KG_BIN_DIR is joined to the literal at compile time, so the test runs the kgscan built with
    // it.
    process.start(QStringLiteral(KG_BIN_DIR "/kgscan"), arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    // Mapping an abnormal exit to -1 means a crashed or killed kgscan never matches the expected 2
    // or 0.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// A named way of spoiling the database: Apply takes the intact file's bytes and returns what is
// written back in their place.
struct TDamage
{
    const char* Name;
    std::function<QByteArray(const QByteArray&)> Apply;
};

const std::vector<TDamage>& Damages()
{
    // Built once. The three damages are same-length noise, an empty file, and the first third of
    // the file.
    static const std::vector<TDamage> damages = {
        {"random bytes",
         [](const QByteArray& file) {
             QByteArray junk(file.size(), '\0');
             // The fixed seed gives the same noise on every run. Each step keeps the top 8 bits of
             // the 32-bit state as one byte.
             quint32 x = 12345;
             for (char& c : junk)
                 c = char((x = x * 1103515245u + 12345u) >> 24);
             return junk;
         }},
        {"empty", [](const QByteArray&) { return QByteArray(); }},
        {"truncated", [](const QByteArray& file) { return file.left(file.size() / 3); }},
    };
    return damages;
}

// A database with one quarantine entry, then damaged; answers the damaged bytes.
QByteArray MakeDamagedDatabase(const TDamage& damage)
{
    const QString database = TKGDBManager::DefaultDatabaseName();
    // Removing the file first lets UpdateDatabase create a new database, so the damage never falls
    // on one left by an earlier test.
    QFile::remove(database);
    TKGDBManager::SetDatabaseNameVar(database);
    EXPECT_TRUE(TKGDBManager::UpdateDatabase());
    // The damaged bytes are returned so callers can check that readers left the file byte for byte
    // unchanged.
    const QByteArray damaged = damage.Apply(ReadFile(database));
    WriteFile(database, damaged);
    return damaged;
}

QStringList SafetyCopies()
{
    // Safety copies are files matching KGDB-* beside the database. Readers must leave none; a
    // repairing scan leaves exactly one.
    return QFileInfo(TKGDBManager::DefaultDatabaseName())
        .dir()
        .entryList({QStringLiteral("KGDB-*")}, QDir::Files);
}

TEST(KgscanDatabase, ReadersReportADamagedDatabaseAndChangeNothing)
{
    const std::vector<QStringList> readers = {{QStringLiteral("history")},
                                              {QStringLiteral("status")},
                                              {QStringLiteral("quarantine"), QStringLiteral("list")}};
    for (const TDamage& damage : Damages()) {
        SCOPED_TRACE(damage.Name);
        const QByteArray damaged = MakeDamagedDatabase(damage);
        for (const QStringList& reader : readers) {
            SCOPED_TRACE(reader.join(u' ').toStdString());
            const TRun run = Kgscan(reader);
            EXPECT_EQ(run.ExitCode, 2) << run.Output.toStdString();
            EXPECT_TRUE(run.Output.contains(QStringLiteral("is damaged"))) << run.Output.toStdString();
            EXPECT_TRUE(run.Output.contains(QStringLiteral("\"kgdb repair\""))) << run.Output.toStdString();
            // A reader must not rewrite the damaged file, and must not move it aside either
            // (checked on the next line).
            EXPECT_EQ(ReadFile(TKGDBManager::DefaultDatabaseName()), damaged);
            EXPECT_TRUE(SafetyCopies().isEmpty());
        }
    }
}

TEST(KgscanDatabase, AScanRepairsADamagedDatabaseAndSaysSo)
{
    InstallSignatures();
    // A folder holding one harmless file gives the scan something to walk, so it opens the
    // database as a writer.
    const QString tree = kg::platform::PrivateRoot() + QStringLiteral("/clean/");
    WriteFile(tree + QStringLiteral("readme.txt"), "nothing here\n");
    // front() is the "random bytes" damage.
    const QByteArray damaged = MakeDamagedDatabase(Damages().front());
    const TRun run = Kgscan({tree});
    EXPECT_EQ(run.ExitCode, 0) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains(QStringLiteral("was damaged"))) << run.Output.toStdString();
    // The repair keeps exactly one copy, and the next check shows it holds the damaged bytes, not
    // the repaired ones.
    ASSERT_EQ(SafetyCopies().size(), 1);
    EXPECT_EQ(ReadFile(QFileInfo(TKGDBManager::DefaultDatabaseName()).dir().filePath(SafetyCopies()[0])),
              damaged);
    // After the repair, a reader that failed with 2 before now succeeds.
    EXPECT_EQ(Kgscan({QStringLiteral("history")}).ExitCode, 0);
}

} // namespace
