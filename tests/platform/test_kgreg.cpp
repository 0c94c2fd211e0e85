/*
 * Runs the kgreg program as a child process and checks it against reg's command-line behavior. The
 * tests cover add, query and delete, views and roots, confirmation prompts, argument errors,
 * stored bytes, printed output, names that are not UTF-8, and bad hive files. Kgreg starts the
 * program, feeds it optional input and closes that input, so a prompt sees end of input. It then
 * collects the exit code, stdout and stderr. KgregAddTest reads stored values back through
 * RegistryStore's RegOpenKeyEx and RegQueryValueEx, so it compares the raw type and bytes rather
 * than printed text. The hive tests put a bad file in the user hive's place inside a private
 * platform root.
 */
#include "platform/RegistryStore.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>
#include <ostream>

using namespace kg::platform;

namespace {

// ExitCode stays -1 when the run timed out or did not exit normally, so such a run never matches
// an expected 0 or 1.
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
    // The program path is fixed at build time through KG_BIN_DIR.
    process.start(QStringLiteral(KG_BIN_DIR "/kgreg"), arguments);
    process.write(input);
    // Closing stdin after the answer means a prompt that reads more sees end of input instead of
    // waiting until the timeout.
    process.closeWriteChannel();
    TRun run;
    // After 30 seconds the process is killed and reaped, and the default TRun with empty text is
    // returned.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crashed process has no meaningful exit code, so it is reported as -1.
    run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.Output = QString::fromUtf8(process.readAllStandardOutput());
    run.Errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TRun Kgreg(const char* line)
{
    // Arguments are separated by '|', so they may contain spaces, as in "two words", but not '|'.
    // An empty line yields one empty argument, not none.
    return Kgreg(QString::fromUtf8(line).split(QLatin1Char('|')));
}

// Each case pairs an add command with the row query should print: four spaces, then name, type and
// data separated by four spaces. DWORDs print in lowercase hex, so decimal 42 becomes 0x2a
// (2*16+10). The type name reg_dword is accepted in lower case, and binary 00ff10 prints as
// 00FF10.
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
    // The key is spelled in other letter cases to show lookup ignores case; the heading keeps the
    // query's own spelling after the root, with the root written out in full.
    const TRun query = Kgreg("query|hklm\\SOFTWARE\\OVRA\\t");
    ASSERT_EQ(query.ExitCode, 0) << query.Errors.toStdString();
    const QStringList lines = query.Output.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\OVRA\\t")));
    for (const auto& c : cases)
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.Line))) << c.Line << "\n"
                                                               << query.Output.toStdString();

    // /v d finds value D regardless of case, and only that value is printed.
    const TRun one = Kgreg("query|HKLM\\Software\\ovra\\T|/v|d");
    EXPECT_EQ(one.ExitCode, 0);
    EXPECT_TRUE(one.Output.contains(QStringLiteral("    D    REG_DWORD    0x1f")));
    EXPECT_FALSE(one.Output.contains(QStringLiteral("REG_SZ")));

    // Subkeys are listed by their full path.
    ASSERT_EQ(Kgreg("add|HKLM\\Software\\ovra\\T\\Child").ExitCode, 0);
    EXPECT_TRUE(Kgreg("query|HKLM\\Software\\ovra\\T")
                    .Output.contains(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\ovra\\T\\Child")));

    // Deleting a value makes its query exit 1; deleting ovra with /f then removes T and its Child
    // together.
    EXPECT_EQ(Kgreg("delete|HKLM\\Software\\ovra\\T|/v|S|/f").ExitCode, 0);
    EXPECT_EQ(Kgreg("query|HKLM\\Software\\ovra\\T|/v|S").ExitCode, 1);
    EXPECT_EQ(Kgreg("delete|HKLM\\Software\\ovra|/f").ExitCode, 0);
    const TRun gone = Kgreg("query|HKLM\\Software\\ovra\\T");
    EXPECT_EQ(gone.ExitCode, 1);
    EXPECT_TRUE(gone.Errors.startsWith(QStringLiteral("ERROR: ")));
}

TEST(KgregTest, ViewsAndRoots)
{
    // /reg:64 writes the native view, while the add without a view flag lands where /reg:32 reads,
    // which the 64-bit view shows under WOW6432Node.
    ASSERT_EQ(Kgreg("add|HKLM\\SOFTWARE\\ovra|/v|V|/d|native|/reg:64").ExitCode, 0);
    ASSERT_EQ(Kgreg("add|HKLM\\SOFTWARE\\ovra|/v|V|/d|redirected").ExitCode, 0);
    EXPECT_TRUE(
        Kgreg("query|HKLM\\SOFTWARE\\ovra|/v|V|/reg:64").Output.contains(QStringLiteral("    native")));
    EXPECT_TRUE(
        Kgreg("query|HKLM\\SOFTWARE\\ovra|/v|V|/reg:32").Output.contains(QStringLiteral("    redirected")));
    EXPECT_TRUE(Kgreg("query|HKLM\\SOFTWARE\\WOW6432Node\\ovra|/v|V|/reg:64")
                    .Output.contains(QStringLiteral("redirected")));
    // Nothing in this test adds ProgramFilesDir, yet the query succeeds, so the value is present
    // without setup.
    EXPECT_EQ(Kgreg("query|HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion|/v|ProgramFilesDir").ExitCode,
              0);
    // Each root, in short or long form, accepts an add of value X with no data and can be queried
    // back.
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
    // The first add creates V without a prompt; the adds that follow overwrite it and so must be
    // confirmed.
    ASSERT_EQ(Kgreg("add|HKCU\\Software\\ovra|/v|V|/d|1").ExitCode, 0);
    // Answering "no" exits 1 and leaves the old value 1 in place.
    EXPECT_EQ(Kgreg(QString::fromLatin1("add|HKCU\\Software\\ovra|/v|V|/d|2").split(QLatin1Char('|')), "no\n")
                  .ExitCode,
              1);
    EXPECT_TRUE(Kgreg("query|HKCU\\Software\\ovra|/v|V").Output.contains(QStringLiteral("REG_SZ    1")));
    // Answering "yes" overwrites the value with 3.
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

// Every bad command exits 1 with an error starting "ERROR: ". The query that follows shows no
// command left HKCU\Software\Bad behind, even one that failed after its key had been parsed.
TEST_P(KgregBadInputTest, FailsWithAClearError)
{
    const TRun run = Kgreg(GetParam());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Errors.startsWith(QStringLiteral("ERROR: "))) << run.Errors.toStdString();
    EXPECT_EQ(Kgreg("query|HKCU\\Software\\Bad").ExitCode, 1); // nothing was created
}

// Among the rejected numbers, 0x100000000 is 2^32, one past the DWORD maximum, and
// 18446744073709551616 is 2^64, one past the QWORD maximum used in the add tests. The empty string
// passes one empty argument.
INSTANTIATE_TEST_SUITE_P(
    Inputs, KgregBadInputTest,
    ::testing::Values(
        "", "query", "frobnicate|HKLM\\Software", "query|HKXX\\Software", "query|\\\\host\\HKLM\\Software",
        "add|HKCU\\Software\\Bad|/t|REG_DWORD", "add|HKCU\\Software\\Bad|/v|X|/t|REG_WHAT",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|12abc",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|0x100000000",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_BINARY|/d|abg", "add|HKCU\\Software\\Bad|/v",
        "query|HKCU\\Software|/d|x", "query|HKCU\\Software|/reg:16", "delete|HKLM|/f",
        "delete|HKCU\\Software\\Bad|/f", "query|HKCU\\Software\\Bad",
        // What reg refuses and kgreg once took.
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_BINARY|/d|0xAB",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_BINARY|/d|ab cd",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_MULTI_SZ|/d|two\\0\\0strings",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_MULTI_SZ|/d|\\0first",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD", "add|HKCU\\Software\\Bad|/f|/f",
        "add|HKCU\\Software\\Bad|/v|X|/ve", "add|HKCU\\Software\\Bad|/reg:32|/reg:64",
        "add|HKCU\\Software\\Bad\\\\|/f", "add|HKCU\\|/v|X|/d|y|/f", "add|HKCU\\Software\\Bad|stray",
        // Numbers with blanks or a sign.
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d| 12 ",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|+5", "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|-1",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|0x", "add|HKCU\\Software\\Bad|/v|X|/t|REG_DWORD|/d|",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_QWORD|/d|+5",
        "add|HKCU\\Software\\Bad|/v|X|/t|REG_QWORD|/d|18446744073709551616"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        // The index keeps each instance name unique, whatever TestName makes of a command line.
        return kg::test::TestName(info.param) + "_" + std::to_string(info.index);
    });

// --- what "add" stores, compared with what reg stores for the same command line ----------------

struct TAddCase
{
    const char* Name;
    const char* Arguments; // after "add|<key>"; "|" separates them
    const char* ValueName;
    // Type is the raw registry type expected, and Data the exact bytes stored.
    quint32 Type;
    QByteArray Data;
};

// gtest prints a parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const TAddCase& value, std::ostream* out)
{
    *out << value.Name;
}

// characters counts UTF-16 units including any terminating null, so Utf16(u"hello", 6) takes 12
// bytes: five letters and the terminator.
QByteArray Utf16(const char16_t* text, int characters)
{
    return QByteArray(reinterpret_cast<const char*>(text), characters * 2);
}

class KgregAddTest : public ::testing::TestWithParam<TAddCase>
{
};

TEST_P(KgregAddTest, StoresWhatRegStores)
{
    const TAddCase& c = GetParam();
    // Each case writes its own subkey, so cases never share values.
    const QString key = QStringLiteral("Software\\Add\\") + QString::fromLatin1(c.Name);
    QStringList arguments = {QStringLiteral("add"), QStringLiteral("HKCU\\") + key};
    // An empty argument string adds nothing, because splitting it would pass one empty argument.
    if (*c.Arguments != '\0')
        arguments += QString::fromUtf8(c.Arguments).split(QLatin1Char('|'));
    const TRun run = Kgreg(arguments);
    ASSERT_EQ(run.ExitCode, 0) << run.Errors.toStdString();

    HKEY handle = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle), ERROR_SUCCESS);
    quint32 type = 0;
    quint32 size = 0;
    // The first query passes no buffer to learn the size; the second reads into a buffer of
    // exactly that size.
    ASSERT_EQ(RegQueryValueEx(handle, QString::fromUtf8(c.ValueName), &type, nullptr, &size), ERROR_SUCCESS);
    QByteArray data(static_cast<qsizetype>(size), '\0');
    ASSERT_EQ(RegQueryValueEx(handle, QString::fromUtf8(c.ValueName), &type, data.data(), &size),
              ERROR_SUCCESS);
    RegCloseKey(handle);
    EXPECT_EQ(type, c.Type);
    // Comparing hex strings makes a mismatch print readable bytes.
    EXPECT_EQ(data.toHex().toStdString(), c.Data.toHex().toStdString());
}

// Worked examples: DwordLeadingZerosAreDecimal reads 0123 as 123 = 0x7b, stored little-endian as
// 7b000000. 0X123 stores 23010000. 456 = 0x1c8 stores c8010000 with type REG_DWORD. The 11 digits
// DeAdBeEf0DD get a leading 0, giving 6 bytes. MultiThreeStrings is 15 units: one, two and three
// each followed by a null, plus the final null.
INSTANTIATE_TEST_SUITE_P(
    Commands, KgregAddTest,
    ::testing::Values(
        TAddCase{"DataWithoutNameSetsTheDefault", "/d|hello", "", REG_SZ, Utf16(u"hello", 6)},
        TAddCase{"KeyAloneSetsAnEmptyDefault", "", "", REG_SZ, Utf16(u"", 1)},
        TAddCase{"TypeWithoutNameSetsTheDefault", "/t|REG_BINARY", "", REG_BINARY, QByteArray()},
        TAddCase{"DashesForSlashes", "-v|X|-d|y|-f", "X", REG_SZ, Utf16(u"y", 2)},
        TAddCase{"StringKeepsBackslashZero", "/v|S|/d|a\\0b", "S", REG_SZ, Utf16(u"a\\0b", 5)},
        TAddCase{"NoneStoresTheText", "/v|N|/t|REG_NONE|/d|ab", "N", REG_NONE, Utf16(u"ab", 3)},
        TAddCase{"BinaryOddLengthGetsALeadingNibble", "/v|B|/t|REG_BINARY|/d|DeAdBeEf0DD", "B", REG_BINARY,
                 QByteArray::fromHex("0deadbeef0dd")},
        TAddCase{"BinaryEmpty", "/v|B|/t|REG_BINARY|/d|", "B", REG_BINARY, QByteArray()},
        TAddCase{"DwordLeadingZerosAreDecimal", "/v|D|/t|REG_DWORD|/d|0123", "D", REG_DWORD,
                 QByteArray::fromHex("7b000000")},
        TAddCase{"DwordCapitalX", "/v|D|/t|REG_DWORD|/d|0X123", "D", REG_DWORD,
                 QByteArray::fromHex("23010000")},
        TAddCase{"DwordLargest", "/v|D|/t|REG_DWORD|/d|0xffffffff", "D", REG_DWORD,
                 QByteArray::fromHex("ffffffff")},
        TAddCase{"DwordLittleEndianIsDword", "/v|D|/t|REG_DWORD_LITTLE_ENDIAN|/d|456", "D", REG_DWORD,
                 QByteArray::fromHex("c8010000")},
        TAddCase{"QwordWithoutDataIsZero", "/v|Q|/t|REG_QWORD", "Q", REG_QWORD, QByteArray(8, '\0')},
        TAddCase{"QwordLargest", "/v|Q|/t|REG_QWORD|/d|18446744073709551615", "Q", REG_QWORD,
                 QByteArray(8, '\xff')},
        TAddCase{"MultiTrailingSeparatorDropped", "/v|M|/t|REG_MULTI_SZ|/d|a\\0", "M", REG_MULTI_SZ,
                 Utf16(u"a\0", 3)},
        TAddCase{"MultiSeparatorAlone", "/v|M|/t|REG_MULTI_SZ|/d|\\0", "M", REG_MULTI_SZ,
                 QByteArray(4, '\0')},
        TAddCase{"MultiEmpty", "/v|M|/t|REG_MULTI_SZ|/d|", "M", REG_MULTI_SZ, QByteArray(2, '\0')},
        TAddCase{"MultiThreeStrings", "/v|M|/t|REG_MULTI_SZ|/d|one\\0two\\0three", "M", REG_MULTI_SZ,
                 Utf16(u"one\0two\0three\0", 15)}),
    [](const ::testing::TestParamInfo<TAddCase>& info) { return kg::test::TestName(info.param.Name); });

// --- what "query" prints -----------------------------------------------------------------------

struct TQueryCase
{
    const char* Name;
    std::vector<const char*> Setup; // kgreg command lines run first
    const char* Query;
    int ExitCode;
    const char* Output;
};

void PrintTo(const TQueryCase& value, std::ostream* out)
{
    *out << value.Name;
}

class KgregQueryTest : public ::testing::TestWithParam<TQueryCase>
{
};

// Setup lines must all succeed first. Stdout must match exactly, and stderr must be empty exactly
// when success is expected.
TEST_P(KgregQueryTest, PrintsAsRegDoes)
{
    const TQueryCase& c = GetParam();
    for (const char* line : c.Setup)
        ASSERT_EQ(Kgreg(line).ExitCode, 0) << line;
    const TRun run = Kgreg(c.Query);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Errors.toStdString();
    EXPECT_EQ(run.Output.toStdString(), std::string(c.Output));
    EXPECT_EQ(run.Errors.isEmpty(), c.ExitCode == 0) << run.Errors.toStdString();
}

// A value listing starts with a blank line, then the key, its rows and another blank line. Subkeys
// follow as full paths with no blank line after. A trailing backslash on the key is accepted, and
// an unset default prints "(value not set)".
INSTANTIATE_TEST_SUITE_P(
    Outputs, KgregQueryTest,
    ::testing::Values(
        TQueryCase{"MissingValuePrintsOnlyTheError",
                   {"add|HKCU\\Software\\Q1|/v|A|/d|1|/f"},
                   "query|HKCU\\Software\\Q1|/v|Missing",
                   1,
                   ""},
        TQueryCase{"MissingKeyPrintsOnlyTheError", {}, "query|HKCU\\Software\\Q2", 1, ""},
        TQueryCase{"DefaultNotSet",
                   {"add|HKCU\\Software\\Q3|/v|A|/d|1|/f"},
                   "query|HKCU\\Software\\Q3|/ve",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q3\n    (Default)    REG_SZ    (value not set)\n\n"},
        TQueryCase{"OneValue",
                   {"add|HKCU\\Software\\Q4|/v|Name|/t|REG_DWORD|/d|0x1F|/f"},
                   "query|HKCU\\Software\\Q4|/v|name",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q4\n    Name    REG_DWORD    0x1f\n\n"},
        TQueryCase{"SubkeysOnly",
                   {"add|HKCU\\Software\\Q5\\One|/v|A|/d|1", "add|HKCU\\Software\\Q5\\Two|/v|A|/d|1"},
                   "query|HKCU\\Software\\Q5",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q5\\One\nHKEY_CURRENT_USER\\Software\\Q5\\Two\n"},
        TQueryCase{"ValuesAndSubkeys",
                   {"add|HKCU\\Software\\Q6|/v|A|/d|text", "add|HKCU\\Software\\Q6\\Sub|/v|A|/d|1"},
                   "query|HKCU\\Software\\Q6\\",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q6\n    A    REG_SZ    "
                   "text\n\nHKEY_CURRENT_USER\\Software\\Q6\\Sub\n"},
        // Every row stays one line: names and text print with the product's reversible escape.
        TQueryCase{"LineBreaksAndControlsPrintEscaped",
                   {"add|HKCU\\Software\\Q7|/v|two\nlines|/d|a\nb\tc\\d|/f",
                    "add|HKCU\\Software\\Q7|/v|M|/t|REG_MULTI_SZ|/d|x\ny\\0z|/f",
                    "add|HKCU\\Software\\Q7\\sub\nkey|/v|A|/d|1"},
                   "query|HKCU\\Software\\Q7",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q7\n    two\\nlines    REG_SZ    a\\nb\\tc\\\\d\n"
                   "    M    REG_MULTI_SZ    x\\ny\\0z\n\nHKEY_CURRENT_USER\\Software\\Q7\\sub\\nkey\n"},
        TQueryCase{"KeyNameWithALineBreak",
                   {"add|HKCU\\Software\\Q8\nX|/v|A|/d|1|/f"},
                   "query|HKCU\\Software\\Q8\nX|/v|A",
                   0,
                   "\nHKEY_CURRENT_USER\\Software\\Q8\\nX\n    A    REG_SZ    1\n\n"}),
    [](const ::testing::TestParamInfo<TQueryCase>& info) { return kg::test::TestName(info.param.Name); });

TEST(KgregTest, HelpAnswersWithSuccess)
{
    // Help on its own and per command, with / or -, exits 0.
    for (const char* line : {"/?", "-h", "add|/?", "query|-?"})
        EXPECT_EQ(Kgreg(line).ExitCode, 0) << line;
}

// --- names that are not UTF-8 -------------------------------------------------------------------

struct TRawCase
{
    const char* Name;
    // Arguments are raw bytes, so sequences that are not valid UTF-8 reach kgreg unchanged instead
    // of passing through a QString.
    std::vector<QByteArray> Arguments;
};

void PrintTo(const TRawCase& value, std::ostream* out)
{
    *out << value.Name;
}

class KgregRawNameTest : public ::testing::TestWithParam<TRawCase>
{
};

TEST_P(KgregRawNameTest, IsRefusedWithAClearError)
{
    // A key of the same name up to the bad byte exists: a lossy decoding would find or change it.
    ASSERT_EQ(Kgreg("add|HKCU\\Software\\Raw\\k\xEF\xBF\xBD|/v|v\xEF\xBF\xBD|/d|kept|/f").ExitCode, 0);
    // RunProgram answers "yes", so a refusal must come from the name check and not from a declined
    // prompt.
    const kg::test::TProgramRun run =
        kg::test::RunProgram(QStringLiteral(KG_BIN_DIR "/kgreg"), GetParam().Arguments, "yes\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Errors.startsWith("ERROR: ")) << run.Errors.toStdString();
    EXPECT_TRUE(run.Errors.contains("not valid UTF-8")) << run.Errors.toStdString();
    EXPECT_TRUE(run.Output.isEmpty()) << run.Output.toStdString();
    // The key made beforehand still holds "kept", so no command reached it.
    EXPECT_TRUE(Kgreg("query|HKCU\\Software\\Raw\\k\xEF\xBF\xBD|/v|v\xEF\xBF\xBD")
                    .Output.contains(QStringLiteral("    kept")));
}

// Each case puts bytes that are not valid UTF-8 in a different place: key, value name or data, for
// query, add and delete.
INSTANTIATE_TEST_SUITE_P(
    Names, KgregRawNameTest,
    ::testing::Values(
        TRawCase{"QueryKey", {"query", "HKCU\\Software\\Raw\\k\x80"}},
        TRawCase{"AddKey", {"add", "HKCU\\Software\\Raw\\k\xFF", "/f"}},
        TRawCase{"AddValue", {"add", "HKCU\\Software\\Raw\\k\xEF\xBF\xBD", "/v", "v\xFF", "/f"}},
        TRawCase{
            "AddData",
            {"add", "HKCU\\Software\\Raw\\k\xEF\xBF\xBD", "/v", "v\xEF\xBF\xBD", "/d", "\xC0\xAF", "/f"}},
        TRawCase{"DeleteValue", {"delete", "HKCU\\Software\\Raw\\k\xEF\xBF\xBD", "/v", "v\xFE", "/f"}},
        TRawCase{"DeleteKey", {"delete", "HKCU\\Software\\Raw\\k\xED\xA0\x80", "/f"}}),
    [](const ::testing::TestParamInfo<TRawCase>& info) { return kg::test::TestName(info.param.Name); });

// --- a damaged hive -----------------------------------------------------------------------------

// A link in the hive's place is refused, read or write: opening through it would make the hive
// engine create its companion files beside the link's target.
TEST(KgregTest, AHiveThatIsALinkIsRefused)
{
    // The private root holds only this test's hive, and kgreg inherits it.
    const kg::test::TPrivatePlatformRoot root;
    const QString hive = UserHivePath();
    const QString target = root.path() + QStringLiteral("/elsewhere/target");
    // The link's target starts as an empty file, so any write through the link would show.
    kg::test::WriteFile(target, QByteArray());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(hive).absolutePath()));
    ASSERT_TRUE(QFile::link(target, hive));
    for (const char* line : {"add|HKCU\\Software\\ovra|/v|V|/d|x|/f", "query|HKCU\\Software"}) {
        const TRun run = Kgreg(line);
        EXPECT_EQ(run.ExitCode, 1) << line;
        EXPECT_TRUE(
            run.Errors.contains(QStringLiteral("the hive file at %1 is a link; it is not used").arg(hive)))
            << run.Errors.toStdString();
    }
    // The target's folder holds only the target, so no companion file was created beside it.
    EXPECT_EQ(QDir(QFileInfo(target).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("target")});
    EXPECT_TRUE(kg::test::ReadFile(target).isEmpty());
}

TEST(KgregTest, DamagedHiveIsNamedAndKeptAside)
{
    const kg::test::TPrivatePlatformRoot root; // kgreg inherits it; the other tests' hives stay whole
    const QString hive = UserHivePath();
    // Fills 8192 bytes with a fixed pattern from the index, each byte below 251, so every run
    // writes the same damaged hive.
    QByteArray garbage(8192, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    kg::test::WriteFile(hive, garbage);

    const TRun query = Kgreg("query|HKCU\\Software");
    EXPECT_EQ(query.ExitCode, 1);
    EXPECT_TRUE(query.Errors.contains(QStringLiteral("ERROR: the hive file at %1 is damaged").arg(hive)))
        << query.Errors.toStdString();
    EXPECT_EQ(kg::test::ReadFile(hive), garbage); // a reader changes nothing

    // Unlike query, add moves the damaged hive aside, starts a fresh one and succeeds, while still
    // reporting the damage on stderr.
    const TRun add = Kgreg("add|HKCU\\Software\\ovra|/v|V|/d|fresh|/f");
    EXPECT_EQ(add.ExitCode, 0) << add.Errors.toStdString();
    EXPECT_TRUE(
        add.Errors.contains(QStringLiteral("the hive file at %1 is damaged; it was kept as ").arg(hive)))
        << add.Errors.toStdString();
    const QStringList aside =
        QDir(QFileInfo(hive).absolutePath()).entryList({QStringLiteral("user.hive.damaged-*")}, QDir::Files);
    // Exactly one copy is kept aside, with the original bytes, and the fresh hive then answers the
    // query.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(kg::test::ReadFile(QFileInfo(hive).absolutePath() + QLatin1Char('/') + aside.first()), garbage);
    EXPECT_TRUE(Kgreg("query|HKCU\\Software\\ovra|/v|V").Output.contains(QStringLiteral("    fresh")));
}

} // namespace
