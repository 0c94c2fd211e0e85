/*
 * Supports the database tests with four pieces. TTestRows implements IDBEnumerator over in-memory
 * QVariant rows, with a cursor that starts before any row and reports Eof once moved past the last
 * one. DetectionFields and DetectionRow supply a fixed schema and rows computed from a number.
 * TSettableClock gives a controllable time. Query and Count open their own Firebird attachment to
 * the database named by TKGDBManager, so a test can check what was stored without going through
 * the manager.
 */
#pragma once

// Shared by the database tests: a small table-shaped collection, a settable clock, and direct
// access to the database file beside the manager.

#include "avdata/ovraDBEnumerator.h"
#include "avdata/ovraFirebird.h"
#include "avdata/ovraKGDBManager.h"
#include "foundation/ovraDateTime.h"
#include "platform/PlatformRoot.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

namespace kg::test {

// One column as the collection reports it through FieldName, FieldType and FieldSize.
struct TTestField
{
    QString Name;
    TFieldType Type;
    int Size;
};

// The stored shape of a detection list: the same fields as the product's history of files.
inline std::vector<TTestField> DetectionFields()
{
    return {{QStringLiteral("FileName"), ftWideString, 2048},
            {QStringLiteral("InfectionName"), ftWideString, 256},
            {QStringLiteral("DetectionType"), ftInteger, 4},
            {QStringLiteral("DateFound"), ftDateTime, 8},
            {QStringLiteral("ArchiveName"), ftWideString, 1024},
            {QStringLiteral("Accuracy"), ftInteger, 4},
            {QStringLiteral("Result"), ftWideString, 256},
            {QStringLiteral("ComponentType"), ftInteger, 4}};
}

// A collection as rows of values, with the cursor rules of a real one.
class TTestRows final : public IDBEnumerator
{
public:
    // KeyFieldIndex returns keyField unchanged, with -1 as the default. The cursor starts at -1
    // with Eof set, so values can only be read after First, Append or GoToRecord lands on a row.
    TTestRows(QString table, std::vector<TTestField> fields, int keyField = -1)
        : fTable(std::move(table)), fFields(std::move(fields)), fKey(keyField)
    {
    }

    QString TableName() const override { return fTable; }
    int FieldCount() const override { return int(fFields.size()); }
    QString FieldName(int index) const override { return Field(index).Name; }
    TFieldType FieldType(int index) const override { return Field(index).Type; }
    int FieldSize(int index) const override { return Field(index).Size; }
    QVariant GetFieldValue(int index) const override
    {
        // Called only for its bounds check, which throws ECollectionError for a bad index.
        // Current() then throws if the cursor is not on a row.
        Field(index);
        return Current().at(size_t(index));
    }
    void SetFieldValue(int index, const QVariant& value) override
    {
        // Both checks run before the unchecked write, so a bad field index or a missing current
        // row throws instead of writing out of range.
        Field(index);
        Current();
        fRows[size_t(fRecNo)][size_t(index)] = value;
    }
    int KeyFieldIndex() const override { return fKey; }
    int RecordCount() const override { return int(fRows.size()); }
    int RecNo() const override { return fRecNo; }
    void GoToRecord(int n) override
    {
        // Eof is decided before clamping. With 3 rows, GoToRecord(5) gives Eof true and RecNo 2.
        // GoToRecord(-4) gives Eof false and RecNo -1, which Current rejects. With no rows, every
        // n clamps to -1.
        fEof = n >= RecordCount();
        fRecNo = qBound(-1, n, RecordCount() - 1);
    }
    // An empty collection is always at Eof, whatever fEof holds.
    bool Eof() const override { return fRows.empty() || fEof; }
    bool IsEmpty() const override { return fRows.empty(); }
    void ClearRecords() override
    {
        fRows.clear();
        GoToRecord(-1);
        // GoToRecord(-1) leaves fEof false, so it is reset here. Otherwise rows added later by
        // AddRow, which does not move the cursor, would show Eof false while RecNo is still -1.
        fEof = true;
    }
    void Append() override
    {
        // The new row holds one null QVariant per field, and the cursor moves onto it.
        fRows.emplace_back(fFields.size());
        GoToRecord(RecordCount() - 1);
    }
    void First() override { GoToRecord(0); }
    void Next() override { GoToRecord(fRecNo + 1); }

    void AddRow(const std::vector<QVariant>& values)
    {
        // The cursor is not moved. resize pads short value lists with null QVariants and drops
        // extra values.
        fRows.push_back(values);
        fRows.back().resize(fFields.size());
    }
    // Reads a row without the cursor. at() throws std::out_of_range for a bad index.
    const std::vector<QVariant>& Row(int index) const { return fRows.at(size_t(index)); }

private:
    const TTestField& Field(int index) const
    {
        if (index < 0 || index >= FieldCount())
            throw ECollectionError(QStringLiteral("Collection field index out of bounds (%1)").arg(index));
        return fFields[size_t(index)];
    }
    const std::vector<QVariant>& Current() const
    {
        if (fRecNo < 0 || fRecNo >= RecordCount())
            throw ECollectionError(
                QStringLiteral("Collection current item index out of bounds (%1)").arg(fRecNo));
        return fRows[size_t(fRecNo)];
    }

    QString fTable;
    std::vector<TTestField> fFields;
    int fKey;
    std::vector<std::vector<QVariant>> fRows;
    int fRecNo = -1;
    bool fEof = true;
};

// A detection row whose every value derives from n, so a loaded row can be checked on its own.
inline std::vector<QVariant> DetectionRow(int n, const QString& tag = QStringLiteral("a"))
{
    // The timestamp lies n seconds plus n % 1000 milliseconds after a fixed base. For n = 30 the
    // row has DetectionType 5, ArchiveName "archive-30.zip", Accuracy 30, Result 0 and
    // ComponentType 0. For n not divisible by 3, ArchiveName is a null QString.
    const QDateTime found = QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(n).addMSecs(n % 1000);
    return {QStringLiteral("/home/user/Downloads/%1/file-%2.exe").arg(tag).arg(n),
            QStringLiteral("Trojan.Test-%1").arg(n),
            n % 25,
            found,
            n % 3 == 0 ? QStringLiteral("archive-%1.zip").arg(n) : QString(),
            n % 100,
            n % 10,
            n % 3};
}

// CurrentDateTime returns fNow, which a test may assign directly. MonotonicMs is always 0.
class TSettableClock final : public IClock
{
public:
    QDateTime CurrentDateTime() const override { return fNow; }
    qint64 MonotonicMs() const override { return 0; }
    QDateTime fNow = QDateTime(QDate(2025, 6, 1), QTime(12, 30, 45, 500));
};

// Targets the same database file the manager uses, with fixed credentials.
inline kg::fb::TFbConnectParams DirectParams()
{
    kg::fb::TFbConnectParams params;
    params.Database = TKGDBManager::GetDatabaseNameVar();
    params.UserName = QStringLiteral("ovra");
    params.Password = QStringLiteral("fernlock");
    return params;
}

// Runs one statement on its own attachment; answers the first column of every row.
inline QVariantList Query(const QString& sql)
{
    // Each call makes its own attachment and detaches it afterwards, so no connection is shared
    // with the manager under test.
    auto db = kg::fb::TFbAttachment::Attach(DirectParams());
    QVariantList values;
    {
        kg::fb::TFbTransaction tr(*db);
        kg::fb::TFbStatement statement(tr, sql);
        // A statement with no result columns is only executed. Otherwise every row is fetched and
        // only column 0 is kept.
        if (statement.Columns().empty()) {
            statement.Execute();
        } else {
            auto cursor = statement.Open();
            while (cursor->Fetch())
                values << cursor->Value(0);
        }
        // Committed for selects too, before the attachment is detached.
        tr.Commit();
    }
    db->Detach();
    return values;
}

inline qint64 Count(const QString& table)
{
    // The table name is double-quoted, so Firebird matches it case-sensitively. If no row comes
    // back, value(0) gives a null QVariant and the count is 0.
    return Query(QStringLiteral("select count(*) from \"%1\"").arg(table)).value(0).toLongLong();
}

} // namespace kg::test
