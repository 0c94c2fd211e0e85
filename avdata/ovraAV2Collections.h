#pragma once

// The anti-virus lists: detections (files, archive members, e-mails), quarantine and the malware
// types of the scan options. Each is a flat extended collection whose items present themselves to a
// list control; the detection and quarantine lists also expose their rows to the database through
// IDBEnumerator (Supports<IDBEnumerator>(collection)).

#include "avdata/ovraAV2Types.h"
#include "avdata/ovraDBEnumerator.h"
#include "avdata/ovraExtendedCollections.h"
#include "foundation/ovraDateTime.h"

#include <QString>

// Where the threat-information pages live: HKLM "Software\ovra" value "ThreatInfoHost", with
// kDefaultThreatInfoHost when it is not set.
extern const char* const kThreatInfoHostValue;
extern const char* const kDefaultThreatInfoHost;
QString ThreatInfoHost();

// The shared small-icon list of file types: an index stands for one icon name of the desktop's
// theme. Lookups go by name and attributes only; the file is never read.
int SmallIconIndexOf(const QString& fileName);
QString SmallIconName(int index);

struct TovraColumnDef
{
    const char* Caption;
    int Width;
    int Options;
};

struct TovraFieldDef
{
    const char* Name;
    TFieldType Type;
    int Size;
};

class TovraAV2OptionListBaseItem : public TovraExtendedItem
{
public:
    explicit TovraAV2OptionListBaseItem(TNonRefInterfacedCollection* collection);

    QString ItemValue;

    QString GetText(int column) const override;
    int GetImageIndex(int kind, int column) const override;
    int GetHeight() const override;
    int VerticalAlignment() const override;
    void CustomizeFont(QFont& font, QColor& textColour, const TovraDrawContext& context) override;
    int DoCompare(const TovraItemFound& other, int column) const override;
};

class TovraAV2SearchForMalwareListItem : public TovraAV2OptionListBaseItem
{
public:
    explicit TovraAV2SearchForMalwareListItem(TNonRefInterfacedCollection* collection);

    QString ItemDesc;
    TovraAV2MalwareType MalwareType = mtIgnoreDetectionTypeNone;
    int DescrHeight = 15;

    int GetHeight() const override;
    bool DrawItem(QPainter& canvas, const TovraDrawContext& context) override;
};

// A detection: what was found, where, when and by which scanner.
class TovraAV2BaseItem : public TovraExtendedItem
{
public:
    explicit TovraAV2BaseItem(TNonRefInterfacedCollection* collection);

    QString FileName() const { return fFileName; }
    // Forgets the cached icon.
    void SetFileName(const QString& value);
    QString InfectionName;
    TDateTime ItemDate = 0;
    TovraAVComponentType ComponentType = avctOnDemand;
    bool Processed = false;
    TovraAV2MalwareType DetectionType = mtIgnoreDetectionTypeNone;

    QString InfectionTypeStr() const;
    // https address of the threat's information page, the name percent-encoded.
    QString InfectionLink() const;
    // Key of a stored quarantine row: MD5 of name, date to the millisecond and infection, as hex.
    QString Hash() const;
    // Where the infection name was last drawn as a link (cell coordinates).
    QRect LinkRect() const { return fLinkRect; }
    // The column that shows the infection name as a link.
    virtual int InfectionColumn() const;

    int GetImageIndex(int kind, int column) const override;
    int GetHeight() const override;
    int VerticalAlignment() const override;
    void CustomizeFont(QFont& font, QColor& textColour, const TovraDrawContext& context) override;
    bool DrawItem(QPainter& canvas, const TovraDrawContext& context) override;
    QRect WithinAction(int actionNo, int column) const override;
    int DefinedActionsCount() const override;
    int DoCompare(const TovraItemFound& other, int column) const override;

protected:
    // The file whose icon stands for the item.
    virtual QString IconFileName() const;
    // Date text of the lists: the product's short date format and "hh:mm".
    QString DateText() const;

private:
    QString fFileName;
    mutable int fIconIndex = -1;
    QRect fLinkRect = QRect(QPoint(-9999, -9999), QPoint(-9999, -9999));
};

class TovraAV2OnDemandItem : public TovraAV2BaseItem
{
public:
    explicit TovraAV2OnDemandItem(TNonRefInterfacedCollection* collection);

    QString ArchiveName;
    qint32 Accuracy = 0;
    TPriorityActionType ProcessAction = patNone;
    // The failed steps of the action chain ("quarantine failed: ...; delete failed: ..."), for
    // the scan's own report; not stored.
    QString ActionNote;

    bool InArchive() const;
    QString GetText(int column) const override;
    int DoCompare(const TovraItemFound& other, int column) const override;
};

class TovraAV2FileItem : public TovraAV2OnDemandItem
{
public:
    explicit TovraAV2FileItem(TNonRefInterfacedCollection* collection);

    QString GetText(int column) const override;
    int DoCompare(const TovraItemFound& other, int column) const override;
};

class TovraAV2QuarantineItem : public TovraAV2BaseItem
{
public:
    explicit TovraAV2QuarantineItem(TNonRefInterfacedCollection* collection);

    QString QuarPath;

    QString GetText(int column) const override;
    int DoCompare(const TovraItemFound& other, int column) const override;
};

class TovraAV2EmailItem : public TovraAV2OnDemandItem
{
public:
    explicit TovraAV2EmailItem(TNonRefInterfacedCollection* collection);

    QString Subject;
    bool Incoming = true;

    int InfectionColumn() const override;
    QString GetText(int column) const override;
    int DoCompare(const TovraItemFound& other, int column) const override;
    void CustomizeFont(QFont& font, QColor& textColour, const TovraDrawContext& context) override;

protected:
    QString IconFileName() const override;
};

// Collections whose columns come from a table of their class, so that the column accessors are
// written once for every such class.
class TovraAV2ColumnTableItems : public TovraExtendedItems
{
public:
    explicit TovraAV2ColumnTableItems(TItemClass itemClass);

    int ColumnCount() const override;
    QString GetColumnCaption(int column) const override;
    int GetColumnOptions(int column) const override;
    int GetColumnWidth(int column) const override;

protected:
    virtual const TovraColumnDef* Columns(int& count) const = 0;
};

// Lists of options (values with an optional description).
class TovraAV2OptionListBaseItems : public TovraAV2ColumnTableItems
{
public:
    TovraAV2OptionListBaseItems();
    explicit TovraAV2OptionListBaseItems(TItemClass itemClass);

    TovraAV2OptionListBaseItem* Add();
    TovraAV2OptionListBaseItem* Insert(int index);
    TovraAV2OptionListBaseItem* Item(int index) const;

    TovraViewOptions ViewOptions() const override;
    // The lists are stored with the settings, never in files of their own.
    void LoadFromFile(const QString& fileName) override;
    void SaveToFile(const QString& fileName) override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
};

class TovraAV2SearchForMalwareListItems : public TovraAV2OptionListBaseItems
{
public:
    TovraAV2SearchForMalwareListItems();

    TovraAV2SearchForMalwareListItem* Add();
    TovraAV2SearchForMalwareListItem* Insert(int index);
    TovraAV2SearchForMalwareListItem* Item(int index) const;
    TovraViewOptions ViewOptions() const override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
};

// Detection lists with their table description and row cursor.
class TovraAV2BaseItems : public TovraAV2ColumnTableItems, public IDBEnumerator
{
public:
    explicit TovraAV2BaseItems(TItemClass itemClass);

    TovraAV2BaseItem* Add();
    TovraAV2BaseItem* Insert(int index);
    TovraAV2BaseItem* Item(int index) const;

    bool HideSelection() const override;
    TovraViewOptions ViewOptions() const override;
    void LoadFromFile(const QString& fileName) override;
    void SaveToFile(const QString& fileName) override;

    QString TableName() const override;
    int FieldCount() const override;
    QString FieldName(int index) const override;
    TFieldType FieldType(int index) const override;
    int FieldSize(int index) const override;
    QVariant GetFieldValue(int index) const override;
    void SetFieldValue(int index, const QVariant& value) override;
    int KeyFieldIndex() const override;
    int RecordCount() const override;
    int RecNo() const override;
    void GoToRecord(int n) override;
    bool Eof() const override;
    bool IsEmpty() const override;
    void ClearRecords() override;
    void Append() override;
    void First() override;
    void Next() override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
    virtual const TovraFieldDef* Fields(int& count) const;
    virtual QVariant ReadField(const TovraAV2BaseItem& item, int index) const;
    virtual void WriteField(TovraAV2BaseItem& item, int index, const QVariant& value);
    // The current record, checked; raises for a field index or cursor out of range.
    TovraAV2BaseItem& CurrentRecord(int fieldIndex) const;
    void CheckFieldIndex(int index) const;

private:
    bool fEof = true;
    int fRecNo = -1;
};

class TovraAV2OnDemandItems : public TovraAV2BaseItems
{
public:
    TovraAV2OnDemandItems();
    explicit TovraAV2OnDemandItems(TItemClass itemClass);

    TovraAV2OnDemandItem* Add();
    TovraAV2OnDemandItem* Insert(int index);
    TovraAV2OnDemandItem* Item(int index) const;

protected:
    const TovraColumnDef* Columns(int& count) const override;
    const TovraFieldDef* Fields(int& count) const override;
    QVariant ReadField(const TovraAV2BaseItem& item, int index) const override;
    void WriteField(TovraAV2BaseItem& item, int index, const QVariant& value) override;
};

class TovraAV2FileItems : public TovraAV2OnDemandItems
{
public:
    TovraAV2FileItems();

    TovraAV2FileItem* Add();
    TovraAV2FileItem* Insert(int index);
    TovraAV2FileItem* Item(int index) const;
    bool HideSelection() const override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
};

class TovraAV2QuarantineItems : public TovraAV2BaseItems
{
public:
    TovraAV2QuarantineItems();

    TovraAV2QuarantineItem* Add();
    TovraAV2QuarantineItem* Insert(int index);
    TovraAV2QuarantineItem* Item(int index) const;
    QString TableName() const override;
    int KeyFieldIndex() const override;
    TovraViewOptions ViewOptions() const override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
    const TovraFieldDef* Fields(int& count) const override;
    QVariant ReadField(const TovraAV2BaseItem& item, int index) const override;
    void WriteField(TovraAV2BaseItem& item, int index, const QVariant& value) override;
};

class TovraAV2EmailItems : public TovraAV2OnDemandItems
{
public:
    TovraAV2EmailItems();

    TovraAV2EmailItem* Add();
    TovraAV2EmailItem* Insert(int index);
    TovraAV2EmailItem* Item(int index) const;
    QString TableName() const override;
    int KeyFieldIndex() const override;
    bool HideSelection() const override;

protected:
    const TovraColumnDef* Columns(int& count) const override;
    const TovraFieldDef* Fields(int& count) const override;
    QVariant ReadField(const TovraAV2BaseItem& item, int index) const override;
    void WriteField(TovraAV2BaseItem& item, int index, const QVariant& value) override;
};
