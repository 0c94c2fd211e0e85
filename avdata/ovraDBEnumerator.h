#pragma once

#include "foundation/ovraInterfaces.h"

#include <QString>
#include <QVariant>

#include <stdexcept>

// Field type codes a row enumerator declares; the numbers are the stored schema's own and must not
// change (the database maps each to a column type).
enum TFieldType : int
{
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25
};

// Name of a field type as the database reports it in errors ("ftBoolean"); empty for codes without one.
QString FieldTypeName(TFieldType type);

// Raised by a collection's row enumerator for a field index or cursor outside its range; the text
// names the offending index.
class ECollectionError : public std::runtime_error
{
public:
    explicit ECollectionError(const QString& message);
    QString Message() const;
};

// A table description plus a cursor over a collection's items: what a detection or quarantine list
// offers the database so it can be stored as a table and loaded back. Obtained from the collection
// with Supports<IDBEnumerator>(collection); borrowed, it lives as long as the collection.
//
// Cursor rules: it starts at -1 with Eof true. GoToRecord(n) sets Eof to (n >= RecordCount()) and the
// cursor to n clamped to -1 .. RecordCount() - 1. First() is GoToRecord(0), Next() GoToRecord(RecNo()+1).
//
// Values (QVariant): text fields carry QString; integer fields int; date-time fields a QDateTime in
// local time (SetFieldValue also takes a TDateTime double). Field, type and size queries and the
// value accessors raise ECollectionError for a field index outside 0 .. FieldCount() - 1; the value
// accessors also for a cursor outside 0 .. RecordCount() - 1.
class IDBEnumerator : public virtual IInterface
{
public:
    virtual QString TableName() const = 0;
    virtual int FieldCount() const = 0;
    virtual QString FieldName(int index) const = 0;
    virtual TFieldType FieldType(int index) const = 0;
    // Characters for text fields, bytes otherwise.
    virtual int FieldSize(int index) const = 0;
    virtual QVariant GetFieldValue(int index) const = 0;
    virtual void SetFieldValue(int index, const QVariant& value) = 0;
    // The field that identifies a stored row for deletion; -1 for none.
    virtual int KeyFieldIndex() const = 0;
    virtual int RecordCount() const = 0;
    virtual int RecNo() const = 0;
    virtual void GoToRecord(int n) = 0;
    // True when the collection is empty or the cursor ran past the end.
    virtual bool Eof() const = 0;
    virtual bool IsEmpty() const = 0;
    // Empties the collection.
    virtual void ClearRecords() = 0;
    // Adds an item and moves the cursor to it.
    virtual void Append() = 0;
    virtual void First() = 0;
    virtual void Next() = 0;
};
