#include "tests/TestPaths.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct TRun
{
    int ExitCode = -1;
    QString Output;
    QString Errors;
};

// kgreg inherits the test's private platform root through the environment.
TRun Kgreg(const QStringList& arguments, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral(KG_BIN_DIR "/kgreg"), arguments);
    process.write(input);
    process.closeWriteChannel();
    TRun run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.Output = QString::fromUtf8(process.readAllStandardOutput());
    run.Errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TRun Kgreg(const char* line)
{
    return Kgreg(QString::fromUtf8(line).split(QLatin1Char('|')));
}

TEST(KgregTest, AddQueryDeleteRoundTrip)
{
    const struct
    {
        const char* Add;
        const char* Line;
    } cases[] = {
        {"add|HKLM\\Software\\ovra\\T|/v|S|/d|two words|/f", "    S    REG_SZ    two words"},
        {"add|HKEY_LOCAL_MACHINE\\Software\\ovra\\T|/v|E|/t|REG_EXPAND_SZ|/d|%HOME%",
         "    E    REG_EXPAND_SZ    %HOME%"},
        {"add|HKLM\\Software\\ovra\\T|/v|D|/t|REG_DWORD|/d|0x1F", "    D    REG_DWORD    0x1f"},
        {"add|HKLM\\Software\\ovra\\T|/v|N|/t|reg_dword|/d|42", "    N    REG_DWORD    0x2a"},
        {"add|HKLM\\Software\\ovra\\T|/v|B|/t|REG_BINARY|/d|00ff10", "    B    REG_BINARY    00FF10"},
        {"add|HKLM\\Software\\ovra\\T|/v|M|/t|REG_MULTI_SZ|/d|a\\0b", "    M    REG_MULTI_SZ    a\\0b"},
        {"add|HKLM\\Software\\ovra\\T|/ve|/d|dflt", "    (Default)    REG_SZ    dflt"},
    };
    for (const auto& c : cases) {
        const TRun add = Kgreg(c.Add);
        ASSERT_EQ(add.ExitCode, 0) << c.Add << add.Errors.toStdString();
    }
    const TRun query = Kgreg("query|hklm\\SOFTWARE\\OVRA\\t");
    ASSERT_EQ(query.ExitCode, 0) << query.Errors.toStdString();
    const QStringList lines = query.Output.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\OVRA\\t")));
    for (const auto& c : cases)
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.Line))) << c.Line << "\n"
                                                               << query.Output.toStdString();

    const TRun one = Kgreg("query|HKLM\\Software\\ovra\\T|/v|d");
    EXPECT_EQ(one.ExitCode, 0);
    EXPECT_TRUE(one.Output.contains(QStringLiteral("    D    REG_DWORD    0x1f")));
    EXPECT_FALSE(one.Output.contains(QStringLiteral("REG_SZ")));

    // Subkeys are listed by their full path.
    ASSERT_EQ(Kgreg("add|HKLM\\Software\\ovra\\T\\Child").ExitCode, 0);
    EXPECT_TRUE(Kgreg("query|HKLM\\Software\\ovra\\T")
                    .Output.contains(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\ovra\\T\\Child")));

    EXPECT_EQ(Kgreg("delete|HKLM\\Software\\ovra\\T|/v|S|/f").ExitCode, 0);
    EXPECT_EQ(Kgreg("query|HKLM\\Software\\ovra\\T|/v|S").ExitCode, 1);
    EXPECT_EQ(Kgreg("delete|HKLM\\Software\\ovra|/f").ExitCode, 0);
    const TRun gone = Kgreg("query|HKLM\\Software\\ovra\\T");
    EXPECT_EQ(gone.ExitCode, 1);
    EXPECT_TRUE(gone.Errors.startsWith(QStringLiteral("ERROR: ")));
}

TEST(KgregTest, ViewsAndRoots)
{
    ASSERT_EQ(Kgreg("add|HKLM\\SOFTWARE\\ovra|/v|V|/d|native|/reg:64").ExitCode, 0);
    ASSERT_EQ(Kgreg("add|HKLM\\SOFTWARE\\ovra|/v|V|/d|redirected").ExitCode, 0);
    EXPECT_TRUE(
        Kgreg("query|HKLM\\SOFTWARE\\ovra|/v|V|/reg:64").Output.contains(QStringLiteral("    native")));
    EXPECT_TRUE(
        Kgreg("query|HKLM\\SOFTWARE\\ovra|/v|V|/reg:32").Output.contains(QStringLiteral("    redirected")));
    EXPECT_TRUE(Kgreg("query|HKLM\\SOFTWARE\\WOW6432Node\\ovra|/v|V|/reg:64")
                    .Output.contains(QStringLiteral("redirected")));
    EXPECT_EQ(Kgreg("query|HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion|/v|ProgramFilesDir").ExitCode,
              0);
    for (const char* root : {"HKCU", "HKEY_CURRENT_USER", "HKCR", "HKU", "HKCC", "HKEY_CURRENT_CONFIG"}) {
        const QString key = QString::fromLatin1(root) + QStringLiteral("\\kgtest");
        EXPECT_EQ(Kgreg({QStringLiteral("add"), key, QStringLiteral("/v"), QStringLiteral("X"),
                         QStringLiteral("/f")})
                      .ExitCode,
                  0)
            << root;
        EXPECT_EQ(Kgreg({QStringLiteral("query"), key, QStringLiteral("/v"), QStringLiteral("X")}).ExitCode,
                  0)
            << root;
    }
}

TEST(KgregTest, OverwriteAndDeleteAskUnlessForced)
{
    ASSERT_EQ(Kgreg("add|HKCU\\Software\\ovra|/v|V|/d|1").ExitCode, 0);
    EXPECT_EQ(Kgreg(QString::fromLatin1("add|HKCU\\Software\\ovra|/v|V|/d|2").split(QLatin1Char('|')), "no\n")
                  .ExitCode,
              1);
    EXPECT_TRUE(Kgreg("query|HKCU\\Software\\ovra|/v|V").Output.contains(QStringLiteral("REG_SZ    1")));
    EXPECT_EQ(
        Kgreg(QString::fromLatin1("add|HKCU\\Software\\ovra|/v|V|/d|3").split(QLatin1Char('|')), "yes\n")
            .ExitCode,
        0);
    EXPECT_TRUE(Kgreg("query|HKCU\\Software\\ovra|/v|V").Output.contains(QStringLiteral("REG_SZ    3")));
    // No answer at all (end of input) keeps the key.
    EXPECT_EQ(Kgreg("delete|HKCU\\Software\\ovra").ExitCode, 1);
    EXPECT_EQ(Kgreg("query|HKCU\\Software\\ovra").ExitCode, 0);
}

class KgregBadInputTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(KgregBadInputTest, FailsWithAClearError)
{
    const TRun run = Kgreg(GetParam());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Errors.startsWith(QStringLiteral("ERROR: "))) << run.Errors.toStdString();
    EXPECT_EQ(Kgreg("query|HKCU\\Software\\Bad").ExitCode, 1); // nothing was created
}

INSTANTIATE_TEST_SUITE_P(Inputs, KgregBadInputTest,
                         ::testing::Values("", "query", "frobnicate|HKLM\\Software", "query|HKXX\\Software",
                                           "query|\\\\host\\HKLM\\Software",
                                           "add|HKCU\\Software\\Bad|/t|REG_DWORD",
                                           "add|HKCU\\Software\\Bad|/v|X|/t|REG_WHAT",
                                           "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|12abc",
                                           "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|0x100000000",
                                           "add|HKCU\\Software\\Bad|/v|X|/t|REG_BINARY|/d|abc",
                                           "add|HKCU\\Software\\Bad|/v", "query|HKCU\\Software|/d|x",
                                           "query|HKCU\\Software|/reg:16", "delete|HKLM|/f",
                                           "delete|HKCU\\Software\\Bad|/f", "query|HKCU\\Software\\Bad"));

} // namespace
