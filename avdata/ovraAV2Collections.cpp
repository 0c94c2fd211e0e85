/*
 * Presents antivirus detections (scanned files, quarantined files, emails) and scan option lists
 * as rows of a column list, and exposes the detection collections as a record cursor over named
 * fields. Each item class supplies per-column text, three-way sort comparisons, fonts and custom
 * drawing. The infection name is drawn as a link, and its rectangle is kept for hit-testing. Each
 * collection picks its column and field tables from static arrays, and routes
 * GetFieldValue/SetFieldValue through its own ReadField/WriteField switch, whose indices must
 * follow its field table. Items share one process-wide list of icon names and cache their index
 * into it. The cursor must be placed with First, Next, GoToRecord or Append before fields are read
 * or written, or those calls throw.
 */
#include "avdata/ovraAV2Collections.h"

#include "foundation/ovraLocaleTools.h"
#include "foundation/ovraRegistryTools.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QPalette>
#include <QStringList>
#include <QUrl>

// Registry value that can override the host used in infection detail links.
const char* const kThreatInfoHostValue = "ThreatInfoHost";
// Fallback host, used when the registry value is missing or blank.
const char* const kDefaultThreatInfoHost = "threats.keelguard.example";

// Reads the host on every call, so a registry change takes effect on the next link built without a
// restart.
QString ThreatInfoHost()
{
    const QString host = RegistryReadString(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\ovra"), false,
                                            QString::fromLatin1(kThreatInfoHostValue),
                                            QString::fromLatin1(kDefaultThreatInfoHost))
                             .trimmed();
    // A value made only of whitespace trims to empty, so it also falls back to the default.
    return host.isEmpty() ? QString::fromLatin1(kDefaultThreatInfoHost) : host;
}

namespace {

// Function-local static shared by every item. It only grows and is never cleared, so an icon index
// handed out stays valid for the life of the process.
QStringList& IconNames()
{
    static QStringList names;
    return names;
}

// The context string matches the one given to QT_TRANSLATE_NOOP in the column tables, so captions
// marked there are found when translated here.
QString Tr(const char* text)
{
    return QCoreApplication::translate("ovraAV2Collections", text);
}

// Text order of the lists: without regard to case, in the locale's order.
int CompareText(const QString& a, const QString& b)
{
    return QString::localeAwareCompare(a.toCaseFolded(), b.toCaseFolded());
}

// Three-way result built from operator< alone, so it works for ints, bools and date values. For
// example, CompareValues(false, true) gives -1, and two equal dates give 0.
template <class T> int CompareValues(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Active-group palette colours: normal text for plain rows, highlighted text for selected rows in
// DrawItem.
QColor WindowTextColour()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

QColor HighlightTextColour()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::HighlightedText);
}

// Every list font in this file is Tahoma; only the size and weight vary.
QFont ListFont(int pointSize, bool bold = false)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

} // namespace

// Maps a path to a small index into the shared icon-name list. Directories use the fixed name
// "folder". Files are matched by extension only, so file content is never read. Two files with the
// same extension therefore share one index. Returns -1 for an empty path or when no icon name is
// known.
int SmallIconIndexOf(const QString& fileName)
{
    if (fileName.isEmpty()) {
        return -1;
    }
    QString name;
    const QFileInfo info(fileName);
    if (info.isDir()) {
        name = QStringLiteral("folder");
    } else {
        // Built once on first use and reused by later calls.
        static const QMimeDatabase database;
        name = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).iconName();
    }
    if (name.isEmpty()) {
        return -1;
    }
    QStringList& names = IconNames();
    // An unseen name is appended and gets the last position. With an empty list, the first name
    // becomes 0 and the next new name becomes 1.
    int index = names.indexOf(name);
    if (index < 0) {
        names.append(name);
        index = names.size() - 1;
    }
    return index;
}

// Inverse of SmallIconIndexOf. Any index outside the list, including -1, gives an empty name.
QString SmallIconName(int index)
{
    const QStringList& names = IconNames();
    return index >= 0 && index < names.size() ? names.at(index) : QString();
}

// ---------------------------------------------------------------------------------------------
// Option lists

TovraAV2OptionListBaseItem::TovraAV2OptionListBaseItem(TNonRefInterfacedCollection* collection)
    : TovraExtendedItem(collection)
{
}

// Option rows have a single column, so any other column shows nothing.
QString TovraAV2OptionListBaseItem::GetText(int column) const
{
    return column == 0 ? ItemValue : QString();
}

int TovraAV2OptionListBaseItem::GetImageIndex(int, int) const
{
    return -1;
}

int TovraAV2OptionListBaseItem::GetHeight() const
{
    return 20;
}

int TovraAV2OptionListBaseItem::VerticalAlignment() const
{
    return 12;
}

// Text is forced to black only for unselected rows. A selected row keeps the colour the caller
// passed in, so the selection colour still shows.
void TovraAV2OptionListBaseItem::CustomizeFont(QFont& font, QColor& textColour,
                                               const TovraDrawContext& context)
{
    font = ListFont(8);
    if (!context.Selected) {
        textColour = QColor(Qt::black);
    }
}

// Sorts only on column 0, and only against another option item; every other case counts as equal.
// Lower-casing both values makes the order ignore case.
int TovraAV2OptionListBaseItem::DoCompare(const TovraItemFound& other, int column) const
{
    const auto* item = dynamic_cast<const TovraAV2OptionListBaseItem*>(&other);
    if (column != 0 || !item) {
        return 0;
    }
    return QString::localeAwareCompare(ItemValue.toLower(), item->ItemValue.toLower());
}

TovraAV2SearchForMalwareListItem::TovraAV2SearchForMalwareListItem(TNonRefInterfacedCollection* collection)
    : TovraAV2OptionListBaseItem(collection)
{
}

// Grows with DescrHeight, which DrawItem raises once it has measured the description.
int TovraAV2SearchForMalwareListItem::GetHeight() const
{
    return 25 + DescrHeight;
}

// Draws the bold value near the top and the word-wrapped description below it. Returns false for
// any column but 0 and draws nothing there.
bool TovraAV2SearchForMalwareListItem::DrawItem(QPainter& canvas, const TovraDrawContext& context)
{
    if (context.Column != 0) {
        return false;
    }
    const QRect cell = context.CellRect;
    canvas.save();
    canvas.setFont(ListFont(8, true));
    const QFontMetrics valueMetrics(canvas.font());
    // The baseline sits an ascent below cell top + 6, so the tops of the glyphs start about 6
    // pixels into the cell.
    canvas.drawText(QPoint(cell.left() + 4, cell.top() + 6 + valueMetrics.ascent()), ItemValue);

    canvas.setFont(ListFont(7));
    // The description box begins 22 pixels below the cell top and stops 4 pixels above the cell
    // bottom.
    const QRect descArea(QPoint(cell.left() + 4, cell.top() + 22), QPoint(cell.right(), cell.bottom() - 4));
    // A very tall measuring box keeps the wrapped height from being clipped, so the result is the
    // full height needed at the box's width.
    const QRect needed = canvas.boundingRect(QRect(descArea.left(), descArea.top(), descArea.width(), 100000),
                                             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, ItemDesc);
    // DescrHeight only ever increases. For example, from 0 with a measured height of 26, the row
    // height becomes 25 + 26 = 51. The painter is restored before the early return so that save
    // and restore stay paired.
    if (!ItemDesc.isEmpty() && needed.height() > DescrHeight) {
        // The row is too short for the description: grow it and let the list draw it next time.
        DescrHeight = needed.height();
        canvas.restore();
        DoItemHeightVisual();
        return true;
    }
    canvas.drawText(descArea, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, ItemDesc);
    canvas.restore();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Detection items

TovraAV2BaseItem::TovraAV2BaseItem(TNonRefInterfacedCollection* collection) : TovraExtendedItem(collection) {}

// Resets the cached icon index, so the next GetImageIndex looks the icon up again for the new
// path.
void TovraAV2BaseItem::SetFileName(const QString& value)
{
    fFileName = value;
    fIconIndex = -1;
}

QString TovraAV2BaseItem::InfectionTypeStr() const
{
    return MalwareTypeDisplayName(DetectionType);
}

// Percent-encoding turns a name such as "A B" into "A%20B", so spaces, ampersands and similar
// characters cannot split the query.
QString TovraAV2BaseItem::InfectionLink() const
{
    // The name comes from the engine, so it is encoded rather than trusted to form a query.
    return QStringLiteral("https://%1/threatcenter/virusdetails.aspx?name=%2")
        .arg(ThreatInfoHost(), QString::fromLatin1(QUrl::toPercentEncoding(InfectionName)));
}

// MD5 of file name + millisecond-resolution date text + infection name, returned as 32 hex
// characters. It is the key field of the quarantine table, so changing any of these three inputs,
// or the date format, changes the key.
QString TovraAV2BaseItem::Hash() const
{
    const QString date = QDateTimeFromDateTime(ItemDate, true).toString(QStringLiteral("yyyyMMddhhmmsszzz"));
    const QByteArray bytes = (fFileName + date + InfectionName).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The column that holds the infection link. DrawItem and WithinAction both test against it, and
// email items move it to 2.
int TovraAV2BaseItem::InfectionColumn() const
{
    return 1;
}

QString TovraAV2BaseItem::IconFileName() const
{
    return fFileName;
}

QString TovraAV2BaseItem::DateText() const
{
    return QLocale().toString(QDateTimeFromDateTime(ItemDate), GetProductDateTimeFormat());
}

// Only image kind 0 in column 0 has an icon. The index is looked up lazily and cached. A failed
// lookup leaves -1, so the next call tries again.
int TovraAV2BaseItem::GetImageIndex(int kind, int column) const
{
    if (kind != 0 || column != 0) {
        return -1;
    }
    if (fIconIndex < 0) {
        const int index = SmallIconIndexOf(IconFileName());
        if (index >= 0) {
            fIconIndex = index;
        }
    }
    return fIconIndex;
}

int TovraAV2BaseItem::GetHeight() const
{
    return 18;
}

int TovraAV2BaseItem::VerticalAlignment() const
{
    return 9;
}

// Detection rows take only the font from here; the colour and context are left as passed in.
void TovraAV2BaseItem::CustomizeFont(QFont& font, QColor&, const TovraDrawContext&)
{
    font = ListFont(8);
}

// Draws only the infection column, writing the infection name as a link text.
bool TovraAV2BaseItem::DrawItem(QPainter& canvas, const TovraDrawContext& context)
{
    if (context.Column != InfectionColumn()) {
        return false;
    }
    const TovraItemsFound* items = Items();
    // Highlight colours apply only when the row is selected, the list does not hide the selection,
    // the list is not drawing as unfocused, and the link is in column 1. Email rows (link in
    // column 2) therefore always draw in the normal text colour.
    const bool highlighted = context.Selected && items && !items->HideSelection() &&
                             !items->DrawingAsUnfocused() && InfectionColumn() == 1;
    canvas.save();
    // An opaque background is used only when the painter already has a brush set.
    canvas.setBackgroundMode(canvas.brush().style() == Qt::NoBrush ? Qt::TransparentMode : Qt::OpaqueMode);

    TovraOutputTextParams params;
    params.Text = InfectionName;
    params.Colour = highlighted ? HighlightTextColour() : WindowTextColour();
    params.FontName = QStringLiteral("Tahoma");
    params.FontSize = 8;
    params.IsLink = true;
    params.SelectedAndFocused = context.Selected && context.Focused;
    params.OneTabStop = 4;
    params.OffsetLeft = context.CellRect.left() + 2;
    params.CellRight = context.CellRect.right();
    // OutputText takes top by reference and may move it, so linkTop keeps the starting value for
    // placing the link rectangle.
    int top = context.CellRect.top() + 2;
    const int linkTop = top;
    const TovraOutputTextResult result = TovraItemsFound::OutputText(canvas, params, top);
    canvas.restore();
    // The returned link rectangle is relative to the text origin. Shifting it by the left offset
    // and the starting top puts it in cell coordinates. The result is kept for WithinAction, so
    // hit-testing uses the rectangle from the most recent draw.
    fLinkRect = result.LinkRect.translated(params.OffsetLeft, linkTop);
    return true;
}

// Action 0 is the only defined action, and it is hit only inside the infection column's link
// rectangle.
QRect TovraAV2BaseItem::WithinAction(int actionNo, int column) const
{
    if (actionNo == 0 && column == InfectionColumn()) {
        return fLinkRect;
    }
    return NoActionRect();
}

int TovraAV2BaseItem::DefinedActionsCount() const
{
    return 1;
}

// Base detection items treat every pair as equal; subclasses supply the real ordering.
int TovraAV2BaseItem::DoCompare(const TovraItemFound&, int) const
{
    return 0;
}

TovraAV2OnDemandItem::TovraAV2OnDemandItem(TNonRefInterfacedCollection* collection)
    : TovraAV2BaseItem(collection)
{
}

// An archive name made only of whitespace counts as not being inside an archive.
bool TovraAV2OnDemandItem::InArchive() const
{
    return !ArchiveName.trimmed().isEmpty();
}

QString TovraAV2OnDemandItem::GetText(int column) const
{
    switch (column) {
    case 0:
        // A file inside an archive is shown as "(outer)inner". For example, FileName "c:\a.zip"
        // with ArchiveName "x.exe" gives "(c:\a.zip)x.exe".
        return InArchive() ? QStringLiteral("(%1)%2").arg(FileName(), ArchiveName) : FileName();
    case 2:
        return InfectionTypeStr();
    case 3:
        // A leading "* " marks results that belong to a file inside an archive.
        return InArchive() ? QStringLiteral("* %1").arg(PriorityActionResultText(ProcessAction))
                           : PriorityActionResultText(ProcessAction);
    default:
        // Column 1 and any unknown column get a single space. Column 1 is painted by DrawItem
        // instead.
        return QStringLiteral(" ");
    }
}

// Column 2 compares the numeric detection types, not their display names, so that column sorts in
// type-code order. A row of another item type compares as equal.
int TovraAV2OnDemandItem::DoCompare(const TovraItemFound& other, int column) const
{
    const auto* item = dynamic_cast<const TovraAV2OnDemandItem*>(&other);
    if (!item) {
        return 0;
    }
    switch (column) {
    case 0:
        return CompareText(FileName(), item->FileName());
    case 1:
        return CompareText(InfectionName, item->InfectionName);
    case 2:
        return CompareValues(int(DetectionType), int(item->DetectionType));
    case 3:
        return CompareValues(int(ProcessAction), int(item->ProcessAction));
    default:
        return 0;
    }
}

TovraAV2FileItem::TovraAV2FileItem(TNonRefInterfacedCollection* collection) : TovraAV2OnDemandItem(collection)
{
}

QString TovraAV2FileItem::GetText(int column) const
{
    return column == 4 ? DateText() : TovraAV2OnDemandItem::GetText(column);
}

// Only the added date column is handled here; every other column is delegated unchanged.
int TovraAV2FileItem::DoCompare(const TovraItemFound& other, int column) const
{
    const auto* item = dynamic_cast<const TovraAV2FileItem*>(&other);
    if (column == 4) {
        return item ? CompareValues(ItemDate, item->ItemDate) : 0;
    }
    return TovraAV2OnDemandItem::DoCompare(other, column);
}

TovraAV2QuarantineItem::TovraAV2QuarantineItem(TNonRefInterfacedCollection* collection)
    : TovraAV2BaseItem(collection)
{
    // A quarantined file is never pre-selected for restoring or purging.
    SetChecked(false);
}

// Column 1 is left to DrawItem's infection link, and column 4 names the component that found the
// file.
QString TovraAV2QuarantineItem::GetText(int column) const
{
    switch (column) {
    case 0:
        return FileName();
    case 2:
        return InfectionTypeStr();
    case 3:
        return DateText();
    case 4:
        return ComponentTypeDisplayName(ComponentType);
    default:
        return QStringLiteral(" ");
    }
}

// Column 3 sorts by date; column 4 sorts by numeric component code, not by its display name.
int TovraAV2QuarantineItem::DoCompare(const TovraItemFound& other, int column) const
{
    const auto* item = dynamic_cast<const TovraAV2QuarantineItem*>(&other);
    if (!item) {
        return 0;
    }
    switch (column) {
    case 0:
        return CompareText(FileName(), item->FileName());
    case 1:
        return CompareText(InfectionName, item->InfectionName);
    case 2:
        return CompareValues(int(DetectionType), int(item->DetectionType));
    case 3:
        return CompareValues(ItemDate, item->ItemDate);
    case 4:
        return CompareValues(int(ComponentType), int(item->ComponentType));
    default:
        return 0;
    }
}

TovraAV2EmailItem::TovraAV2EmailItem(TNonRefInterfacedCollection* collection)
    : TovraAV2OnDemandItem(collection)
{
}

// Column 1 holds the subject, so the infection link moves one column to the right.
int TovraAV2EmailItem::InfectionColumn() const
{
    return 2;
}

// A fixed name with an .eml extension gives every email row the same message icon, and the icon
// cache resolves it once.
QString TovraAV2EmailItem::IconFileName() const
{
    return QStringLiteral("xxx.eml");
}

// Column 0 shows the stored file name, which for emails holds the sender; the email field table
// puts Sender at field 0.
QString TovraAV2EmailItem::GetText(int column) const
{
    switch (column) {
    case 0:
        return FileName();
    case 1:
        return Subject;
    case 3:
        return InfectionTypeStr();
    case 4:
        return PriorityActionResultText(ProcessAction);
    case 5:
        return Incoming ? Tr("Incoming") : Tr("Outgoing");
    case 6:
        return DateText();
    default:
        return QStringLiteral(" ");
    }
}

int TovraAV2EmailItem::DoCompare(const TovraItemFound& other, int column) const
{
    const auto* item = dynamic_cast<const TovraAV2EmailItem*>(&other);
    if (!item) {
        return 0;
    }
    switch (column) {
    case 0:
        return CompareText(FileName(), item->FileName());
    case 1:
        return CompareText(Subject, item->Subject);
    case 2:
        return CompareText(InfectionName, item->InfectionName);
    case 3:
        return CompareValues(int(DetectionType), int(item->DetectionType));
    case 4:
        return CompareValues(int(ProcessAction), int(item->ProcessAction));
    case 5:
        // Outgoing (false) sorts before incoming (true) in ascending order.
        return CompareValues(Incoming, item->Incoming);
    case 6:
        return CompareValues(ItemDate, item->ItemDate);
    default:
        return 0;
    }
}

void TovraAV2EmailItem::CustomizeFont(QFont& font, QColor& textColour, const TovraDrawContext& context)
{
    TovraAV2OnDemandItem::CustomizeFont(font, textColour, context);
}

// ---------------------------------------------------------------------------------------------
// Collections

namespace {

// Captions are only marked for translation here; GetColumnCaption translates them when asked. Each
// table's row order must match the column numbers used by the matching item's GetText and
// DoCompare.
const TovraColumnDef kOptionColumns[] = {{QT_TRANSLATE_NOOP("ovraAV2Collections", "Value"), 100, 77}};
const TovraColumnDef kMalwareTypeColumns[] = {{QT_TRANSLATE_NOOP("ovraAV2Collections", "Type"), 300, 229}};
const TovraColumnDef kOnDemandColumns[] = {
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "File"), 45, 206},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Infection"), 20, 746},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Type"), 110, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Result"), 110, 74},
};
const TovraColumnDef kFileColumns[] = {
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "File"), 45, 206},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Infection"), 20, 746},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Type"), 110, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Result"), 110, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Discovered"), 110, 74},
};
const TovraColumnDef kQuarantineColumns[] = {
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "File"), 45, 206},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Infection"), 20, 746},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Type"), 110, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Quarantined"), 110, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Discovered by"), 125, 74},
};
const TovraColumnDef kEmailColumns[] = {
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Sender"), 20, 206},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Subject"), 20, 202},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Infection"), 25, 746},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Type"), 115, 74},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Result"), 20, 202},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Direction"), 16, 202},
    {QT_TRANSLATE_NOOP("ovraAV2Collections", "Discovered"), 115, 74},
};

// The order of entries in each field table must match the case numbers in the matching
// ReadField/WriteField. KeyFieldIndex also counts into these tables.
const TovraFieldDef kFileFields[] = {
    {"FileName", ftWideString, 2048}, {"InfectionName", ftWideString, 256}, {"DetectionType", ftInteger, 4},
    {"DateFound", ftDateTime, 8},     {"ArchiveName", ftWideString, 1024},  {"Accuracy", ftInteger, 4},
    {"Result", ftWideString, 256},    {"ComponentType", ftInteger, 4},
};
const TovraFieldDef kQuarantineFields[] = {
    {"FileName", ftWideString, 2048}, {"InfectionName", ftWideString, 256}, {"DetectionType", ftInteger, 4},
    {"QuarDate", ftDateTime, 8},      {"ComponentType", ftInteger, 4},      {"QuarPath", ftWideString, 2048},
    {"Hash", ftWideString, 2048},
};
const TovraFieldDef kEmailFields[] = {
    {"Sender", ftWideString, 256},   {"Subject", ftWideString, 2048}, {"InfectionName", ftWideString, 256},
    {"DetectionType", ftInteger, 4}, {"DateFound", ftDateTime, 8},    {"Accuracy", ftInteger, 4},
    {"Result", ftWideString, 256},   {"ComponentType", ftInteger, 4}, {"Incoming", ftWideString, 1},
};

// The count is deduced from the array type, so it cannot drift from the table's real length.
template <size_t N> const TovraColumnDef* ColumnTable(const TovraColumnDef (&table)[N], int& count)
{
    count = static_cast<int>(N);
    return table;
}

template <size_t N> const TovraFieldDef* FieldTable(const TovraFieldDef (&table)[N], int& count)
{
    count = static_cast<int>(N);
    return table;
}

// Gives null for any column outside the table, and the callers then fall back to defaults.
const TovraColumnDef* ColumnAt(const TovraColumnDef* table, int count, int column)
{
    return column >= 0 && column < count ? &table[column] : nullptr;
}

QDateTime DateTimeValue(TDateTime value)
{
    return QDateTimeFromDateTime(value);
}

// QDateTime values convert directly, and a QDate converts to the start of that day. Anything else
// is read as a number, so a non-numeric value becomes 0.
TDateTime DateTimeFromVariant(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QDateTime) {
        return DateTimeFromQDateTime(value.toDateTime());
    }
    if (value.metaType().id() == QMetaType::QDate) {
        return DateTimeFromQDateTime(value.toDate().startOfDay());
    }
    return value.toDouble();
}

} // namespace

TovraAV2ColumnTableItems::TovraAV2ColumnTableItems(TItemClass itemClass)
    : TovraExtendedItems(std::move(itemClass))
{
}

// All column queries go through the virtual Columns, so a subclass changes its columns by
// overriding only that one method.
int TovraAV2ColumnTableItems::ColumnCount() const
{
    int count = 0;
    Columns(count);
    return count;
}

QString TovraAV2ColumnTableItems::GetColumnCaption(int column) const
{
    int count = 0;
    const TovraColumnDef* table = Columns(count);
    const TovraColumnDef* def = ColumnAt(table, count, column);
    // Out-of-range columns give an empty caption, options 0, and a width of 100.
    return def ? Tr(def->Caption) : QString();
}

int TovraAV2ColumnTableItems::GetColumnOptions(int column) const
{
    int count = 0;
    const TovraColumnDef* table = Columns(count);
    const TovraColumnDef* def = ColumnAt(table, count, column);
    return def ? def->Options : 0;
}

int TovraAV2ColumnTableItems::GetColumnWidth(int column) const
{
    int count = 0;
    const TovraColumnDef* table = Columns(count);
    const TovraColumnDef* def = ColumnAt(table, count, column);
    return def ? def->Width : 100;
}

TovraAV2OptionListBaseItems::TovraAV2OptionListBaseItems()
    : TovraAV2OptionListBaseItems(ItemClassOf<TovraAV2OptionListBaseItem>())
{
}

TovraAV2OptionListBaseItems::TovraAV2OptionListBaseItems(TItemClass itemClass)
    : TovraAV2ColumnTableItems(std::move(itemClass))
{
    // Option lists are shown without images.
    Images = nullptr;
}

TovraAV2OptionListBaseItem* TovraAV2OptionListBaseItems::Add()
{
    // The cast assumes every item in this collection is of this item type or derived from it.
    return static_cast<TovraAV2OptionListBaseItem*>(TovraItemsFound::Add());
}

TovraAV2OptionListBaseItem* TovraAV2OptionListBaseItems::Insert(int index)
{
    return static_cast<TovraAV2OptionListBaseItem*>(TovraItemsFound::Insert(index));
}

TovraAV2OptionListBaseItem* TovraAV2OptionListBaseItems::Item(int index) const
{
    return static_cast<TovraAV2OptionListBaseItem*>(TovraItemsFound::Item(index));
}

const TovraColumnDef* TovraAV2OptionListBaseItems::Columns(int& count) const
{
    return ColumnTable(kOptionColumns, count);
}

// Option lists show no header and allow multi-select, with checks turned off by default.
TovraViewOptions TovraAV2OptionListBaseItems::ViewOptions() const
{
    TovraViewOptions options = TovraExtendedItems::ViewOptions();
    options.FullRowSelection = true;
    options.AutoSizeColumns = true;
    options.MultiSelect = true;
    options.HeaderVisible = false;
    options.CheckSupport = false;
    return options;
}

// Option lists load and save nothing themselves.
void TovraAV2OptionListBaseItems::LoadFromFile(const QString&) {}

void TovraAV2OptionListBaseItems::SaveToFile(const QString&) {}

TovraAV2SearchForMalwareListItems::TovraAV2SearchForMalwareListItems()
    : TovraAV2OptionListBaseItems(ItemClassOf<TovraAV2SearchForMalwareListItem>())
{
}

TovraAV2SearchForMalwareListItem* TovraAV2SearchForMalwareListItems::Add()
{
    return static_cast<TovraAV2SearchForMalwareListItem*>(TovraItemsFound::Add());
}

TovraAV2SearchForMalwareListItem* TovraAV2SearchForMalwareListItems::Insert(int index)
{
    return static_cast<TovraAV2SearchForMalwareListItem*>(TovraItemsFound::Insert(index));
}

TovraAV2SearchForMalwareListItem* TovraAV2SearchForMalwareListItems::Item(int index) const
{
    return static_cast<TovraAV2SearchForMalwareListItem*>(TovraItemsFound::Item(index));
}

const TovraColumnDef* TovraAV2SearchForMalwareListItems::Columns(int& count) const
{
    return ColumnTable(kMalwareTypeColumns, count);
}

TovraViewOptions TovraAV2SearchForMalwareListItems::ViewOptions() const
{
    // The one option list whose rows are checked (which types a scan looks for).
    TovraViewOptions options = TovraAV2OptionListBaseItems::ViewOptions();
    options.CheckSupport = true;
    return options;
}

TovraAV2BaseItems::TovraAV2BaseItems(TItemClass itemClass) : TovraAV2ColumnTableItems(std::move(itemClass)) {}

TovraAV2BaseItem* TovraAV2BaseItems::Add()
{
    return static_cast<TovraAV2BaseItem*>(TovraItemsFound::Add());
}

TovraAV2BaseItem* TovraAV2BaseItems::Insert(int index)
{
    return static_cast<TovraAV2BaseItem*>(TovraItemsFound::Insert(index));
}

TovraAV2BaseItem* TovraAV2BaseItems::Item(int index) const
{
    return static_cast<TovraAV2BaseItem*>(TovraItemsFound::Item(index));
}

const TovraColumnDef* TovraAV2BaseItems::Columns(int& count) const
{
    return ColumnTable(kOnDemandColumns, count);
}

const TovraFieldDef* TovraAV2BaseItems::Fields(int& count) const
{
    return FieldTable(kFileFields, count);
}

// False lets the infection link of a selected row use the highlight colour. The file and email
// lists return true and so never use it.
bool TovraAV2BaseItems::HideSelection() const
{
    return false;
}

TovraViewOptions TovraAV2BaseItems::ViewOptions() const
{
    TovraViewOptions options = TovraExtendedItems::ViewOptions();
    options.AutoSpanColumns = true;
    options.FullRowSelection = true;
    options.HeaderVisible = true;
    options.HotTrack = false;
    options.ShowRoot = false;
    options.CheckSupport = false;
    return options;
}

void TovraAV2BaseItems::LoadFromFile(const QString&) {}

void TovraAV2BaseItems::SaveToFile(const QString&) {}

QString TovraAV2BaseItems::TableName() const
{
    return QStringLiteral("FilesDetected");
}

int TovraAV2BaseItems::FieldCount() const
{
    int count = 0;
    Fields(count);
    return count;
}

// Every field accessor calls this first, so a bad index throws ECollectionError instead of reading
// past the table.
void TovraAV2BaseItems::CheckFieldIndex(int index) const
{
    if (index < 0 || index >= FieldCount()) {
        throw ECollectionError(QStringLiteral("Collection field index out of bounds (%1)").arg(index));
    }
}

QString TovraAV2BaseItems::FieldName(int index) const
{
    CheckFieldIndex(index);
    int count = 0;
    return QString::fromLatin1(Fields(count)[index].Name);
}

TFieldType TovraAV2BaseItems::FieldType(int index) const
{
    CheckFieldIndex(index);
    int count = 0;
    return Fields(count)[index].Type;
}

int TovraAV2BaseItems::FieldSize(int index) const
{
    CheckFieldIndex(index);
    int count = 0;
    return Fields(count)[index].Size;
}

// Throws when the field index is invalid, when the list is empty, or when the cursor is at -1
// before any record.
TovraAV2BaseItem& TovraAV2BaseItems::CurrentRecord(int fieldIndex) const
{
    CheckFieldIndex(fieldIndex);
    if (fRecNo < 0 || fRecNo >= Count()) {
        throw ECollectionError(
            QStringLiteral("Collection current item index out of bounds (%1)").arg(fRecNo));
    }
    return *Item(fRecNo);
}

QVariant TovraAV2BaseItems::GetFieldValue(int index) const
{
    return ReadField(CurrentRecord(index), index);
}

void TovraAV2BaseItems::SetFieldValue(int index, const QVariant& value)
{
    WriteField(CurrentRecord(index), index, value);
}

QVariant TovraAV2BaseItems::ReadField(const TovraAV2BaseItem&, int) const
{
    return QVariant();
}

void TovraAV2BaseItems::WriteField(TovraAV2BaseItem&, int, const QVariant&) {}

// Index into kFileFields, which is DateFound.
int TovraAV2BaseItems::KeyFieldIndex() const
{
    return 3;
}

int TovraAV2BaseItems::RecordCount() const
{
    return Count();
}

int TovraAV2BaseItems::RecNo() const
{
    return fRecNo;
}

// A target past the last record sets the end flag while the cursor stays on the last record. With
// 3 records, n = 3 or n = 5 gives Eof true and RecNo 2. With an empty list the cursor becomes -1.
void TovraAV2BaseItems::GoToRecord(int n)
{
    fEof = n >= RecordCount();
    fRecNo = std::clamp(n, -1, RecordCount() - 1);
}

bool TovraAV2BaseItems::Eof() const
{
    // An empty list is always at the end, whatever the flag says.
    return Count() == 0 || fEof;
}

bool TovraAV2BaseItems::IsEmpty() const
{
    return RecordCount() == 0;
}

void TovraAV2BaseItems::ClearRecords()
{
    Clear();
}

// Moves the cursor onto the new item, so the SetFieldValue calls that follow fill it in.
void TovraAV2BaseItems::Append()
{
    Add();
    GoToRecord(Count() - 1);
}

void TovraAV2BaseItems::First()
{
    GoToRecord(0);
}

// Stepping past the last record sets Eof and leaves the cursor on that last record.
void TovraAV2BaseItems::Next()
{
    GoToRecord(fRecNo + 1);
}

TovraAV2OnDemandItems::TovraAV2OnDemandItems() : TovraAV2OnDemandItems(ItemClassOf<TovraAV2OnDemandItem>()) {}

TovraAV2OnDemandItems::TovraAV2OnDemandItems(TItemClass itemClass) : TovraAV2BaseItems(std::move(itemClass))
{
}

TovraAV2OnDemandItem* TovraAV2OnDemandItems::Add()
{
    return static_cast<TovraAV2OnDemandItem*>(TovraItemsFound::Add());
}

TovraAV2OnDemandItem* TovraAV2OnDemandItems::Insert(int index)
{
    return static_cast<TovraAV2OnDemandItem*>(TovraItemsFound::Insert(index));
}

TovraAV2OnDemandItem* TovraAV2OnDemandItems::Item(int index) const
{
    return static_cast<TovraAV2OnDemandItem*>(TovraItemsFound::Item(index));
}

const TovraColumnDef* TovraAV2OnDemandItems::Columns(int& count) const
{
    return ColumnTable(kOnDemandColumns, count);
}

const TovraFieldDef* TovraAV2OnDemandItems::Fields(int& count) const
{
    return FieldTable(kFileFields, count);
}

// Case numbers follow kFileFields.
QVariant TovraAV2OnDemandItems::ReadField(const TovraAV2BaseItem& base, int index) const
{
    const auto& item = static_cast<const TovraAV2OnDemandItem&>(base);
    switch (index) {
    case 0:
        return item.FileName();
    case 1:
        return item.InfectionName;
    case 2:
        return int(item.DetectionType);
    case 3:
        return DateTimeValue(item.ItemDate);
    case 4:
        return item.ArchiveName;
    case 5:
        return item.Accuracy;
    case 6:
        // Declared as text in the stored table; the number travels as its text.
        return QString::number(int(item.ProcessAction));
    case 7:
        return int(item.ComponentType);
    default:
        return QVariant();
    }
}

void TovraAV2OnDemandItems::WriteField(TovraAV2BaseItem& base, int index, const QVariant& value)
{
    auto& item = static_cast<TovraAV2OnDemandItem&>(base);
    switch (index) {
    case 0:
        item.SetFileName(value.toString());
        break;
    case 1:
        item.InfectionName = value.toString();
        break;
    case 2:
        item.DetectionType = static_cast<TovraAV2MalwareType>(value.toInt());
        break;
    case 3:
        item.ItemDate = DateTimeFromVariant(value);
        break;
    case 4:
        item.ArchiveName = value.toString();
        break;
    case 5:
        item.Accuracy = value.toInt();
        break;
    case 6:
        // Surrounding spaces are trimmed before parsing. Non-numeric text parses to 0.
        item.ProcessAction = static_cast<TPriorityActionType>(value.toString().trimmed().toInt());
        break;
    case 7:
        item.ComponentType = static_cast<TovraAVComponentType>(value.toInt());
        break;
    default:
        break;
    }
}

TovraAV2FileItems::TovraAV2FileItems() : TovraAV2OnDemandItems(ItemClassOf<TovraAV2FileItem>()) {}

TovraAV2FileItem* TovraAV2FileItems::Add()
{
    return static_cast<TovraAV2FileItem*>(TovraItemsFound::Add());
}

TovraAV2FileItem* TovraAV2FileItems::Insert(int index)
{
    return static_cast<TovraAV2FileItem*>(TovraItemsFound::Insert(index));
}

TovraAV2FileItem* TovraAV2FileItems::Item(int index) const
{
    return static_cast<TovraAV2FileItem*>(TovraItemsFound::Item(index));
}

// Selected rows in this list keep the normal text colour for the infection link.
bool TovraAV2FileItems::HideSelection() const
{
    return true;
}

const TovraColumnDef* TovraAV2FileItems::Columns(int& count) const
{
    return ColumnTable(kFileColumns, count);
}

TovraAV2QuarantineItems::TovraAV2QuarantineItems() : TovraAV2BaseItems(ItemClassOf<TovraAV2QuarantineItem>())
{
}

TovraAV2QuarantineItem* TovraAV2QuarantineItems::Add()
{
    return static_cast<TovraAV2QuarantineItem*>(TovraItemsFound::Add());
}

TovraAV2QuarantineItem* TovraAV2QuarantineItems::Insert(int index)
{
    return static_cast<TovraAV2QuarantineItem*>(TovraItemsFound::Insert(index));
}

TovraAV2QuarantineItem* TovraAV2QuarantineItems::Item(int index) const
{
    return static_cast<TovraAV2QuarantineItem*>(TovraItemsFound::Item(index));
}

QString TovraAV2QuarantineItems::TableName() const
{
    return QStringLiteral("Quarantined");
}

// Index into kQuarantineFields, which is Hash, so quarantine records are keyed by the computed
// MD5.
int TovraAV2QuarantineItems::KeyFieldIndex() const
{
    return 6;
}

TovraViewOptions TovraAV2QuarantineItems::ViewOptions() const
{
    TovraViewOptions options = TovraAV2BaseItems::ViewOptions();
    // Quarantine rows are checkable; each item starts unchecked, as its constructor sets.
    options.CheckSupport = true;
    return options;
}

const TovraColumnDef* TovraAV2QuarantineItems::Columns(int& count) const
{
    return ColumnTable(kQuarantineColumns, count);
}

const TovraFieldDef* TovraAV2QuarantineItems::Fields(int& count) const
{
    return FieldTable(kQuarantineFields, count);
}

QVariant TovraAV2QuarantineItems::ReadField(const TovraAV2BaseItem& base, int index) const
{
    const auto& item = static_cast<const TovraAV2QuarantineItem&>(base);
    switch (index) {
    case 0:
        return item.FileName();
    case 1:
        return item.InfectionName;
    case 2:
        return int(item.DetectionType);
    case 3:
        return DateTimeValue(item.ItemDate);
    case 4:
        return int(item.ComponentType);
    case 5:
        return item.QuarPath;
    case 6:
        // Computed from the file name, date and infection name each time it is read, not stored.
        return item.Hash();
    default:
        return QVariant();
    }
}

void TovraAV2QuarantineItems::WriteField(TovraAV2BaseItem& base, int index, const QVariant& value)
{
    auto& item = static_cast<TovraAV2QuarantineItem&>(base);
    switch (index) {
    case 0:
        item.SetFileName(value.toString());
        break;
    case 1:
        item.InfectionName = value.toString();
        break;
    case 2:
        item.DetectionType = static_cast<TovraAV2MalwareType>(value.toInt());
        break;
    case 3:
        item.ItemDate = DateTimeFromVariant(value);
        break;
    case 4:
        item.ComponentType = static_cast<TovraAVComponentType>(value.toInt());
        break;
    case 5:
        item.QuarPath = value.toString();
        break;
    default:
        // The hash is derived from the other fields.
        break;
    }
}

TovraAV2EmailItems::TovraAV2EmailItems() : TovraAV2OnDemandItems(ItemClassOf<TovraAV2EmailItem>()) {}

TovraAV2EmailItem* TovraAV2EmailItems::Add()
{
    return static_cast<TovraAV2EmailItem*>(TovraItemsFound::Add());
}

TovraAV2EmailItem* TovraAV2EmailItems::Insert(int index)
{
    return static_cast<TovraAV2EmailItem*>(TovraItemsFound::Insert(index));
}

TovraAV2EmailItem* TovraAV2EmailItems::Item(int index) const
{
    return static_cast<TovraAV2EmailItem*>(TovraItemsFound::Item(index));
}

QString TovraAV2EmailItems::TableName() const
{
    return QStringLiteral("EmailsDetected");
}

// Index into kEmailFields, which is DateFound.
int TovraAV2EmailItems::KeyFieldIndex() const
{
    return 4;
}

bool TovraAV2EmailItems::HideSelection() const
{
    return true;
}

const TovraColumnDef* TovraAV2EmailItems::Columns(int& count) const
{
    return ColumnTable(kEmailColumns, count);
}

const TovraFieldDef* TovraAV2EmailItems::Fields(int& count) const
{
    return FieldTable(kEmailFields, count);
}

QVariant TovraAV2EmailItems::ReadField(const TovraAV2BaseItem& base, int index) const
{
    const auto& item = static_cast<const TovraAV2EmailItem&>(base);
    switch (index) {
    case 0:
        return item.FileName();
    case 1:
        return item.Subject;
    case 2:
        return item.InfectionName;
    case 3:
        return int(item.DetectionType);
    case 4:
        return DateTimeValue(item.ItemDate);
    case 5:
        return item.Accuracy;
    case 6:
        return QString::number(int(item.ProcessAction));
    case 7:
        return int(item.ComponentType);
    case 8:
        // Stored as one character, matching the field size of 1.
        return item.Incoming ? QStringLiteral("T") : QStringLiteral("F");
    default:
        return QVariant();
    }
}

void TovraAV2EmailItems::WriteField(TovraAV2BaseItem& base, int index, const QVariant& value)
{
    auto& item = static_cast<TovraAV2EmailItem&>(base);
    switch (index) {
    case 0:
        item.SetFileName(value.toString());
        break;
    case 1:
        item.Subject = value.toString();
        break;
    case 2:
        item.InfectionName = value.toString();
        break;
    case 3:
        item.DetectionType = static_cast<TovraAV2MalwareType>(value.toInt());
        break;
    case 4:
        item.ItemDate = DateTimeFromVariant(value);
        break;
    case 5:
        item.Accuracy = value.toInt();
        break;
    case 6:
        item.ProcessAction = static_cast<TPriorityActionType>(value.toString().trimmed().toInt());
        break;
    case 7:
        item.ComponentType = static_cast<TovraAVComponentType>(value.toInt());
        break;
    case 8:
        // Only an exact "T" means incoming; "t", an empty value or anything else reads as
        // outgoing.
        item.Incoming = value.toString() == QLatin1String("T");
        break;
    default:
        break;
    }
}
