#pragma once

// Item collections of the anti-virus layer
// ========================================
//
//   TNonRefInterfacedCollection ── owns ──> TNonRefInterfacedCollectionItem (ID never reused)
//            │                                         │
//     TovraItemsFound  ── owns ── Grouping      (one record per item, sorted by group ID)
//            │         └─ owns ── GroupingStat  (one record per group, sorted by group ID)
//            │                                  TovraItemFound: state flags + virtual-check marks
//     TovraExtendedItems (ovraExtendedCollections.h): flat view, level 0 = the items
//
// A list control addresses rows as (Level, IndexParent, Index): level 0 is a group (its visual
// index = position of its record in GroupingStat), level 1 the Index-th item of group IndexParent,
// found by binary search and an offset into the group's run of Grouping; a one-entry cache serves the
// repeated questions a control asks about one row. Counters (checked, selected, visible, virtual
// check) are kept exact by the item setters and the add/delete notifications.
//
// Everything runs on the GUI thread. Events are optional callbacks; an item fires nothing while it
// is being constructed or when it has no collection. BeginUpdate/EndUpdate suspends the cache and
// makes the presentation queries (text, image, height, drawing) answer neutral values.

#include "avdata/ovraSortedArrays.h"
#include "foundation/ovraInterfaces.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

class QPainter;
class TNonRefInterfacedCollection;
class TovraItemFound;
class TovraItemsFound;

// Raised when an operation that a class must override is called on a class that does not.
class EAbstractError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

// A collection item that answers interface queries (Supports<I>) and is freed only by its collection.
class TNonRefInterfacedCollectionItem : public virtual IInterface
{
public:
    ~TNonRefInterfacedCollectionItem() override;
    TNonRefInterfacedCollectionItem(const TNonRefInterfacedCollectionItem&) = delete;
    TNonRefInterfacedCollectionItem& operator=(const TNonRefInterfacedCollectionItem&) = delete;

    TNonRefInterfacedCollection* Collection() const { return fCollection; }
    // Unique within the collection and never reused while it lives; -1 before the item is added.
    int ID() const { return fID; }
    // Position in the collection; -1 when not in one.
    int Index() const;
    // Copies what both items have in common; the base knows nothing to copy and raises.
    virtual void Assign(const TNonRefInterfacedCollectionItem& source);
    // Runs once the most derived constructor has finished, before the collection lists the item.
    virtual void AfterConstruction() {}

protected:
    // The item learns its collection while it is being constructed, before the collection lists it.
    explicit TNonRefInterfacedCollectionItem(TNonRefInterfacedCollection* collection);

private:
    friend class TNonRefInterfacedCollection;
    TNonRefInterfacedCollection* fCollection = nullptr;
    int fID = -1;
};

using TItemClass =
    std::function<std::unique_ptr<TNonRefInterfacedCollectionItem>(TNonRefInterfacedCollection* collection)>;

// The factory of an item class, for a collection's constructor.
template <class TItem> TItemClass ItemClassOf()
{
    return [](TNonRefInterfacedCollection* collection) {
        return std::unique_ptr<TNonRefInterfacedCollectionItem>(new TItem(collection));
    };
}

enum TCollectionNotification
{
    cnAdded,
    cnDeleting
};

// An ordered collection that owns its items and tells subclasses about every add and delete.
class TNonRefInterfacedCollection : public virtual IInterface
{
public:
    explicit TNonRefInterfacedCollection(TItemClass itemClass);
    ~TNonRefInterfacedCollection() override;
    TNonRefInterfacedCollection(const TNonRefInterfacedCollection&) = delete;
    TNonRefInterfacedCollection& operator=(const TNonRefInterfacedCollection&) = delete;

    int Count() const { return static_cast<int>(fItems.size()); }
    TNonRefInterfacedCollectionItem* GetItem(int index) const;
    TNonRefInterfacedCollectionItem* FindItemID(int id) const;
    int IndexOf(const TNonRefInterfacedCollectionItem* item) const;

    void BeginUpdate() { ++fUpdateCount; }
    void EndUpdate();
    int UpdateCount() const { return fUpdateCount; }

protected:
    TNonRefInterfacedCollectionItem* AddItem();
    TNonRefInterfacedCollectionItem* InsertItem(int index);
    void DeleteItem(int index);
    // Frees every item without per-item notifications.
    void ClearItems();
    // Reorders the items by a strict weak ordering, keeping equal ones in their order.
    void SortItems(
        const std::function<bool(TNonRefInterfacedCollectionItem*, TNonRefInterfacedCollectionItem*)>& less);
    virtual void Notify(TNonRefInterfacedCollectionItem* item, TCollectionNotification action);

private:
    TItemClass fItemClass;
    std::vector<TNonRefInterfacedCollectionItem*> fItems;
    std::unordered_map<int, TNonRefInterfacedCollectionItem*> fByID;
    int fNextID = 0;
    int fUpdateCount = 0;
};

enum TovraGlobalCheck
{
    chk_All = 0,
    chk_None = 1,
    chk_ResetPendingAll = 2,
    chk_ResetPendingNone = 3
};

// Events. Each is fired only when assigned. GroupAsIndex is the group's visual index for a group row
// (item nullptr) and -1 for an item.
using TovraItemChangeNotify = std::function<void(TovraItemFound* item)>;
using TovraItemChangeNotifyEx = std::function<void(TovraItemFound* item, int groupAsIndex)>;
using TovraItemClickedNotify = std::function<void(TovraItemFound* item, int hitColumn, int level, int index)>;
using TovraGroupRemoveNotify = std::function<void(int index)>;
using TovraCollectionItemsProc = std::function<void(TovraItemsFound* collection)>;
using TovraCollectionItemProc = std::function<void(TovraItemFound* item, bool& cancelled)>;
using TovraBeginProgress = std::function<void(TovraItemsFound* collection, int maxProgress)>;
using TovraItemSelectedChangeDetails =
    std::function<void(TovraItemFound* item, bool selected, int groupAsIndex)>;
using TovraItemDisabledChangeDetails =
    std::function<void(TovraItemFound* item, bool disabled, int groupAsIndex)>;
using TovraItemVisibleChangeDetails =
    std::function<void(TovraItemFound* item, bool visible, int groupAsIndex)>;
using TovraItemHeightChangeDetails = std::function<void(TovraItemFound* item, int height, int groupAsIndex)>;
// The second argument is the CheckVisible flag of the item or group row, not its check state.
using TovraItemChangeCheckDetails =
    std::function<void(TovraItemFound* item, bool checkVisible, int groupAsIndex)>;
using TovraItemCanRemove = std::function<bool(TovraItemFound* curItem)>;
// An action that items can report by number; it runs with the item it was reported for.
using TovraItemAction = std::function<void(TovraItemFound* item, int column)>;

// Where a cell is painted and how the row looks.
struct TovraDrawContext
{
    QRect CellRect;
    int Column = 0;
    bool Selected = false;
    bool Focused = false;
};

// The rectangle an item answers for an action it does not have.
inline QRect NoActionRect()
{
    return QRect(QPoint(9999, 9999), QPoint(9999, 9999));
}

// Font style bits for OutputText.
enum TovraFontStyle
{
    fsBold = 1,
    fsItalic = 2,
    fsUnderline = 4,
    fsStrikeOut = 8
};

struct TovraOutputTextParams
{
    QString Text;
    QColor Colour;
    QString FontName;
    int FontSize = 8;
    int AddStyles = 0;    // TovraFontStyle bits
    int RemoveStyles = 0; // TovraFontStyle bits
    bool WordBreak = false;
    int OffsetLeft = 0;
    int HeightAdvancePx = 0;
    int CellRight = 0;
    bool IsLink = false;
    // The row is drawn selected and focused: a link keeps the row's colour then.
    bool SelectedAndFocused = false;
    int OneTabStop = 0;
};

struct TovraOutputTextResult
{
    int Width = 0;
    int Height = 0;
    QRect LinkRect; // relative to OffsetLeft and the vertical offset; null when no link was drawn
};

// A widget shown inside a cell and owned by its item (a check box mirroring the item's check state).
// Implemented outside this library so that the collections need no widget toolkit.
class IovraItemControl : public virtual IInterface
{
public:
    virtual bool ControlChecked() const = 0;
    virtual void SetControlChecked(bool value) = 0;
    // Fired for every accepted user toggle.
    virtual void SetOnContentChange(std::function<void()> handler) = 0;
    // Fired when the control is about to be destroyed by someone else (its parent window).
    virtual void SetOnBeforeDestruction(std::function<void()> handler) = 0;
    virtual QObject* ControlParent() const = 0;
    virtual void SetControlParent(QObject* parent) = 0;
    virtual void SetControlVisible(bool visible) = 0;
    virtual bool ControlVisible() const = 0;
    virtual void SetControlGeometry(const QRect& rect) = 0;
    virtual void MoveControl(const QPoint& topLeft) = 0;
    virtual QRect ControlGeometry() const = 0;
    virtual void InvalidateControl() = 0;
};

class IovraItemControlFactory : public virtual IInterface
{
public:
    // A new control, owned by the caller; delayForClick asks for the variant that ignores quick repeats.
    virtual IovraItemControl* CreateItemControl(bool delayForClick) = 0;
};

class TovraItemFound : public TNonRefInterfacedCollectionItem
{
public:
    explicit TovraItemFound(TNonRefInterfacedCollection* collection);
    ~TovraItemFound() override;

    // The owning collection when it is a TovraItemsFound.
    TovraItemsFound* Items() const;

    bool Focused() const { return fFocused; }
    void SetFocused(bool value) { fFocused = value; }
    bool UserAlteredCheckedState() const { return fUserAlteredCheckedState; }
    bool UserAlteredVisibleState() const { return fUserAlteredVisibleState; }
    bool Creating() const { return fCreating; }
    bool Destroying() const { return fDestroying; }
    qint32 GroupID() const { return fGroupID; }
    int ImageIndex() const { return fImageIndex; }
    void SetImageIndexValue(int value) { fImageIndex = value; }
    int VisualIndex() const { return fVisualIndex; }
    void SetVisualIndex(int value) { fVisualIndex = value; }

    // The embedded-control hooks; the base item has no control.
    virtual QVariant ExternalObjectProp() const;
    virtual void SetExternalObjectProp(const QVariant& value);
    virtual void SetParentForControl(QObject* parent);
    virtual QObject* ParentForControl() const;
    // Whether the embedded control is given the whole cell rather than only placed at its corner.
    virtual bool ControlFillsCell() const;

    virtual QString GetText(int column) const;
    // kind 0 = normal image, 1 = state image.
    virtual int GetImageIndex(int kind, int column) const;
    // Only kinds 0 and 1 store anything.
    virtual void SetImageIndex(int kind, int column, int value);
    virtual QString GetHint(int column) const;
    virtual int GetHeight() const;
    virtual void SetHeight(int value);
    virtual int VerticalAlignment() const;
    virtual QString XML() const;

    virtual bool GetChecked() const;
    virtual void SetChecked(bool value);
    virtual bool GetCheckVisible() const;
    virtual void SetCheckVisible(bool value);
    virtual bool GetSelected() const;
    virtual void SetSelected(bool value);
    virtual bool GetDisabled() const;
    virtual void SetDisabled(bool value);
    virtual bool GetVisible() const;
    virtual void SetVisible(bool value);
    virtual void SetGroupID(qint32 value);

    // Drawing hooks, all optional. DrawItem answers true when it painted the cell itself.
    virtual void BeforeDrawItem(QPainter& canvas, const TovraDrawContext& context);
    virtual bool DrawItem(QPainter& canvas, const TovraDrawContext& context);
    virtual void CustomizeFont(QFont& font, QColor& textColour, const TovraDrawContext& context);
    virtual int GetItemHeightEx(int column) const;
    virtual void UpdateSize(const QRect& itemRect);
    virtual void RepaintControl();
    virtual void HideControl();
    virtual void ResetParentForControl();
    // Negative, zero or positive as this item sorts before, with or after other by the column.
    virtual int DoCompare(const TovraItemFound& other, int column) const;

    virtual void DoItemChanged();
    virtual void DoItemChangedVisual();
    virtual void DoItemSelectedVisual();
    virtual void DoItemDisabledVisual();
    virtual void DoItemHeightVisual();
    virtual void DoItemCheckVisibleVisual();
    virtual void DoItemVisibleChanged();
    virtual void DoItemClicked(int hitColumn, int level, int index);
    virtual QRect WithinAction(int actionNo, int column) const;
    virtual QString WithinActionHint(int actionNo, int column) const;
    virtual int DefinedActionsCount() const;

    void SetDisabledEx(bool value) { fDisabled = value; }
    // Under a pending global check state, forgets that the user departed from the default (uncounted).
    void ResetUserAltered();
    // Forgets the departure and takes it off the collection's count.
    void ResetUserAlteredEx();
    // Whether the item counts as checked under the collection's global default (updates the marks).
    bool GetCheckedVirtual();
    void Assign(const TNonRefInterfacedCollectionItem& source) override;

protected:
    // Whether notifications may go out: not while constructing, and only inside a collection.
    bool CanNotify() const;
    void AfterConstruction() override;

private:
    friend class TovraItemsFound;
    void CheckedBookkeeping(bool value);

    bool fFocused = false;
    bool fChecked = true;
    bool fCheckVisible = true;
    bool fUserAlteredCheckedState = false;
    bool fUserAlteredVisibleState = false;
    bool fDisabled = false;
    bool fSelected = false;
    bool fVisible = true;
    bool fCreating = true;
    bool fDestroying = false;
    qint32 fGroupID = 0;
    int fImageIndex = -1;
    int fStateImageIndex = -1;
    int fVisualIndex = -1;
    int fHeight = 22;
};

// A view position: level 0 group (or item in a flat list), level 1 item of group IndexParent.
struct TovraVisualPos
{
    int Level = 0;
    int IndexParent = -1;
    int Index = -1;
};

enum TovraRemoveCondition
{
    rcSelected,
    rcChecked,
    rcAll,
    rcNotSelected
};

// Options a list control reads once when it binds to a collection.
struct TovraViewOptions
{
    bool AutoScroll = true;
    bool AutoSpanColumns = false;
    bool AutoSizeColumns = true;
    bool AutoTristateTracking = false;
    bool CheckSupport = false;
    bool Editable = false;
    bool ExtendedFocus = false;
    QColor SelectionColour = QColor(Qt::darkBlue);
    QColor SelectionUnfocusedColour = QColor(Qt::lightGray);
    bool FullRowSelection = false;
    bool GridExtensions = false;
    bool HeaderVisible = false;
    int HeaderHeight = 17;
    bool HideFocusRect = false;
    bool HotTrack = false;
    bool LevelSelectConstraint = false;
    bool SiblingSelectConstraint = false;
    bool MultiSelect = false;
    bool ReportMode = false;
    QColor SelectionRectangleColour = QColor(Qt::darkBlue);
    QColor SelectionRectangleBorderColour = QColor(Qt::blue);
    bool ShowRoot = false;
    bool ShowStaticText = false;
    bool ShowTreeLines = false;
    bool VariableNodeHeight = false;
    bool AutoSelectChildren = true;
    bool DoNotDrawSelection1 = false;
    bool DoNotHaveCheckbox0 = false;
    bool MultiCheck = true;
    bool DisableUncheckedChildren = false;
};

class TovraItemsFound : public TNonRefInterfacedCollection
{
public:
    static constexpr int kGroupTableCapacity = 5000;

    explicit TovraItemsFound(TItemClass itemClass);
    ~TovraItemsFound() override;

    // Takes GlobalCheck and the group counter from the overridable defaults. Virtual calls do not
    // reach a subclass from a base constructor, so every collection class that overrides one of those
    // defaults calls this again at the end of its constructor.
    void InitDefaults();

    TovraItemFound* Add();
    TovraItemFound* Insert(int index);
    void Delete(int index);
    void Clear();
    void DeleteGroup(qint32 groupID);
    TovraItemFound* Item(int index) const;

    // Increments the group counter and returns the new value.
    qint32 NextGroupID();
    qint32 CurrentGroupID() const { return fNextGroupID; }
    void SetCurrentGroupID(qint32 value) { fNextGroupID = value; }

    bool Cancelled() const { return fCancelled; }
    void SetCancelled(bool value) { fCancelled = value; }
    bool UpdateGIDAllowed() const { return fUpdateGIDAllowed; }
    void SetUpdateGIDAllowed(bool value) { fUpdateGIDAllowed = value; }
    const TGroupsHashTable& Grouping() const { return *fGrouping; }
    const TGroupsHashTable& GroupingStat() const { return *fGroupingStat; }
    int RemovedCount() const { return fRemovedCount; }
    int CheckedCount() const { return fCheckedCount; }
    int CheckedGroupsCount() const { return fCheckedGroupsCount; }
    int SelectedCount() const { return fSelectedCount; }
    quint32 VisibleCount() const { return fVisibleCount; }
    quint32 VisibleCountSkipped() const { return fVisibleCountSkipped; }
    // Items counting as checked under the global default.
    quint32 GetCheckedVirtualCount() const;
    TovraGlobalCheck GlobalCheck() const { return fGlobalCheck; }
    virtual void SetGlobalCheck(TovraGlobalCheck value);
    bool DrawingAsUnfocused() const { return fDrawingAsUnfocused; }
    void SetDrawingAsUnfocused(bool value) { fDrawingAsUnfocused = value; }

    // Borrowed presentation objects of the list control.
    QObject* Images = nullptr;
    QObject* StateImages = nullptr;
    QObject* PopupMenu = nullptr;
    QObject* GroupMenu = nullptr;

    virtual TovraItemAction GetAction(int actionNo) const;
    virtual void SetAction(int actionNo, TovraItemAction action);

    // The Index-th item of a group (cached), or nullptr.
    virtual TovraItemFound* GetGroupItem(qint32 groupID, int index);

    // Node state for a list control, addressed by (level, indexParent, index).
    virtual bool GetNodeSelected(int level, int indexParent, int index);
    virtual void SetNodeSelected(int level, int indexParent, int index, bool value);
    virtual bool GetNodeChecked(int level, int indexParent, int index);
    virtual void SetNodeChecked(int level, int indexParent, int index, bool value);
    virtual bool GetNodeMark(int level, int indexParent, int index);
    virtual void SetNodeMark(int level, int indexParent, int index, bool value);
    virtual bool GetNodeCheckVisible(int level, int indexParent, int index);
    virtual void SetNodeCheckVisible(int level, int indexParent, int index, bool value);
    virtual bool GetNodeDisabled(int level, int indexParent, int index);
    virtual void SetNodeDisabled(int level, int indexParent, int index, bool value);
    virtual bool GetNodeVisible(int level, int indexParent, int index);
    virtual void SetNodeVisible(int level, int indexParent, int index, bool value);
    virtual bool GetNodeFocused(int level, int indexParent, int index);
    virtual void SetNodeFocused(int level, int indexParent, int index, bool value);
    virtual bool GetNodeExpanded(int level, int indexParent, int index);
    virtual void SetNodeExpanded(int level, int indexParent, int index, bool value);
    virtual bool GetNodeSorted(int level, int indexParent, int index);
    virtual void SetNodeSorted(int level, int indexParent, int index, bool value);
    virtual quint16 GetNodeColumnHeightAdj(int level, int indexParent, int index, int slot);
    virtual void SetNodeColumnHeightAdj(int level, int indexParent, int index, int slot, quint16 value);
    // Presentation queries; neutral answers inside BeginUpdate/EndUpdate.
    virtual QString GetNodeText(int level, int indexParent, int index, int column);
    virtual QString GetNodeHint(int level, int indexParent, int index, int column);
    virtual int GetNodeImageIndex(int level, int indexParent, int index, int kind, int column);
    virtual int GetNodeHeight(int level, int indexParent, int index);
    virtual int GetNodeVerticalAlignment(int level, int indexParent, int index);
    virtual void BeforeDrawItem(int level, int indexParent, int index, QPainter& canvas,
                                const TovraDrawContext& context);
    virtual bool DrawItem(int level, int indexParent, int index, QPainter& canvas,
                          const TovraDrawContext& context);
    virtual void CustomizeFont(int level, int indexParent, int index, QFont& font, QColor& textColour,
                               const TovraDrawContext& context);
    virtual int GetItemHeightEx(int level, int indexParent, int index, int column);
    virtual void UpdateSize(int level, int indexParent, int index, const QRect& itemRect);
    virtual void RepaintControl(int level, int indexParent, int index);
    virtual void HideControl(int level, int indexParent, int index);
    virtual void ResetParentForControl(int level, int indexParent, int index);
    virtual void ResetUserAltered(int level, int indexParent, int index);

    virtual int GroupCount() const;
    virtual int ColumnAutoSize() const;
    virtual QString GetGroupCaption(int index) const;
    virtual int GetGroupItemCount(int index) const;
    virtual int ColumnCount() const;
    virtual QString GetColumnCaption(int column) const;
    virtual int GetColumnOptions(int column) const;
    virtual int GetColumnWidth(int column) const;
    virtual bool HideSelection() const;
    virtual int EstLevelCount() const;
    virtual bool DefaultControlSupport() const;
    virtual TovraGlobalCheck DefaultGlobalCheck() const;
    virtual TovraViewOptions ViewOptions() const;
    // A number in 1 .. 0x7FFFFFFF that only depends on the column layout, for telling saved layouts
    // apart. The layout's seed takes one step of the fixed 32-bit generator x' = 134775813 x + 1
    // (mod 2^32), scaled by the high half of x' * 0x7FFFFFFF, so every machine gets the same value.
    virtual qint32 UniqueCharacteristics() const;
    virtual void LoadFromFile(const QString& fileName);
    virtual void SaveToFile(const QString& fileName);
    virtual qint32 GetInitialGroupID() const;

    virtual TovraItemFound* ItemByVisualPos(int level, int indexParent, int index);
    virtual bool ItemToVisualPos(TovraItemFound* item, TovraVisualPos& pos);
    virtual qint32 TranslateIndexToGroupID(int index) const;
    virtual int TranslateGroupIDToIndex(qint32 groupID) const;

    virtual void DoItemAdded(TovraItemFound* item);
    virtual void DoItemChanged(TovraItemFound* item);
    virtual void DoItemClicked(TovraItemFound* item, int hitColumn, int level, int index);
    virtual void DoItemAction(TovraItemFound* item, int actionNo, int column);
    virtual void DoGroupChange(TovraItemFound* item);
    virtual QRect WithinAction(int level, int indexParent, int index, int actionNo, int column);
    virtual QString WithinActionHint(int level, int indexParent, int index, int actionNo, int column);
    virtual int DefinedActionsCount(int level, int indexParent, int index);
    // Deletes the item at the position (the list control's delete key).
    virtual void DeleteItem(TovraItemFound* item);

    void CheckAll();
    void UnCheckAll();
    void CheckAllVisible();
    void UnCheckAllVisible();
    void CheckAllGroupsOnly();
    virtual void ChangeFocused(TovraItemFound* item);
    virtual void ClearSelection(bool leaveFocused);
    virtual void ClearSelection(qint32 groupID);
    virtual void SelectGroup(qint32 groupID);
    virtual void ResetSortedForAll();

    virtual bool CanRemoveSelected(TovraItemFound* item);
    virtual bool CanRemoveChecked(TovraItemFound* item);
    virtual bool CanRemoveAll(TovraItemFound* item);
    virtual bool CanRemoveNotSelected(TovraItemFound* item);
    virtual void RemoveDesired(TovraRemoveCondition condition, bool asGroupsPresented = false);
    virtual void RemoveDesired(const TovraItemCanRemove& canRemove, bool asGroupsPresented = false);
    virtual void RemoveDesiredGroup(qint32 groupID, TovraRemoveCondition condition);
    virtual void RemoveFocused();

    // Swaps the per-item index records of two items (a list control moving rows).
    void ExchangeCache(TovraItemFound* item1, TovraItemFound* item2, bool upperDirection);
    // Reorders the items by a column (DoCompare); equal items keep their order.
    void Sort(int column, bool descending = false);

    // Draws one piece of an item's text; advances verticalOffset by the height used plus
    // HeightAdvancePx. A link is underlined in the link colour; a text with a tab draws the part
    // before the tabs plainly and the rest as the link.
    static TovraOutputTextResult OutputText(QPainter& canvas, const TovraOutputTextParams& params,
                                            int& verticalOffset);
    static QColor LinkColour() { return QColor(23, 80, 161); }

    TovraItemChangeNotify OnItemAdded;
    TovraItemChangeNotify OnItemChanged;
    TovraItemClickedNotify OnItemClicked;
    TovraItemChangeNotify OnGroupChange;
    TovraCollectionItemsProc OnRemoveBegin;
    TovraCollectionItemsProc OnRemoveEnd;
    TovraCollectionItemProc OnRemoveItem;
    TovraItemChangeNotify OnItemAddedVisual;
    TovraItemChangeNotify OnRemoveItemVisual;
    TovraItemChangeNotifyEx OnItemChangedVisual;
    TovraGroupRemoveNotify OnAddGroupVisual;
    TovraGroupRemoveNotify OnRemoveGroupVisual;
    TovraItemSelectedChangeDetails OnItemSelectedVisual;
    TovraItemDisabledChangeDetails OnItemDisabledVisual;
    TovraItemVisibleChangeDetails OnItemVisibleVisual;
    TovraItemHeightChangeDetails OnItemHeightVisual;
    TovraItemChangeCheckDetails OnItemCheckedVisual;
    TovraCollectionItemsProc OnAllItemsClearVisual;
    TovraBeginProgress OnRemoveGroupItemsBegin;
    TovraItemChangeNotify OnRemoveGroupItem;
    TovraCollectionItemsProc OnRemoveGroupItemsEnd;

protected:
    void Notify(TNonRefInterfacedCollectionItem* item, TCollectionNotification action) override;
    void ClearCache();
    // The group record (level 0) or item (deeper) a node address names; both null when missing.
    virtual void ResolveNode(int level, int indexParent, int index, PGroupIDsRec& group,
                             int& groupVisualIndex, TovraItemFound*& item);
    // Removes the group record at its visual index, firing the visual event and adjusting the count.
    void RemoveGroupRecord(int groupVisualIndex);
    // Counts the item into its group's record, creating it when new; true when a record was created.
    bool AddToGroupRecord(qint32 groupID);
    void LeaveGroupRecord(qint32 groupID);

    // Event firing, one per event.
    virtual void DoRemoveBegin();
    virtual void DoRemoveEnd();
    virtual void DoRemoveItem(TovraItemFound* item, bool& cancelled);
    virtual void DoRemoveItemVisual(TovraItemFound* item);
    virtual void DoItemAddedVisual(TovraItemFound* item);
    virtual void DoItemChangedVisual(TovraItemFound* item, int groupAsIndex);
    virtual void DoItemSelectedVisual(TovraItemFound* item, bool selected, int groupAsIndex);
    virtual void DoItemDisabledVisual(TovraItemFound* item, bool disabled, int groupAsIndex);
    virtual void DoItemVisibleVisual(TovraItemFound* item, bool visible, int groupAsIndex);
    virtual void DoItemHeightVisual(TovraItemFound* item, int height, int groupAsIndex);
    virtual void DoItemCheckedVisual(TovraItemFound* item, bool checkVisible, int groupAsIndex);
    virtual void DoAddGroupVisual(int index);
    virtual void DoRemoveGroupVisual(int index);
    virtual void DoRemoveGroupItemsBegin(int maxProgress);
    virtual void DoRemoveGroupItemsEnd();
    virtual void DoRemoveGroupItem(TovraItemFound* item);

private:
    friend class TovraItemFound;
    void SetAllChecked(bool value, bool visibleOnly, bool groupsOnly);
    void RemoveRun(const TovraItemCanRemove& canRemove, TovraRemoveCondition condition, bool hasCondition,
                   bool asGroupsPresented, bool oneGroup, qint32 groupID);
    void NodeGroupChanged(int groupVisualIndex);

    bool fCancelled = false;
    qint32 fNextGroupID = 0;
    std::unique_ptr<TGroupsHashTable> fGrouping;
    std::unique_ptr<TGroupsHashTable> fGroupingStat;
    bool fUpdateGIDAllowed = true;
    qint32 fCacheGroupID = -1;
    int fCacheIndex = -1;
    TovraItemFound* fCacheItem = nullptr;
    int fRemovedCount = 0;
    int fCheckedCount = 0;
    int fCheckedGroupsCount = 0;
    quint32 fCheckedVirtualCount = 0;
    int fSelectedCount = 0;
    quint32 fVisibleCount = 0;
    quint32 fVisibleCountSkipped = 0;
    TovraGlobalCheck fGlobalCheck = chk_All;
    bool fDrawingAsUnfocused = false;
    std::vector<TovraItemAction> fActions;
};
