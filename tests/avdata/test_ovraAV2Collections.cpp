/*
 * Tests the AV2 detection lists: how each list describes its stored table through IDBEnumerator,
 * moves a record cursor and maps field values to and from item members, and how it shows, sorts
 * and draws its items. Parameterized suites are driven by tables of case structs. Each case
 * carries a factory that builds a new collection for every run, so no state passes between cases.
 * Every date comes from the fixed kDate, and DateText formats it the same way the items do, so the
 * expected texts match under any locale. One test writes a registry value that sets the link host
 * and deletes it again before it returns.
 */
#include "avdata/ovraAV2Collections.h"
#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QStringList>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// Lets gtest print QString values as quoted text in failure messages instead of as a byte dump. It
// sits at global scope, next to QString, so gtest finds it for every QString comparison in this
// file.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Carries a millisecond part (123) so the hash test can change the time by one millisecond alone
// and still see a different hash.
const TDateTime kDate = EncodeDateTime(2024, 3, 5, 14, 7, 9, 123);

QString DateText(TDateTime value)
{
    // Formats the way the column texts are expected to, so the expectations below follow the
    // locale the tests run under.
    return QLocale().toString(QDateTimeFromDateTime(value), GetProductDateTimeFormat());
}

// ---------------------------------------------------------------------------------------------
// Table descriptions

struct TFieldRow
{
    // Expected result of FieldName for one column.
    const char* name;
    // Expected result of FieldType for the same column.
    TFieldType type;
    // Expected result of FieldSize for the same column; every integer column is 4 and every
    // date-time column is 8.
    int size;
};

// One list kind together with everything its enumerator must report: table name, key field index
// and the ordered field rows.
struct TTableCase
{
    const char* name;
    // Builds a new, empty collection of the list kind under test each time the case runs.
    std::function<std::unique_ptr<TovraAV2BaseItems>()> make;
    const char* table;
    // Index into fields, not a field count. For example, 3 for the file lists picks "DateFound", 6
    // for quarantine picks "Hash", and 4 for e-mail picks "DateFound".
    int key;
    std::vector<TFieldRow> fields;
};

// Prints only the case name, so gtest does not dump the std::function members byte by byte.
void PrintTo(const TTableCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shared by the OnDemand and Files cases: both lists store into "FilesDetected" with the same
// eight columns, in this order.
const std::vector<TFieldRow> kFileFieldRows = {
    {"FileName", ftWideString, 2048}, {"InfectionName", ftWideString, 256}, {"DetectionType", ftInteger, 4},
    {"DateFound", ftDateTime, 8},     {"ArchiveName", ftWideString, 1024},  {"Accuracy", ftInteger, 4},
    {"Result", ftWideString, 256},    {"ComponentType", ftInteger, 4}};

// Fixture for the parameterized table checks; it needs no set-up of its own.
class TableDescriptions : public ::testing::TestWithParam<TTableCase>
{
};

TEST_P(TableDescriptions, DescribeTheStoredTable)
{
    const TTableCase& c = GetParam();
    std::unique_ptr<TovraAV2BaseItems> items = c.make();
    // The interface is obtained through the Supports query rather than a C++ cast, so the test
    // fails if the collection does not offer IDBEnumerator that way.
    IDBEnumerator* rows = Supports<IDBEnumerator>(static_cast<TovraItemsFound*>(items.get()));
    ASSERT_NE(rows, nullptr) << "offered through the interface query";
    EXPECT_EQ(rows->TableName(), c.table);
    EXPECT_EQ(rows->KeyFieldIndex(), c.key);
    // ASSERT rather than EXPECT, because the loop below indexes c.fields by the enumerator's own
    // count and would read past the vector on a mismatch.
    ASSERT_EQ(rows->FieldCount(), static_cast<int>(c.fields.size()));
    for (int i = 0; i < rows->FieldCount(); ++i) {
        EXPECT_EQ(rows->FieldName(i), c.fields[static_cast<size_t>(i)].name) << i;
        EXPECT_EQ(rows->FieldType(i), c.fields[static_cast<size_t>(i)].type) << i;
        EXPECT_EQ(rows->FieldSize(i), c.fields[static_cast<size_t>(i)].size) << i;
    }
    // Checks both sides of the range: -1 and FieldCount, one past the last field. For the file
    // lists that gives the message "... out of bounds (8)". The collection is empty, so there is
    // no current record either. Because the expected message is still the field-index one, the
    // field index must be checked before the current item.
    for (const int bad : {-1, rows->FieldCount()}) {
        const QString expected = QStringLiteral("Collection field index out of bounds (%1)").arg(bad);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { rows->FieldName(bad); }, [&] { rows->FieldType(bad); }, [&] { rows->FieldSize(bad); },
                 [&] { rows->GetFieldValue(bad); }, [&] { rows->SetFieldValue(bad, 1); }}) {
            try {
                call();
                // ADD_FAILURE records the miss and lets the loop go on to check the remaining
                // accessors.
                ADD_FAILURE() << "no error for field " << bad;
            } catch (const ECollectionError& error) {
                EXPECT_EQ(error.Message(), expected);
            }
        }
    }
}

// The name generator uses each case's name field, so the tests appear as
// Lists/TableDescriptions.DescribeTheStoredTable/OnDemand and so on.
INSTANTIATE_TEST_SUITE_P(
    Lists, TableDescriptions,
    ::testing::Values(TTableCase{"OnDemand", [] { return std::make_unique<TovraAV2OnDemandItems>(); },
                                 "FilesDetected", 3, kFileFieldRows},
                      TTableCase{"Files", [] { return std::make_unique<TovraAV2FileItems>(); },
                                 "FilesDetected", 3, kFileFieldRows},
                      TTableCase{"Quarantine",
                                 [] { return std::make_unique<TovraAV2QuarantineItems>(); },
                                 "Quarantined",
                                 6,
                                 {{"FileName", ftWideString, 2048},
                                  {"InfectionName", ftWideString, 256},
                                  {"DetectionType", ftInteger, 4},
                                  {"QuarDate", ftDateTime, 8},
                                  {"ComponentType", ftInteger, 4},
                                  {"QuarPath", ftWideString, 2048},
                                  {"Hash", ftWideString, 2048}}},
                      TTableCase{"Email",
                                 [] { return std::make_unique<TovraAV2EmailItems>(); },
                                 "EmailsDetected",
                                 4,
                                 {{"Sender", ftWideString, 256},
                                  {"Subject", ftWideString, 2048},
                                  {"InfectionName", ftWideString, 256},
                                  {"DetectionType", ftInteger, 4},
                                  {"DateFound", ftDateTime, 8},
                                  {"Accuracy", ftInteger, 4},
                                  {"Result", ftWideString, 256},
                                  {"ComponentType", ftInteger, 4},
                                  {"Incoming", ftWideString, 1}}}),
    [](const ::testing::TestParamInfo<TTableCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cursor

QString CurrentItemError(const IDBEnumerator& rows)
{
    // Reads field 0 only to learn whether the cursor points at an item; it returns the error text,
    // or an empty string when the read succeeds.
    try {
        rows.GetFieldValue(0);
    } catch (const ECollectionError& error) {
        return error.Message();
    }
    return QString();
}

TEST(Enumerator, CursorRules)
{
    TovraAV2OnDemandItems items;
    IDBEnumerator& rows = items;
    // A new, empty list is both Eof and IsEmpty, with RecNo -1. Reading and writing both fail with
    // the current-item error, not the field error, because field 0 itself is valid.
    EXPECT_TRUE(rows.Eof());
    EXPECT_TRUE(rows.IsEmpty());
    EXPECT_EQ(rows.RecNo(), -1);
    EXPECT_EQ(CurrentItemError(rows), "Collection current item index out of bounds (-1)");
    EXPECT_THROW(rows.SetFieldValue(0, "x"), ECollectionError);

    for (int i = 0; i < 3; ++i) {
        // Add goes straight to the collection and does not move the enumerator's cursor, which is
        // why Eof is still true below with three records present.
        items.Add()->SetFileName(QString("f%1").arg(i));
    }
    EXPECT_EQ(rows.RecordCount(), 3);
    EXPECT_TRUE(rows.Eof()) << "nothing moved the cursor yet";

    // Going past the end clamps: asking for record 3 of 3 leaves RecNo at the last index, 2, and
    // sets Eof.
    rows.GoToRecord(3);
    EXPECT_TRUE(rows.Eof());
    EXPECT_EQ(rows.RecNo(), 2);
    // A negative target clamps to -1 but does not set Eof. The cursor is then before the first
    // record, where field reads still fail.
    rows.GoToRecord(-5);
    EXPECT_FALSE(rows.Eof());
    EXPECT_EQ(rows.RecNo(), -1);
    EXPECT_EQ(CurrentItemError(rows), "Collection current item index out of bounds (-1)");

    QStringList seen;
    // First then Next until Eof visits the items in the order they were added. After the walk
    // RecNo stays at 2, because stepping past the last record sets Eof without moving the index
    // beyond the list.
    for (rows.First(); !rows.Eof(); rows.Next()) {
        seen << rows.GetFieldValue(0).toString();
    }
    EXPECT_EQ(seen, QStringList({"f0", "f1", "f2"}));
    EXPECT_EQ(rows.RecNo(), 2);

    // Append adds an item and moves the cursor onto it (index 3 of 4) with Eof cleared, so the
    // following SetFieldValue writes into the new item.
    rows.Append();
    EXPECT_EQ(rows.RecordCount(), 4);
    EXPECT_EQ(rows.RecNo(), 3);
    EXPECT_FALSE(rows.Eof());
    rows.SetFieldValue(0, "appended");
    EXPECT_EQ(items.Item(3)->FileName(), "appended");

    // ClearRecords empties the collection itself, not only the cursor view, as items.Count()
    // confirms.
    rows.ClearRecords();
    EXPECT_TRUE(rows.IsEmpty());
    EXPECT_TRUE(rows.Eof());
    EXPECT_EQ(items.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Value mapping

TEST(Enumerator, DetectionValuesRoundTrip)
{
    TovraAV2OnDemandItems items;
    IDBEnumerator& rows = items;
    // Field indices here follow kFileFieldRows: 0 file name, 1 infection, 2 detection type, 3
    // date, 4 archive, 5 accuracy, 6 result, 7 component.
    rows.Append();
    const QDateTime when = QDateTimeFromDateTime(kDate);
    rows.SetFieldValue(0, "/data/a.exe");
    rows.SetFieldValue(1, "W32.Test");
    // Integer values are stored straight into the enum members. The checks below read them back as
    // the matching enumerators.
    rows.SetFieldValue(2, 24);
    rows.SetFieldValue(3, when);
    rows.SetFieldValue(4, "inner.doc");
    rows.SetFieldValue(5, -7);
    // The result column is declared ftWideString, so the action is written as text and parsed into
    // ProcessAction.
    rows.SetFieldValue(6, "4");
    rows.SetFieldValue(7, 2);
    TovraAV2OnDemandItem* item = items.Item(0);
    EXPECT_EQ(item->FileName(), "/data/a.exe");
    EXPECT_EQ(item->InfectionName, "W32.Test");
    EXPECT_EQ(item->DetectionType, mtIgnoreDetectionTypeTrojan);
    EXPECT_EQ(QDateTimeFromDateTime(item->ItemDate), when);
    EXPECT_EQ(item->ArchiveName, "inner.doc");
    EXPECT_EQ(item->Accuracy, -7);
    EXPECT_EQ(item->ProcessAction, patQuarantinePending) << "the text of the number is read back as a number";
    EXPECT_EQ(item->ComponentType, avctEmail);

    // Reading the result back gives a QString holding the number's text, matching the declared
    // ftWideString column rather than an integer variant.
    const QVariant result = rows.GetFieldValue(6);
    EXPECT_EQ(result.metaType().id(), QMetaType::QString);
    EXPECT_EQ(result.toString(), "4");
    EXPECT_EQ(rows.GetFieldValue(2).toInt(), 24);
    EXPECT_EQ(rows.GetFieldValue(3).toDateTime(), when);
    EXPECT_EQ(rows.GetFieldValue(5).toInt(), -7);
    // A plain double written to the date field is stored unchanged in ItemDate, with no conversion
    // from QDateTime.
    rows.SetFieldValue(3, kDate + 1.0);
    EXPECT_DOUBLE_EQ(item->ItemDate, kDate + 1.0) << "a date-time value is taken as it is";
}

// Email direction case: the value written to field 8, the Incoming flag expected on the item, and
// the text expected when the field is read back.
struct TIncomingCase
{
    QVariant written;
    bool incoming;
    const char* readBack;
};

void PrintTo(const TIncomingCase& c, std::ostream* os)
{
    *os << '"' << qPrintable(c.written.toString()) << '"';
}

class EmailDirection : public ::testing::TestWithParam<TIncomingCase>
{
};

// Field 8 is the one-letter Incoming column. Only the exact text "T" sets the flag. Lower-case
// "t", "True" and the empty string all store false and read back as "F".
TEST_P(EmailDirection, IsStoredAsOneLetter)
{
    TovraAV2EmailItems items;
    IDBEnumerator& rows = items;
    rows.Append();
    rows.SetFieldValue(8, GetParam().written);
    EXPECT_EQ(items.Item(0)->Incoming, GetParam().incoming);
    EXPECT_EQ(rows.GetFieldValue(8).toString(), GetParam().readBack);
}

INSTANTIATE_TEST_SUITE_P(Values, EmailDirection,
                         ::testing::Values(TIncomingCase{QVariant("T"), true, "T"},
                                           TIncomingCase{QVariant("F"), false, "F"},
                                           TIncomingCase{QVariant("t"), false, "F"},
                                           TIncomingCase{QVariant("True"), false, "F"},
                                           TIncomingCase{QVariant(""), false, "F"}),
                         [](const auto& info) { return kg::test::TestName(info.param.written.toString()); });

TEST(Enumerator, EmailAndQuarantineFields)
{
    TovraAV2EmailItems mails;
    IDBEnumerator& mailRows = mails;
    mailRows.Append();
    // In the e-mail list, field 0 (Sender) is stored through SetFileName, so FileName() returns
    // the sender.
    mailRows.SetFieldValue(0, "sender@example.org");
    mailRows.SetFieldValue(1, "Invoice");
    mailRows.SetFieldValue(2, "Phish.A");
    EXPECT_EQ(mails.Item(0)->FileName(), "sender@example.org");
    EXPECT_EQ(mails.Item(0)->Subject, "Invoice");
    EXPECT_EQ(mailRows.GetFieldValue(2).toString(), "Phish.A");

    TovraAV2QuarantineItems quarantine;
    IDBEnumerator& rows = quarantine;
    rows.Append();
    rows.SetFieldValue(0, "/home/user/eicar.com");
    rows.SetFieldValue(1, "EICAR-Test");
    rows.SetFieldValue(3, QDateTimeFromDateTime(kDate));
    // Field 2, the detection type, is skipped on purpose; only the fields written here are checked
    // below.
    rows.SetFieldValue(4, 1);
    rows.SetFieldValue(5, "/var/quarantine/1.bin");
    // The hash is read only after the name, date and infection are set, because it is derived from
    // them. The same value must come from the item's Hash().
    const QString hash = rows.GetFieldValue(6).toString();
    EXPECT_EQ(hash, quarantine.Item(0)->Hash());
    // Writing the hash field is accepted without an error but changes nothing; the computed value
    // is read back unchanged.
    rows.SetFieldValue(6, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rows.GetFieldValue(6).toString(), hash) << "the hash is computed, never written";
    EXPECT_EQ(quarantine.Item(0)->FileName(), "/home/user/eicar.com");
    EXPECT_EQ(quarantine.Item(0)->QuarPath, "/var/quarantine/1.bin");
    EXPECT_EQ(quarantine.Item(0)->ComponentType, avctOnAccess);
}

// ---------------------------------------------------------------------------------------------
// Hash and link

TEST(Detection, HashIsMd5OfNameDateAndInfection)
{
    TovraAV2QuarantineItems items;
    TovraAV2QuarantineItem* item = items.Add();
    item->SetFileName("/home/user/eicar.com");
    item->ItemDate = kDate;
    item->InfectionName = "EICAR-Test";
    // Fixed digest for the name, date and infection set just above; any change in how these three
    // are joined or encoded changes it.
    EXPECT_EQ(item->Hash(), "e3cf602011994be1c7fd23c4b47a70ab");

    // Non-ASCII letters in both the name and the infection pin down the text encoding used before
    // hashing.
    item->SetFileName(QStringLiteral("/home/j\u00fcrgen/a.txt"));
    item->InfectionName = QStringLiteral("W32.\u00dc");
    EXPECT_EQ(item->Hash(), "cb2c187b39df6bd5c775257310529660") << "text is hashed as UTF-8";

    const QString before = item->Hash();
    // Only the millisecond changes (123 to 124), so the date must enter the hash with full
    // millisecond precision.
    item->ItemDate = EncodeDateTime(2024, 3, 5, 14, 7, 9, 124);
    EXPECT_NE(item->Hash(), before) << "one millisecond apart";
}

// An infection name and the percent-encoded text expected after "name=" in the link.
struct TLinkCase
{
    const char* infection;
    const char* query;
};

void PrintTo(const TLinkCase& c, std::ostream* os)
{
    *os << '"' << c.infection << '"';
}

class InfectionLink : public ::testing::TestWithParam<TLinkCase>
{
};

TEST_P(InfectionLink, EncodesTheNameIntoAnHttpsAddress)
{
    TovraAV2OnDemandItems items;
    TovraAV2OnDemandItem* item = items.Add();
    item->InfectionName = GetParam().infection;
    // The expected link is built from kDefaultThreatInfoHost, the host used when no registry
    // setting overrides it.
    EXPECT_EQ(item->InfectionLink(), QStringLiteral("https://%1/threatcenter/virusdetails.aspx?name=%2")
                                         .arg(kDefaultThreatInfoHost, GetParam().query));
}

// "Win32/Virut a" becomes "Win32%2FVirut%20a". In "x&name=y#z", the characters &, = and # are
// encoded, so the name stays one query value and cannot end it or start a fragment. An empty name
// gives an empty value.
INSTANTIATE_TEST_SUITE_P(Names, InfectionLink,
                         ::testing::Values(TLinkCase{"W32.Virut-A", "W32.Virut-A"},
                                           TLinkCase{"Win32/Virut a", "Win32%2FVirut%20a"},
                                           TLinkCase{"x&name=y#z", "x%26name%3Dy%23z"}, TLinkCase{"", ""}),
                         [](const auto& info) { return kg::test::TestName(info.param.infection); });

TEST(Detection, LinkHostIsASetting)
{
    // The host is read from this registry value when InfectionLink is called, so the item is
    // created only after the write.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "Software\\ovra", false, kThreatInfoHostValue,
                                    "threats.test.invalid"));
    TovraAV2OnDemandItems items;
    TovraAV2OnDemandItem* item = items.Add();
    item->InfectionName = "A";
    EXPECT_EQ(item->InfectionLink(), "https://threats.test.invalid/threatcenter/virusdetails.aspx?name=A");
    // The value is removed even when the EXPECT above fails, because EXPECT does not return early;
    // later link tests then get the default host again.
    RegistryDeleteValue(HKEY_LOCAL_MACHINE, "Software\\ovra", false, kThreatInfoHostValue);
}

// ---------------------------------------------------------------------------------------------
// Column texts

struct TTextCase
{
    // Case name, used for the test name.
    const char* name;
    // Builds the list kind under test.
    std::function<std::unique_ptr<TovraAV2BaseItems>()> make;
    // Sets the fields that the expected texts depend on.
    std::function<void(TovraAV2BaseItem&)> fill;
    // The extra entry past the last column is always " ", which checks that GetText answers
    // out-of-range columns with a single space.
    std::vector<QString> texts; // columns 0..n-1 and one beyond
};

void PrintTo(const TTextCase& c, std::ostream* os)
{
    *os << c.name;
}

void FillOnDemand(TovraAV2BaseItem& base, const char* archive, TPriorityActionType action)
{
    // Requires an item made by a list whose items are TovraAV2OnDemandItem objects; the
    // static_cast does no checking.
    auto& item = static_cast<TovraAV2OnDemandItem&>(base);
    item.SetFileName("/data/pack.zip");
    item.ArchiveName = archive;
    item.InfectionName = "W32.Test";
    item.DetectionType = mtIgnoreDetectionTypeAdware;
    item.ProcessAction = action;
    item.ItemDate = kDate;
}

class ColumnTexts : public ::testing::TestWithParam<TTextCase>
{
};

TEST_P(ColumnTexts, ShowTheDetection)
{
    const TTextCase& c = GetParam();
    std::unique_ptr<TovraAV2BaseItems> items = c.make();
    TovraAV2BaseItem* item = items->Add();
    c.fill(*item);
    // Compares every entry in texts, including the one past the last column.
    for (size_t column = 0; column < c.texts.size(); ++column) {
        EXPECT_EQ(item->GetText(static_cast<int>(column)), c.texts[column]) << "column " << column;
    }
}

// Column 1, the infection, shows " " in every list, since that column is drawn as a link instead
// of as text. A non-blank archive turns the file column into "(file)archive", for example
// "(/data/pack.zip)dir/a.exe". An archive of only spaces counts as none.
INSTANTIATE_TEST_SUITE_P(
    Lists, ColumnTexts,
    ::testing::Values(TTextCase{"OnDemandPlain",
                                [] { return std::make_unique<TovraAV2OnDemandItems>(); },
                                [](TovraAV2BaseItem& i) { FillOnDemand(i, "", patDelete); },
                                {"/data/pack.zip", " ", "Adware", "Deleted", " "}},
                      TTextCase{"OnDemandArchive",
                                [] { return std::make_unique<TovraAV2OnDemandItems>(); },
                                [](TovraAV2BaseItem& i) { FillOnDemand(i, "dir/a.exe", patQuarantine); },
                                {"(/data/pack.zip)dir/a.exe", " ", "Adware", "* Quarantined", " "}},
                      TTextCase{"OnDemandBlankArchive",
                                [] { return std::make_unique<TovraAV2OnDemandItems>(); },
                                [](TovraAV2BaseItem& i) { FillOnDemand(i, "   ", patNone); },
                                {"/data/pack.zip", " ", "Adware", "Processing...", " "}},
                      TTextCase{"Files",
                                [] { return std::make_unique<TovraAV2FileItems>(); },
                                [](TovraAV2BaseItem& i) { FillOnDemand(i, "a", patAccessDenied); },
                                {"(/data/pack.zip)a", " ", "Adware", "* Blocked", DateText(kDate), " "}},
                      TTextCase{"Quarantine",
                                [] { return std::make_unique<TovraAV2QuarantineItems>(); },
                                [](TovraAV2BaseItem& i) {
                                    i.SetFileName("/home/u/x.exe");
                                    i.DetectionType = mtIgnoreDetectionTypeApplication;
                                    i.ItemDate = kDate;
                                    // Shown in the last column as "Real-time Scanner".
                                    i.ComponentType = avctOnAccess;
                                },
                                {"/home/u/x.exe", " ", "Potentially Unwanted Software", DateText(kDate),
                                 "Real-time Scanner", " "}},
                      TTextCase{"EmailIncoming",
                                [] { return std::make_unique<TovraAV2EmailItems>(); },
                                [](TovraAV2BaseItem& base) {
                                    auto& i = static_cast<TovraAV2EmailItem&>(base);
                                    i.SetFileName("a@b.example");
                                    i.Subject = "Hello";
                                    i.DetectionType = mtIgnoreDetectionTypeMassMailer;
                                    i.ProcessAction = patFailed;
                                    // Incoming is not set here, and the direction column reads
                                    // "Incoming", so a new e-mail item starts as incoming.
                                    i.ItemDate = kDate;
                                },
                                {"a@b.example", "Hello", " ", "Mass Mailer", "Failed", "Incoming",
                                 DateText(kDate), " "}},
                      TTextCase{"EmailOutgoing",
                                [] { return std::make_unique<TovraAV2EmailItems>(); },
                                [](TovraAV2BaseItem& base) {
                                    auto& i = static_cast<TovraAV2EmailItem&>(base);
                                    // The file name and detection type stay unset and both columns
                                    // read "". The archive name does not appear in column 0
                                    // without a file name. The expected list ends at Direction, so
                                    // the date column is not checked in this case.
                                    i.Incoming = false;
                                    i.ArchiveName = "att.zip";
                                    i.ProcessAction = patRenamePending;
                                },
                                {"", "", " ", "", "Renamed", "Outgoing"}}),
    [](const ::testing::TestParamInfo<TTextCase>& info) { return std::string(info.param.name); });

TEST(Presentation, ColumnsTypesAndActionTexts)
{
    TovraAV2OnDemandItems onDemand;
    TovraAV2FileItems files;
    TovraAV2QuarantineItems quarantine;
    TovraAV2EmailItems mails;
    TovraAV2OptionListBaseItems options;
    TovraAV2SearchForMalwareListItems types;
    // Turns each column into "caption width options" so that a whole layout compares as one list,
    // with no look-up of what the option bits mean.
    const auto layout = [](const TovraItemsFound& items) {
        QStringList out;
        for (int i = 0; i < items.ColumnCount(); ++i) {
            out << QString("%1 %2 %3")
                       .arg(items.GetColumnCaption(i))
                       .arg(items.GetColumnWidth(i))
                       .arg(items.GetColumnOptions(i));
        }
        return out;
    };
    EXPECT_EQ(layout(onDemand),
              QStringList({"File 45 206", "Infection 20 746", "Type 110 74", "Result 110 74"}));
    EXPECT_EQ(layout(files), QStringList({"File 45 206", "Infection 20 746", "Type 110 74", "Result 110 74",
                                          "Discovered 110 74"}));
    EXPECT_EQ(layout(quarantine), QStringList({"File 45 206", "Infection 20 746", "Type 110 74",
                                               "Quarantined 110 74", "Discovered by 125 74"}));
    EXPECT_EQ(layout(mails),
              QStringList({"Sender 20 206", "Subject 20 202", "Infection 25 746", "Type 115 74",
                           "Result 20 202", "Direction 16 202", "Discovered 115 74"}));
    EXPECT_EQ(layout(options), QStringList({"Value 100 77"}));
    EXPECT_EQ(layout(types), QStringList({"Type 300 229"}));

    // HideSelection and the ViewOptions flags are per list kind. Only the quarantine and
    // malware-type lists among those checked offer check boxes.
    EXPECT_FALSE(onDemand.HideSelection());
    EXPECT_TRUE(files.HideSelection());
    EXPECT_FALSE(quarantine.HideSelection());
    EXPECT_TRUE(mails.HideSelection());
    EXPECT_TRUE(quarantine.ViewOptions().CheckSupport);
    EXPECT_TRUE(types.ViewOptions().CheckSupport);
    EXPECT_FALSE(onDemand.ViewOptions().CheckSupport);
    EXPECT_FALSE(options.ViewOptions().CheckSupport);
    EXPECT_TRUE(onDemand.ViewOptions().HeaderVisible);
    EXPECT_TRUE(onDemand.ViewOptions().FullRowSelection);
    EXPECT_TRUE(onDemand.ViewOptions().AutoSpanColumns);
    EXPECT_FALSE(options.ViewOptions().HeaderVisible);
    EXPECT_TRUE(options.ViewOptions().MultiSelect);

    // The display name is empty for both 0 and 25, while 17 has a name.
    EXPECT_EQ(MalwareTypeDisplayName(0), "");
    EXPECT_EQ(MalwareTypeDisplayName(17), "Worm");
    EXPECT_EQ(MalwareTypeDisplayName(25), "");
    EXPECT_EQ(PriorityActionVerbText(patQuarantine), "Quarantine");
    // A pending action's result text reads as finished, the same text the column shows for a
    // pending rename.
    EXPECT_EQ(PriorityActionResultText(patDisinfectPending), "Disinfected");
    EXPECT_EQ(ComponentTypeDisplayName(avctEmail), "Email Scanner");
    TovraAV2MalwareType type = mtIgnoreDetectionTypeNone;
    // The value name must match the enumerator's spelling exactly, including the doubled letter;
    // the bare word "Joke" is refused.
    EXPECT_TRUE(MalwareTypeFromValueName("mtIgnoreeDetectionTypeJoke", type));
    EXPECT_EQ(type, mtIgnoreeDetectionTypeJoke);
    EXPECT_FALSE(MalwareTypeFromValueName("Joke", type));

    TovraAV2QuarantineItem* quarantined = quarantine.Add();
    // Quarantine items start unchecked, unlike on-demand items, which start checked.
    EXPECT_FALSE(quarantined->GetChecked()) << "a quarantine item starts unchecked";
    EXPECT_EQ(quarantine.CheckedCount(), 0);
    EXPECT_TRUE(onDemand.Add()->GetChecked());
    // Row heights are fixed per item kind: 18 for quarantine items, 20 for option items and 40 for
    // malware-type items before any description is drawn.
    EXPECT_EQ(quarantined->GetHeight(), 18);
    EXPECT_EQ(quarantined->DefinedActionsCount(), 1);
    EXPECT_EQ(options.Add()->GetHeight(), 20);
    TovraAV2SearchForMalwareListItem* typeItem = types.Add();
    EXPECT_EQ(typeItem->GetHeight(), 40);
    // Saving and loading by file name must not throw for these lists, whatever the name.
    EXPECT_NO_THROW(quarantine.SaveToFile("ignored"));
    EXPECT_NO_THROW(options.LoadFromFile("ignored"));
}

TEST(Presentation, IconsAreLookedUpOncePerFileName)
{
    TovraAV2OnDemandItems items;
    TovraAV2OnDemandItem* item = items.Add();
    item->SetFileName(QDir::tempPath());
    // The temporary folder exists, so its icon is looked up from the file system; the other
    // argument pairs shown both give -1.
    const int folder = item->GetImageIndex(0, 0);
    EXPECT_EQ(SmallIconName(folder), "folder");
    EXPECT_EQ(item->GetImageIndex(0, 1), -1);
    EXPECT_EQ(item->GetImageIndex(1, 0), -1);
    // A path that does not exist still gets an icon by its extension, and setting a new name drops
    // the icon cached for the old one.
    item->SetFileName("/nowhere/report.txt");
    const int text = item->GetImageIndex(0, 0);
    EXPECT_NE(text, folder) << "a new file name forgets the cached icon";
    EXPECT_EQ(SmallIconName(text), "text-plain");

    TovraAV2EmailItems mails;
    TovraAV2EmailItem* mail = mails.Add();
    mail->SetFileName("someone@example.org");
    // An e-mail row ignores the sender text and uses the icon for an .eml file name.
    EXPECT_EQ(mail->GetImageIndex(0, 0), SmallIconIndexOf("xxx.eml"));
}

// ---------------------------------------------------------------------------------------------
// Sort orders

struct TSortCase
{
    // Case name, used for the test name.
    const char* name;
    // Builds the list kind under test.
    std::function<std::unique_ptr<TovraAV2BaseItems>()> make;
    // The column index passed to DoCompare and Sort.
    int column;
    // Makes the item that sorts first (small) or last.
    std::function<void(TovraAV2BaseItem&, bool small)> fill;
};

void PrintTo(const TSortCase& c, std::ostream* os)
{
    *os << c.name;
}

class SortOrders : public ::testing::TestWithParam<TSortCase>
{
};

// The large item is added first, so Sort must move the small one to index 0 for the check below to
// pass.
TEST_P(SortOrders, FollowTheColumnsValue)
{
    const TSortCase& c = GetParam();
    std::unique_ptr<TovraAV2BaseItems> items = c.make();
    TovraAV2BaseItem* large = items->Add();
    TovraAV2BaseItem* small = items->Add();
    c.fill(*large, false);
    c.fill(*small, true);
    EXPECT_LT(small->DoCompare(*large, c.column), 0);
    EXPECT_GT(large->DoCompare(*small, c.column), 0);
    // Comparing an item with itself must give 0 for every column.
    EXPECT_EQ(small->DoCompare(*small, c.column), 0);
    items->Sort(c.column);
    EXPECT_EQ(items->Item(0), small);
    EXPECT_EQ(large->DoCompare(*small, 99), 0) << "columns beyond the list compare equal";
}

template <class TItem>
std::function<void(TovraAV2BaseItem&, bool)> Set(std::function<void(TItem&, bool)> fill)
{
    // Adapts a fill written against one concrete item type to the base-item signature. The cast is
    // unchecked, so the case's factory must make that item type.
    return [fill](TovraAV2BaseItem& item, bool small) { fill(static_cast<TItem&>(item), small); };
}

// Factories for the sort cases, typed to return the base collection pointer that TSortCase::make
// expects.
const auto kOnDemand = [] { return std::unique_ptr<TovraAV2BaseItems>(new TovraAV2OnDemandItems()); };
const auto kFiles = [] { return std::unique_ptr<TovraAV2BaseItems>(new TovraAV2FileItems()); };
const auto kQuarantine = [] { return std::unique_ptr<TovraAV2BaseItems>(new TovraAV2QuarantineItems()); };
const auto kEmail = [] { return std::unique_ptr<TovraAV2BaseItems>(new TovraAV2EmailItems()); };

INSTANTIATE_TEST_SUITE_P(
    Columns, SortOrders,
    ::testing::Values(
        TSortCase{"OnDemandFileIgnoresCase", kOnDemand, 0,
                  Set<TovraAV2OnDemandItem>([](auto& i, bool s) { i.SetFileName(s ? "ALPHA" : "beta"); })},
        TSortCase{"OnDemandInfection", kOnDemand, 1,
                  Set<TovraAV2OnDemandItem>([](auto& i, bool s) { i.InfectionName = s ? "a" : "B"; })},
        TSortCase{"OnDemandType", kOnDemand, 2, Set<TovraAV2OnDemandItem>([](auto& i, bool s) {
                      i.DetectionType = s ? mtIgnoreDetectionTypeVirus : mtIgnoreDetectionTypeAdware;
                  })},
        TSortCase{"OnDemandResult", kOnDemand, 3, Set<TovraAV2OnDemandItem>([](auto& i, bool s) {
                      // Actions compare by their enumerator value, not by their displayed text.
                      i.ProcessAction = s ? patDelete : patRename;
                  })},
        TSortCase{"FilesDate", kFiles, 4,
                  Set<TovraAV2FileItem>([](auto& i, bool s) { i.ItemDate = s ? kDate : kDate + 0.5; })},
        TSortCase{"QuarantineFile", kQuarantine, 0,
                  Set<TovraAV2QuarantineItem>([](auto& i, bool s) { i.SetFileName(s ? "a" : "Z"); })},
        TSortCase{"QuarantineInfection", kQuarantine, 1,
                  Set<TovraAV2QuarantineItem>([](auto& i, bool s) { i.InfectionName = s ? "x1" : "X2"; })},
        TSortCase{"QuarantineType", kQuarantine, 2, Set<TovraAV2QuarantineItem>([](auto& i, bool s) {
                      i.DetectionType = s ? mtIgnoreDetectionTypeBomb : mtIgnoreDetectionTypeTrojan;
                  })},
        TSortCase{"QuarantineDate", kQuarantine, 3,
                  Set<TovraAV2QuarantineItem>([](auto& i, bool s) { i.ItemDate = s ? kDate - 1 : kDate; })},
        TSortCase{"QuarantineComponent", kQuarantine, 4, Set<TovraAV2QuarantineItem>([](auto& i, bool s) {
                      i.ComponentType = s ? avctOnDemand : avctEmail;
                  })},
        TSortCase{"EmailSender", kEmail, 0,
                  Set<TovraAV2EmailItem>([](auto& i, bool s) { i.SetFileName(s ? "a@x" : "b@x"); })},
        TSortCase{"EmailSubject", kEmail, 1,
                  Set<TovraAV2EmailItem>([](auto& i, bool s) { i.Subject = s ? "hello" : "WORLD"; })},
        TSortCase{"EmailInfection", kEmail, 2,
                  Set<TovraAV2EmailItem>([](auto& i, bool s) { i.InfectionName = s ? "a" : "b"; })},
        TSortCase{"EmailType", kEmail, 3, Set<TovraAV2EmailItem>([](auto& i, bool s) {
                      // Type compares by value, and None sorts first.
                      i.DetectionType = s ? mtIgnoreDetectionTypeNone : mtIgnoreDetectionTypeRisk;
                  })},
        TSortCase{"EmailResultByAction", kEmail, 4, Set<TovraAV2EmailItem>([](auto& i, bool s) {
                      // "Quarantined" sorts after "Failed" as text; the action's number decides.
                      i.ProcessAction = s ? patQuarantine : patFailed;
                  })},
        TSortCase{"EmailDirectionOutgoingFirst", kEmail, 5,
                  Set<TovraAV2EmailItem>([](auto& i, bool s) { i.Incoming = !s; })},
        TSortCase{"EmailDate", kEmail, 6,
                  Set<TovraAV2EmailItem>([](auto& i, bool s) { i.ItemDate = s ? kDate : kDate + 1e-8; })}),
    [](const ::testing::TestParamInfo<TSortCase>& info) { return std::string(info.param.name); });

// Option values compare lower-cased, so "Apple" equals "apple". Any column other than 0 compares
// equal, and GetText keeps the value's original case.
TEST(SortOrdersOptions, OptionValuesCompareLowerCased)
{
    TovraAV2OptionListBaseItems options;
    TovraAV2OptionListBaseItem* a = options.Add();
    TovraAV2OptionListBaseItem* b = options.Add();
    a->ItemValue = "Apple";
    b->ItemValue = "apple";
    EXPECT_EQ(a->DoCompare(*b, 0), 0);
    b->ItemValue = "banana";
    EXPECT_LT(a->DoCompare(*b, 0), 0);
    EXPECT_EQ(a->DoCompare(*b, 1), 0);
    EXPECT_EQ(a->GetText(0), "Apple");
}

// ---------------------------------------------------------------------------------------------
// Drawing

TEST(Drawing, InfectionColumnIsDrawnAsALinkAndAnswersItsAction)
{
    TovraAV2OnDemandItems items;
    TovraAV2OnDemandItem* item = items.Add();
    item->InfectionName = "W32.Test.Long.Name";
    // Before the first draw, the item answers with a rectangle whose corners are both at -9999.
    EXPECT_EQ(item->WithinAction(0, 1), QRect(QPoint(-9999, -9999), QPoint(-9999, -9999))) << "not drawn yet";

    QImage image(200, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter canvas(&image);
    TovraDrawContext context;
    // With the cell at (10,5), the link is expected at (12,7): two pixels in from the cell's left
    // and top.
    context.CellRect = QRect(10, 5, 180, 18);
    context.Column = 0;
    // A false return tells the caller to draw the cell in the default way; only the infection
    // column is drawn by the item.
    EXPECT_FALSE(items.DrawItem(0, -1, 0, canvas, context)) << "other columns use the default drawing";
    context.Column = 1;
    EXPECT_TRUE(items.DrawItem(0, -1, 0, canvas, context));
    // The painter is ended before pixels are read, so that all drawing has reached the image.
    canvas.end();

    const QRect link = item->WithinAction(0, 1);
    EXPECT_EQ(link.left(), 12);
    EXPECT_EQ(link.top(), 7);
    EXPECT_GT(link.width(), 0);
    EXPECT_EQ(item->WithinAction(0, 2), NoActionRect());
    // The list-level WithinAction finds item 0 and returns the same rectangle as the item's own
    // method.
    EXPECT_EQ(items.WithinAction(0, -1, 0, 0, 1), link);
    bool linkColour = false;
    // Scans the link rectangle until at least one pixel has the link colour; the image was filled
    // white, so that pixel must come from the drawn link.
    for (int y = link.top(); y <= link.bottom() && !linkColour; ++y) {
        for (int x = link.left(); x <= link.right() && !linkColour; ++x) {
            linkColour = image.pixelColor(x, y) == TovraItemsFound::LinkColour();
        }
    }
    EXPECT_TRUE(linkColour);

    TovraAV2EmailItems mails;
    TovraAV2EmailItem* mail = mails.Add();
    mail->InfectionName = "Phish";
    QImage mailImage(200, 40, QImage::Format_RGB32);
    QPainter mailCanvas(&mailImage);
    context.Column = 1;
    // In the e-mail list the infection is column 2, so column 1 falls back to the default drawing.
    EXPECT_FALSE(mail->DrawItem(mailCanvas, context)) << "the e-mail list shows the link in column 2";
    context.Column = 2;
    EXPECT_TRUE(mail->DrawItem(mailCanvas, context));
}

TEST(Drawing, MalwareTypeRowGrowsForItsDescription)
{
    TovraAV2SearchForMalwareListItems types;
    TovraAV2SearchForMalwareListItem* item = types.Add();
    item->ItemValue = "Trojan";
    item->ItemDesc = QString("A long description that needs several lines in a narrow cell. ").repeated(4);
    int heightEvents = 0;
    // Counts the height-change notices that the list fires while the item is drawn.
    types.OnItemHeightVisual = [&](TovraItemFound*, int, int) { ++heightEvents; };
    QImage image(120, 200, QImage::Format_RGB32);
    QPainter canvas(&image);
    TovraDrawContext context;
    // The first draw uses the base row height, which is too short for this long description in a
    // 120-pixel-wide cell.
    context.CellRect = QRect(0, 0, 120, item->GetHeight());
    EXPECT_TRUE(item->DrawItem(canvas, context));
    EXPECT_GT(item->DescrHeight, 15);
    EXPECT_EQ(heightEvents, 1);
    // The new height is 25 plus the measured description height; for example, a DescrHeight of 45
    // gives a row of 70.
    EXPECT_EQ(item->GetHeight(), 25 + item->DescrHeight);
    context.CellRect = QRect(0, 0, 120, item->GetHeight());
    // Drawing again in a cell of the new height fires no further notice, because the description
    // now fits.
    EXPECT_TRUE(item->DrawItem(canvas, context));
    EXPECT_EQ(heightEvents, 1) << "fits now";
}

} // namespace
