/*
 * Implements an owning collection of items, then a grouped, checkable list model built on it for a
 * two-level view of found items. The base collection owns its items as raw pointers in a vector
 * and also indexes them by a never-reused ID. It reports additions and deletions through the
 * virtual Notify. TovraItemsFound keeps running counts of checked, selected and visible items,
 * which each item's setters update. It also keeps two group tables. fGrouping holds one record per
 * item, ordered by group ID, and fGroupingStat holds one record per group, whose ItemID field
 * serves as the group's member count. View code addresses rows by level, parent index and index,
 * and receives changes through the On* callbacks. The BeginUpdate/EndUpdate nesting makes the
 * per-row queries return defaults while a batch change runs.
 */
#include "avdata/ovraBaseCollections.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace {

// Follows one item's flag in its collection's count; a count already at zero stays there, so an
// item cleared before it was counted cannot wrap the count.
template <typename TCount> void FollowFlag(TCount& count, bool value)
{
    if (value) {
        ++count;
    } else if (count > 0) {
        --count;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TNonRefInterfacedCollectionItem / TNonRefInterfacedCollection

TNonRefInterfacedCollectionItem::TNonRefInterfacedCollectionItem(TNonRefInterfacedCollection* collection)
    : fCollection(collection)
{
}

TNonRefInterfacedCollectionItem::~TNonRefInterfacedCollectionItem() = default;

// The position is found by a linear search of the owning collection. A detached item gives -1.
int TNonRefInterfacedCollectionItem::Index() const
{
    return fCollection ? fCollection->IndexOf(this) : -1;
}

// Plain items cannot be copied. Subclasses that support Assign override this and fall back here
// for sources of other types.
void TNonRefInterfacedCollectionItem::Assign(const TNonRefInterfacedCollectionItem&)
{
    throw EAbstractError("Cannot assign this item");
}

// fItemClass is the factory InsertItem uses to build every new item, so it decides the concrete
// item type the collection holds.
TNonRefInterfacedCollection::TNonRefInterfacedCollection(TItemClass itemClass)
    : fItemClass(std::move(itemClass))
{
}

// ClearItems deletes the items without calling Notify, so no cnDeleting handler runs during
// destruction.
TNonRefInterfacedCollection::~TNonRefInterfacedCollection()
{
    ClearItems();
}

// Out-of-range indices give nullptr instead of failing, and many callers rely on this as their
// bounds check.
TNonRefInterfacedCollectionItem* TNonRefInterfacedCollection::GetItem(int index) const
{
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return fItems[static_cast<size_t>(index)];
}

// Each ID is assigned once from fNextID and never reused, so an ID whose item was deleted gives
// nullptr instead of some later item.
TNonRefInterfacedCollectionItem* TNonRefInterfacedCollection::FindItemID(int id) const
{
    const auto it = fByID.find(id);
    return it == fByID.end() ? nullptr : it->second;
}

// The search is linear, so Index, DeleteItem and the relookups in the removal loops each cost
// O(n).
int TNonRefInterfacedCollection::IndexOf(const TNonRefInterfacedCollectionItem* item) const
{
    const auto it = std::find(fItems.begin(), fItems.end(), item);
    return it == fItems.end() ? -1 : static_cast<int>(it - fItems.begin());
}

// The count never goes below zero, so an unmatched EndUpdate is harmless.
void TNonRefInterfacedCollection::EndUpdate()
{
    if (fUpdateCount > 0) {
        --fUpdateCount;
    }
}

TNonRefInterfacedCollectionItem* TNonRefInterfacedCollection::AddItem()
{
    return InsertItem(Count());
}

// Order matters here. The item gets its collection, its ID and AfterConstruction before it joins
// the vector and the map, so Notify(cnAdded) sees a fully set-up item with its final flags. The
// index is clamped: with 3 items, 10 inserts at 3 (an append) and -5 inserts at 0. If the factory
// or AfterConstruction throws, the unique_ptr frees the item and the collection is unchanged.
TNonRefInterfacedCollectionItem* TNonRefInterfacedCollection::InsertItem(int index)
{
    std::unique_ptr<TNonRefInterfacedCollectionItem> created = fItemClass(this);
    TNonRefInterfacedCollectionItem* item = created.get();
    item->fCollection = this;
    item->fID = fNextID++;
    item->AfterConstruction();
    index = std::clamp(index, 0, Count());
    fItems.insert(fItems.begin() + index, created.release());
    fByID.emplace(item->fID, item);
    Notify(item, cnAdded);
    return item;
}

// Notify runs while the item is still in both containers, so handlers can still query it. Because
// a handler may reorder items, the position is found again before erasing.
void TNonRefInterfacedCollection::DeleteItem(int index)
{
    TNonRefInterfacedCollectionItem* item = GetItem(index);
    if (!item) {
        return;
    }
    Notify(item, cnDeleting);
    // A handler of the notification may have moved things around; look the item up again.
    const int position = IndexOf(item);
    if (position >= 0) {
        fItems.erase(fItems.begin() + position);
        fByID.erase(item->fID);
        delete item;
    }
}

// Swapping the vector out first makes the collection look empty to any item destructor that calls
// back into it. Items are deleted last to first, and no notifications are sent.
void TNonRefInterfacedCollection::ClearItems()
{
    std::vector<TNonRefInterfacedCollectionItem*> items;
    items.swap(fItems);
    fByID.clear();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        delete *it;
    }
}

// Only the order of the vector changes; IDs and the ID map stay as they were. The stable sort
// keeps items that compare equal in their previous order.
void TNonRefInterfacedCollection::SortItems(
    const std::function<bool(TNonRefInterfacedCollectionItem*, TNonRefInterfacedCollectionItem*)>& less)
{
    std::stable_sort(fItems.begin(), fItems.end(), less);
}

// The base collection reacts to nothing. TovraItemsFound overrides this to keep its counts and
// group tables.
void TNonRefInterfacedCollection::Notify(TNonRefInterfacedCollectionItem*, TCollectionNotification) {}

// ---------------------------------------------------------------------------------------------
// TovraItemFound

TovraItemFound::TovraItemFound(TNonRefInterfacedCollection* collection)
    : TNonRefInterfacedCollectionItem(collection)
{
    // A new item starts checked when its collection's global mode is chk_All, unchecked under any
    // other mode, and checked when it is not in a TovraItemsFound.
    const TovraItemsFound* items = dynamic_cast<TovraItemsFound*>(collection);
    fChecked = items ? items->GlobalCheck() == chk_All : true;
}

TovraItemFound::~TovraItemFound() = default;

// Until this runs, fCreating is set and CanNotify is false, so setters called during construction
// leave the collection's counters alone. Notify(cnAdded) counts the item's starting flags once
// instead.
void TovraItemFound::AfterConstruction()
{
    fCreating = false;
}

TovraItemsFound* TovraItemFound::Items() const
{
    return dynamic_cast<TovraItemsFound*>(Collection());
}

bool TovraItemFound::CanNotify() const
{
    return !fCreating && Items() != nullptr;
}

QVariant TovraItemFound::ExternalObjectProp() const
{
    return QVariant();
}

void TovraItemFound::SetExternalObjectProp(const QVariant&) {}

void TovraItemFound::SetParentForControl(QObject*) {}

QObject* TovraItemFound::ParentForControl() const
{
    return nullptr;
}

bool TovraItemFound::ControlFillsCell() const
{
    return false;
}

QString TovraItemFound::GetText(int) const
{
    return QString();
}

// Kind 1 is the state image and any other kind reads the main image. The column is ignored.
int TovraItemFound::GetImageIndex(int kind, int) const
{
    return kind == 1 ? fStateImageIndex : fImageIndex;
}

// Only kinds 0 and 1 are stored, and other kinds are ignored.
void TovraItemFound::SetImageIndex(int kind, int, int value)
{
    if (kind == 0) {
        fImageIndex = value;
    } else if (kind == 1) {
        fStateImageIndex = value;
    }
}

QString TovraItemFound::GetHint(int) const
{
    return QString();
}

int TovraItemFound::GetHeight() const
{
    return fHeight;
}

// The height visual fires only on a real change, so setting the same height repeatedly costs
// nothing.
void TovraItemFound::SetHeight(int value)
{
    if (value == fHeight) {
        return;
    }
    fHeight = value;
    DoItemHeightVisual();
}

int TovraItemFound::VerticalAlignment() const
{
    return -1;
}

// Items that are exported must override this; the base version throws.
QString TovraItemFound::XML() const
{
    throw EAbstractError("Abstract error: XML");
}

bool TovraItemFound::GetChecked() const
{
    return fChecked;
}

// Tracks whether the item's check departs from the collection's global default, which
// fCheckedVirtualCount counts. A departure is checking under chk_None or unchecking under chk_All.
// The first departure marks the item and adds one to the count; returning to the default, or any
// value under a pending-reset mode, removes the mark and takes one off, never going below zero.
// For example, under chk_All, unchecking three items gives a count of 3.
void TovraItemFound::CheckedBookkeeping(bool value)
{
    TovraItemsFound* items = Items();
    if (fCreating || !items) {
        return;
    }
    const bool departs =
        (value && items->fGlobalCheck == chk_None) || (!value && items->fGlobalCheck == chk_All);
    if (departs) {
        if (!fUserAlteredCheckedState) {
            fUserAlteredCheckedState = true;
            ++items->fCheckedVirtualCount;
        }
    } else if (fUserAlteredCheckedState) {
        fUserAlteredCheckedState = false;
        if (items->fCheckedVirtualCount > 0) {
            --items->fCheckedVirtualCount;
        }
    }
}

// The bookkeeping runs before the equality test, so even a call that does not change the value
// brings the departure mark into line with the current global mode. OnItemCheckedVisual is told
// the check-visible flag, not the checked value.
void TovraItemFound::SetChecked(bool value)
{
    CheckedBookkeeping(value);
    if (value == fChecked) {
        return;
    }
    TovraItemsFound* items = Items();
    if (CanNotify()) {
        FollowFlag(items->fCheckedCount, value);
    }
    fChecked = value;
    DoItemChanged();
    DoItemCheckVisibleVisual();
}

bool TovraItemFound::GetCheckVisible() const
{
    return fCheckVisible;
}

// The check-visible flag is not counted by the collection, so only the change and visual hooks
// fire.
void TovraItemFound::SetCheckVisible(bool value)
{
    if (value == fCheckVisible) {
        return;
    }
    fCheckVisible = value;
    DoItemChanged();
    DoItemCheckVisibleVisual();
}

bool TovraItemFound::GetSelected() const
{
    return fSelected;
}

// The collection's selected count follows only after creation and while the item is attached.
// Notify(cnAdded) covers the starting value.
void TovraItemFound::SetSelected(bool value)
{
    if (value == fSelected) {
        return;
    }
    if (CanNotify()) {
        TovraItemsFound* items = Items();
        FollowFlag(items->fSelectedCount, value);
    }
    fSelected = value;
    DoItemChanged();
    DoItemSelectedVisual();
}

bool TovraItemFound::GetDisabled() const
{
    return fDisabled;
}

void TovraItemFound::SetDisabled(bool value)
{
    if (value == fDisabled) {
        return;
    }
    fDisabled = value;
    DoItemChanged();
    DoItemDisabledVisual();
}

bool TovraItemFound::GetVisible() const
{
    return fVisible;
}

// fVisibleCount follows the flag here the same way fSelectedCount does in SetSelected.
void TovraItemFound::SetVisible(bool value)
{
    if (value == fVisible) {
        return;
    }
    if (CanNotify()) {
        TovraItemsFound* items = Items();
        FollowFlag(items->fVisibleCount, value);
    }
    fVisible = value;
    DoItemChanged();
    DoItemVisibleChanged();
}

// Before the item is attached, or while it is still being created, only the field is stored, and
// Notify(cnAdded) files it under that group later. With group updates allowed and a new ID, the
// item's row is removed from view and the old group's count drops, which may delete that group's
// record. The fGrouping record is moved to the end of the new group's run, or created if none
// exists, and the new group's count rises. When that creates a new group, its group visual already
// shows the item, so the item-added visual is skipped. DoGroupChange fires even when the ID is
// unchanged.
void TovraItemFound::SetGroupID(qint32 value)
{
    TovraItemsFound* items = Items();
    if (fCreating || !items) {
        fGroupID = value;
        return;
    }
    if (value != fGroupID && items->fUpdateGIDAllowed) {
        items->DoRemoveItemVisual(this);
        items->ClearCache();
        items->LeaveGroupRecord(fGroupID);
        TGroupsHashTable& grouping = *items->fGrouping;
        // The search uses the old group ID, because fGroupID is still the old value here. -1 means
        // the item has no record yet.
        const int at = grouping.QuickSearchArrayWIndex(fGroupID, ID());
        auto* moved = new TGroupIDsRec;
        if (at >= 0) {
            *moved = *grouping.Item(at);
            grouping.Delete(at);
        } else {
            moved->ItemID = ID();
        }
        moved->SortedGID = value;
        // QuickSearchArrayEnd gives the slot after the last record of the value's group, so the
        // moved item becomes the last row of its new group.
        grouping.Insert(grouping.QuickSearchArrayEnd(value), moved);
        const bool created = items->AddToGroupRecord(value);
        fGroupID = value;
        if (!created) {
            items->DoItemAddedVisual(this);
        }
    } else {
        fGroupID = value;
    }
    items->DoGroupChange(this);
}

void TovraItemFound::BeforeDrawItem(QPainter&, const TovraDrawContext&) {}

// Returning false lets the view draw the row itself. Subclasses return true after drawing it.
bool TovraItemFound::DrawItem(QPainter&, const TovraDrawContext&)
{
    return false;
}

void TovraItemFound::CustomizeFont(QFont&, QColor&, const TovraDrawContext&) {}

int TovraItemFound::GetItemHeightEx(int) const
{
    return -1;
}

// Items that host controls must override this, RepaintControl and DoCompare. Sort calls DoCompare,
// so sorting base items throws.
void TovraItemFound::UpdateSize(const QRect&)
{
    throw EAbstractError("Abstract error: UpdateSize");
}

void TovraItemFound::RepaintControl()
{
    throw EAbstractError("Abstract error: RepaintControl");
}

void TovraItemFound::HideControl() {}

void TovraItemFound::ResetParentForControl() {}

int TovraItemFound::DoCompare(const TovraItemFound&, int) const
{
    throw EAbstractError("Abstract error: DoCompare");
}

// Each forwarder is silent during creation and while the item is detached, so setters can call
// them without checks.
void TovraItemFound::DoItemChanged()
{
    if (CanNotify()) {
        Items()->DoItemChanged(this);
    }
}

void TovraItemFound::DoItemChangedVisual()
{
    if (CanNotify()) {
        Items()->DoItemChangedVisual(this, -1);
    }
}

void TovraItemFound::DoItemSelectedVisual()
{
    if (CanNotify()) {
        Items()->DoItemSelectedVisual(this, fSelected, -1);
    }
}

void TovraItemFound::DoItemDisabledVisual()
{
    if (CanNotify()) {
        Items()->DoItemDisabledVisual(this, fDisabled, -1);
    }
}

void TovraItemFound::DoItemHeightVisual()
{
    if (CanNotify()) {
        Items()->DoItemHeightVisual(this, GetHeight(), -1);
    }
}

void TovraItemFound::DoItemCheckVisibleVisual()
{
    if (CanNotify()) {
        Items()->DoItemCheckedVisual(this, fCheckVisible, -1);
    }
}

void TovraItemFound::DoItemVisibleChanged()
{
    if (CanNotify()) {
        Items()->DoItemVisibleVisual(this, fVisible, -1);
    }
}

void TovraItemFound::DoItemClicked(int hitColumn, int level, int index)
{
    if (CanNotify()) {
        Items()->DoItemClicked(this, hitColumn, level, index);
    }
}

QRect TovraItemFound::WithinAction(int, int) const
{
    return NoActionRect();
}

QString TovraItemFound::WithinActionHint(int, int) const
{
    return QString();
}

int TovraItemFound::DefinedActionsCount() const
{
    return 0;
}

// Only the item's mark is cleared, and only under a pending-reset mode. fCheckedVirtualCount is
// left as it is.
void TovraItemFound::ResetUserAltered()
{
    TovraItemsFound* items = Items();
    if (items &&
        (items->fGlobalCheck == chk_ResetPendingAll || items->fGlobalCheck == chk_ResetPendingNone)) {
        fUserAlteredCheckedState = false;
    }
}

// The mark is cleared in any global mode, and one is taken off the collection's count, not below
// zero.
void TovraItemFound::ResetUserAlteredEx()
{
    TovraItemsFound* items = Items();
    fUserAlteredCheckedState = false;
    if (items && items->fCheckedVirtualCount > 0) {
        --items->fCheckedVirtualCount;
    }
}

// Gives the effective check used for virtual counting, and updates the marks as a side effect. A
// hidden item counts as unchecked. Under chk_All or chk_ResetPendingAll it is marked skipped once,
// which adds to fVisibleCountSkipped, and any departure mark it had is dropped. A skipped item
// that is visible again loses the skip, gives false once and, under chk_All, is recorded as an
// unchecked departure. Otherwise a marked item is the opposite of the default (true under
// chk_None), and an unmarked item is true only under chk_All or chk_ResetPendingAll.
bool TovraItemFound::GetCheckedVirtual()
{
    TovraItemsFound* items = Items();
    const TovraGlobalCheck global = items ? items->fGlobalCheck : chk_All;
    if (!fVisible) {
        if ((global == chk_All || global == chk_ResetPendingAll) && !fUserAlteredVisibleState) {
            fUserAlteredVisibleState = true;
            if (items) {
                ++items->fVisibleCountSkipped;
            }
        }
        if (fUserAlteredCheckedState) {
            fUserAlteredCheckedState = false;
            if (items && items->fCheckedVirtualCount > 0) {
                --items->fCheckedVirtualCount;
            }
        }
        return false;
    }
    if (fUserAlteredVisibleState) {
        fUserAlteredVisibleState = false;
        if (items && items->fVisibleCountSkipped > 0) {
            --items->fVisibleCountSkipped;
        }
        if (global == chk_All) {
            CheckedBookkeeping(false);
        }
        return false;
    }
    if (fUserAlteredCheckedState) {
        return global != chk_All;
    }
    return global == chk_All || global == chk_ResetPendingAll;
}

// The flags go through their setters, so counts and visuals follow the copy. Focus and the main
// image index are copied directly and fire nothing. Visibility, height and the state image are not
// copied. A source that is not a TovraItemFound falls back to the base class, which throws.
void TovraItemFound::Assign(const TNonRefInterfacedCollectionItem& source)
{
    const auto* other = dynamic_cast<const TovraItemFound*>(&source);
    if (!other) {
        TNonRefInterfacedCollectionItem::Assign(source);
        return;
    }
    fFocused = other->fFocused;
    SetChecked(other->fChecked);
    SetCheckVisible(other->fCheckVisible);
    SetSelected(other->fSelected);
    SetDisabled(other->fDisabled);
    SetGroupID(other->fGroupID);
    fImageIndex = other->fImageIndex;
}

// ---------------------------------------------------------------------------------------------
// TovraItemsFound

TovraItemsFound::TovraItemsFound(TItemClass itemClass)
    : TNonRefInterfacedCollection(std::move(itemClass)),
      fGrouping(std::make_unique<TGroupsHashTable>(kGroupTableCapacity)),
      fGroupingStat(std::make_unique<TGroupsHashTable>(kGroupTableCapacity))
{
    // InitDefaults runs from the constructor, where C++ dispatches virtual calls to this class's
    // versions. Subclass overrides of DefaultGlobalCheck and GetInitialGroupID are therefore not
    // used here.
    InitDefaults();
}

// Every callback is cleared first, so no view handler runs against a collection that is being torn
// down. Only the clear-visual hook is kept, and it is called once so the view can drop all rows in
// one step. Group maintenance is switched off for the rest of the teardown.
TovraItemsFound::~TovraItemsFound()
{
    const TovraCollectionItemsProc clearVisual = OnAllItemsClearVisual;
    OnItemAdded = nullptr;
    OnItemChanged = nullptr;
    OnItemClicked = nullptr;
    OnGroupChange = nullptr;
    OnRemoveBegin = nullptr;
    OnRemoveEnd = nullptr;
    OnRemoveItem = nullptr;
    OnItemAddedVisual = nullptr;
    OnRemoveItemVisual = nullptr;
    OnItemChangedVisual = nullptr;
    OnAddGroupVisual = nullptr;
    OnRemoveGroupVisual = nullptr;
    OnItemSelectedVisual = nullptr;
    OnItemDisabledVisual = nullptr;
    OnItemVisibleVisual = nullptr;
    OnItemHeightVisual = nullptr;
    OnItemCheckedVisual = nullptr;
    OnRemoveGroupItemsBegin = nullptr;
    OnRemoveGroupItem = nullptr;
    OnRemoveGroupItemsEnd = nullptr;
    fUpdateGIDAllowed = false;
    BeginUpdate();
    if (clearVisual) {
        clearVisual(this);
    }
    OnAllItemsClearVisual = nullptr;
    ClearCache();
    ClearItems();
    EndUpdate();
}

void TovraItemsFound::InitDefaults()
{
    fGlobalCheck = DefaultGlobalCheck();
    fNextGroupID = GetInitialGroupID();
}

// The update bracket keeps the view's row queries at their defaults while Notify adds the item and
// its group record. The catch block keeps the nesting balanced when the factory throws.
TovraItemFound* TovraItemsFound::Add()
{
    BeginUpdate();
    TovraItemFound* item = nullptr;
    try {
        item = static_cast<TovraItemFound*>(AddItem());
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
    return item;
}

TovraItemFound* TovraItemsFound::Insert(int index)
{
    ClearCache();
    BeginUpdate();
    TovraItemFound* item = nullptr;
    try {
        item = static_cast<TovraItemFound*>(InsertItem(index));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
    return item;
}

// The cache is cleared again after the update, because GetGroupItem stores lookups even while
// UpdateCount is above zero. A lookup made by a handler during the delete could otherwise point at
// a freed item.
void TovraItemsFound::Delete(int index)
{
    ClearCache();
    BeginUpdate();
    try {
        TNonRefInterfacedCollection::DeleteItem(index);
    } catch (...) {
        EndUpdate();
        ClearCache();
        throw;
    }
    EndUpdate();
    ClearCache();
}

// Group maintenance is switched off while items go, since the group tables are emptied wholesale
// afterwards. Both tables are shrunk back to their initial capacity, and the caller's group-update
// setting is restored at the end.
void TovraItemsFound::Clear()
{
    const bool allowed = fUpdateGIDAllowed;
    fUpdateGIDAllowed = false;
    BeginUpdate();
    if (OnAllItemsClearVisual) {
        OnAllItemsClearVisual(this);
    }
    ClearCache();
    ClearItems();
    fSelectedCount = 0;
    fRemovedCount = 0;
    fCheckedCount = 0;
    fCheckedGroupsCount = 0;
    fCheckedVirtualCount = 0;
    fVisibleCountSkipped = 0;
    fGrouping->Clear();
    fGroupingStat->Clear();
    fGrouping->SetCapacity(kGroupTableCapacity);
    fGroupingStat->SetCapacity(kGroupTableCapacity);
    ClearCache();
    fUpdateGIDAllowed = allowed;
    EndUpdate();
}

TovraItemFound* TovraItemsFound::Item(int index) const
{
    return static_cast<TovraItemFound*>(GetItem(index));
}

// The counter is incremented before it is returned, so with the default initial ID of 0 the first
// group ID handed out is 1.
qint32 TovraItemsFound::NextGroupID()
{
    return ++fNextGroupID;
}

// Under chk_All, every item counts except departures and skipped hidden items. For example, 10
// items, 3 unchecked departures and 2 skipped give 5, and a negative result gives 0. Under
// chk_None only the departures count, and the pending modes give 0.
quint32 TovraItemsFound::GetCheckedVirtualCount() const
{
    switch (fGlobalCheck) {
    case chk_All: {
        const qint64 value = qint64(Count()) - qint64(fCheckedVirtualCount) - qint64(fVisibleCountSkipped);
        return value < 0 ? 0 : static_cast<quint32>(value);
    }
    case chk_None:
        return fCheckedVirtualCount;
    default:
        return 0;
    }
}

// Marks recorded under the old mode mean nothing under All or None, so the count restarts at zero.
// The items' own marks are not cleared here, and the pending modes keep the count.
void TovraItemsFound::SetGlobalCheck(TovraGlobalCheck value)
{
    fGlobalCheck = value;
    if (value == chk_All || value == chk_None) {
        fCheckedVirtualCount = 0;
    }
}

TovraItemAction TovraItemsFound::GetAction(int actionNo) const
{
    if (actionNo < 0 || actionNo >= static_cast<int>(fActions.size())) {
        return nullptr;
    }
    return fActions[static_cast<size_t>(actionNo)];
}

// Negative slots are ignored. Writing past the end grows the list, and slots in between are
// value-initialised, which DoItemAction treats as having no action.
void TovraItemsFound::SetAction(int actionNo, TovraItemAction action)
{
    if (actionNo < 0) {
        return;
    }
    if (actionNo >= static_cast<int>(fActions.size())) {
        fActions.resize(static_cast<size_t>(actionNo) + 1);
    }
    fActions[static_cast<size_t>(actionNo)] = std::move(action);
}

void TovraItemsFound::ClearCache()
{
    fCacheGroupID = -1;
    fCacheIndex = -1;
    fCacheItem = nullptr;
}

// A one-entry cache of the last (group, index) lookup. It is used only outside updates and only
// when it holds an item. A miss finds the record by the group's run in fGrouping and then the item
// by its ID. A null result is stored but never served.
TovraItemFound* TovraItemsFound::GetGroupItem(qint32 groupID, int index)
{
    if (UpdateCount() == 0 && fCacheItem && groupID == fCacheGroupID && index == fCacheIndex) {
        return fCacheItem;
    }
    const PGroupIDsRec record = fGrouping->QuickReturnItemByIndex(groupID, index);
    if (!record) {
        return nullptr;
    }
    auto* item = static_cast<TovraItemFound*>(FindItemID(record->ItemID));
    fCacheGroupID = groupID;
    fCacheIndex = index;
    fCacheItem = item;
    return item;
}

// fGroupingStat is ordered by group ID, and its ItemID field counts the group's members. The
// search position is where the group is or would be inserted. An existing group just counts one
// more member and returns false. A new group starts at 1, adds to fCheckedGroupsCount, fires the
// group-added visual at its index and returns true.
bool TovraItemsFound::AddToGroupRecord(qint32 groupID)
{
    const int at = fGroupingStat->QuickSearchArray(groupID);
    const PGroupIDsRec existing = fGroupingStat->Item(at);
    if (existing && existing->SortedGID == groupID) {
        ++existing->ItemID;
        return false;
    }
    auto* record = new TGroupIDsRec;
    record->SortedGID = groupID;
    record->ItemID = 1;
    fGroupingStat->Insert(at, record);
    ++fCheckedGroupsCount;
    ClearCache();
    DoAddGroupVisual(at);
    return true;
}

// The visual hook fires before the record is deleted, so the view still sees the group at that
// index. Only a group whose Checked field is non-zero reduces the checked-groups count.
void TovraItemsFound::RemoveGroupRecord(int groupVisualIndex)
{
    const PGroupIDsRec record = fGroupingStat->Item(groupVisualIndex);
    if (!record) {
        return;
    }
    ClearCache();
    DoRemoveGroupVisual(groupVisualIndex);
    if (record->Checked != 0 && fCheckedGroupsCount > 0) {
        --fCheckedGroupsCount;
    }
    fGroupingStat->Delete(groupVisualIndex);
}

// A group is removed once its member count reaches zero and the stat table holds exactly one
// record for it. A group ID with no record is ignored.
void TovraItemsFound::LeaveGroupRecord(qint32 groupID)
{
    const int at = fGroupingStat->QuickSearchArray(groupID);
    const PGroupIDsRec record = fGroupingStat->Item(at);
    if (!record || record->SortedGID != groupID) {
        return;
    }
    --record->ItemID;
    if (record->ItemID <= 0 && fGroupingStat->QuickCountItems(groupID) == 1) {
        RemoveGroupRecord(at);
    }
}

// On cnAdded, the item's starting flags are counted, because its setters did not count them during
// creation. With group updates allowed, its fGrouping record goes to the end of its group's run,
// and the item-added visual is skipped when a new group's visual already shows it. Any other
// action is a deletion: the view drops the row first, then the counts and marks are taken off,
// never below zero, and the item leaves its group.
void TovraItemsFound::Notify(TNonRefInterfacedCollectionItem* collectionItem, TCollectionNotification action)
{
    auto* item = static_cast<TovraItemFound*>(collectionItem);
    if (action == cnAdded) {
        ClearCache();
        if (item->fChecked) {
            ++fCheckedCount;
        }
        if (item->fSelected) {
            ++fSelectedCount;
        }
        if (item->fVisible) {
            ++fVisibleCount;
        }
        bool newGroup = false;
        if (fUpdateGIDAllowed) {
            BeginUpdate();
            auto* record = new TGroupIDsRec;
            record->SortedGID = item->fGroupID;
            record->ItemID = item->ID();
            fGrouping->Insert(fGrouping->QuickSearchArrayEnd(item->fGroupID), record);
            EndUpdate();
            newGroup = AddToGroupRecord(item->fGroupID);
        }
        DoItemAdded(item);
        if (!newGroup) {
            DoItemAddedVisual(item);
        }
        return;
    }

    item->fDestroying = true;
    DoRemoveItemVisual(item);
    ClearCache();
    // fRemovedCount only grows, once per deleted item, until Clear resets it.
    ++fRemovedCount;
    if (item->fSelected && fSelectedCount > 0) {
        --fSelectedCount;
    }
    if (item->fChecked && fCheckedCount > 0) {
        --fCheckedCount;
    }
    // A leaving item takes its own marks with it; recording it as a user departure would leave the
    // virtual count off by one for every deleted item.
    if (item->fUserAlteredCheckedState) {
        item->fUserAlteredCheckedState = false;
        if (fCheckedVirtualCount > 0) {
            --fCheckedVirtualCount;
        }
    }
    if (item->fUserAlteredVisibleState) {
        item->fUserAlteredVisibleState = false;
        if (fVisibleCountSkipped > 0) {
            --fVisibleCountSkipped;
        }
    }
    if (fUpdateGIDAllowed) {
        const int at = fGrouping->QuickSearchArrayWIndex(item->fGroupID, item->ID());
        if (at >= 0) {
            fGrouping->Delete(at);
        }
        LeaveGroupRecord(item->fGroupID);
    }
}

// Level 0 addresses the group at visual index `index`, and level 1 addresses item `index` within
// the group shown at `indexParent`. Any other level resolves to nothing. Every GetNode/SetNode
// accessor goes through here, so a null group and null item simply make them return their
// defaults.
void TovraItemsFound::ResolveNode(int level, int indexParent, int index, PGroupIDsRec& group,
                                  int& groupVisualIndex, TovraItemFound*& item)
{
    group = nullptr;
    item = nullptr;
    groupVisualIndex = -1;
    if (level == 0) {
        group = fGroupingStat->Item(index);
        groupVisualIndex = group ? index : -1;
    } else if (level == 1) {
        const qint32 groupID = TranslateIndexToGroupID(indexParent);
        // -1 is also a valid group ID, so the lookup goes ahead when a record exists at
        // indexParent even if its ID is -1.
        if (groupID != -1 || fGroupingStat->Item(indexParent)) {
            item = GetGroupItem(groupID, index);
        }
    }
}

// Group changes are reported as an OnItemChanged call with a null item. The group index is not
// passed on.
void TovraItemsFound::NodeGroupChanged(int groupVisualIndex)
{
    Q_UNUSED(groupVisualIndex);
    if (OnItemChanged) {
        OnItemChanged(nullptr);
    }
}

bool TovraItemsFound::GetNodeSelected(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Selected : item ? item->GetSelected() : false;
}

void TovraItemsFound::SetNodeSelected(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->Selected = value;
        NodeGroupChanged(gvi);
        DoItemSelectedVisual(nullptr, value, gvi);
    } else if (item) {
        item->SetSelected(value);
    }
}

bool TovraItemsFound::GetNodeChecked(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    // Bit 0 of a group's Checked field is its check state. An unresolved node reads as checked.
    return group ? (group->Checked & 1) != 0 : item ? item->GetChecked() : true;
}

void TovraItemsFound::SetNodeChecked(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        const bool wasSet = (group->Checked & 1) != 0;
        if (value) {
            if (!wasSet) {
                ++fCheckedGroupsCount;
            }
            // Storing exactly 1 or 0 also clears the mark bits, and the group count changes only
            // when bit 0 actually flips.
            group->Checked = 1;
        } else {
            if (wasSet && fCheckedGroupsCount > 0) {
                --fCheckedGroupsCount;
            }
            group->Checked = 0;
        }
        NodeGroupChanged(gvi);
        DoItemCheckedVisual(nullptr, group->CheckVisible, gvi);
    } else if (item) {
        item->SetChecked(value);
    }
}

bool TovraItemsFound::GetNodeMark(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    // The high byte of Checked is the mark, separate from bit 0. Items have no mark, so they read
    // as marked.
    return group ? (group->Checked & 0xFF00) != 0 : true;
}

void TovraItemsFound::SetNodeMark(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (!group) {
        return;
    }
    // Setting the mark keeps bit 0 and sets the high byte; clearing it keeps only bit 0. For
    // example, 1 becomes 0xFF01, and that becomes 1 again. Marks never change fCheckedGroupsCount.
    group->Checked = value ? quint16(group->Checked | 0xFF00) : quint16(group->Checked & 1);
    NodeGroupChanged(gvi);
    DoItemCheckedVisual(nullptr, group->CheckVisible, gvi);
}

bool TovraItemsFound::GetNodeCheckVisible(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->CheckVisible : item ? item->GetCheckVisible() : false;
}

void TovraItemsFound::SetNodeCheckVisible(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->CheckVisible = value;
        NodeGroupChanged(gvi);
        DoItemCheckedVisual(nullptr, value, gvi);
    } else if (item) {
        item->SetCheckVisible(value);
    }
}

bool TovraItemsFound::GetNodeDisabled(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Disabled : item ? item->GetDisabled() : false;
}

void TovraItemsFound::SetNodeDisabled(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->Disabled = value;
        NodeGroupChanged(gvi);
        DoItemDisabledVisual(nullptr, value, gvi);
    } else if (item) {
        item->SetDisabled(value);
    }
}

bool TovraItemsFound::GetNodeVisible(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Visible : item ? item->GetVisible() : false;
}

void TovraItemsFound::SetNodeVisible(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->Visible = value;
        NodeGroupChanged(gvi);
        DoItemVisibleVisual(nullptr, value, gvi);
    } else if (item) {
        item->SetVisible(value);
    }
}

bool TovraItemsFound::GetNodeFocused(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Focused : item ? item->Focused() : false;
}

void TovraItemsFound::SetNodeFocused(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        // Focus changes fire no callbacks, unlike the other setters.
        group->Focused = value;
    } else if (item) {
        item->SetFocused(value);
    }
}

bool TovraItemsFound::GetNodeExpanded(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Expanded : false;
}

void TovraItemsFound::SetNodeExpanded(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->Expanded = value;
    }
}

bool TovraItemsFound::GetNodeSorted(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? group->Sorted : false;
}

void TovraItemsFound::SetNodeSorted(int level, int indexParent, int index, bool value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group) {
        group->Sorted = value;
    }
}

quint16 TovraItemsFound::GetNodeColumnHeightAdj(int level, int indexParent, int index, int slot)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    // Only slots 0 to 2 exist; others read 0 and ignore writes. Items have no adjustments.
    return group && slot >= 0 && slot < 3 ? group->ColumnHeightAdj[slot] : 0;
}

void TovraItemsFound::SetNodeColumnHeightAdj(int level, int indexParent, int index, int slot, quint16 value)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (group && slot >= 0 && slot < 3) {
        group->ColumnHeightAdj[slot] = value;
    }
}

QString TovraItemsFound::GetNodeText(int level, int indexParent, int index, int column)
{
    // During a batch update the view gets empty text instead of reading tables that are half
    // changed. The other drawing and row queries below follow the same rule with their own
    // defaults.
    if (UpdateCount() > 0) {
        return QString();
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return group ? GetGroupCaption(gvi) : item ? item->GetText(column) : QString();
}

QString TovraItemsFound::GetNodeHint(int level, int indexParent, int index, int column)
{
    if (UpdateCount() > 0) {
        return QString();
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item ? item->GetHint(column) : QString();
}

int TovraItemsFound::GetNodeImageIndex(int level, int indexParent, int index, int kind, int column)
{
    if (UpdateCount() > 0) {
        return -1;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item ? item->GetImageIndex(kind, column) : -1;
}

// 22 is the row height the view gets for groups, unresolved rows and any row during updates.
int TovraItemsFound::GetNodeHeight(int level, int indexParent, int index)
{
    if (UpdateCount() > 0) {
        return 22;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item ? item->GetHeight() : 22;
}

int TovraItemsFound::GetNodeVerticalAlignment(int level, int indexParent, int index)
{
    if (UpdateCount() > 0) {
        return -1;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item ? item->VerticalAlignment() : -1;
}

void TovraItemsFound::BeforeDrawItem(int level, int indexParent, int index, QPainter& canvas,
                                     const TovraDrawContext& context)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->BeforeDrawItem(canvas, context);
    }
}

bool TovraItemsFound::DrawItem(int level, int indexParent, int index, QPainter& canvas,
                               const TovraDrawContext& context)
{
    if (UpdateCount() > 0) {
        return false;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (!item) {
        return false;
    }
    // The item is told which visual index it is being drawn at before it draws.
    item->SetVisualIndex(index);
    return item->DrawItem(canvas, context);
}

void TovraItemsFound::CustomizeFont(int level, int indexParent, int index, QFont& font, QColor& textColour,
                                    const TovraDrawContext& context)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->CustomizeFont(font, textColour, context);
    }
}

int TovraItemsFound::GetItemHeightEx(int level, int indexParent, int index, int column)
{
    if (UpdateCount() > 0) {
        return -1;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item ? item->GetItemHeightEx(column) : -1;
}

void TovraItemsFound::UpdateSize(int level, int indexParent, int index, const QRect& itemRect)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->UpdateSize(itemRect);
    }
}

void TovraItemsFound::RepaintControl(int level, int indexParent, int index)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->RepaintControl();
    }
}

void TovraItemsFound::HideControl(int level, int indexParent, int index)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->HideControl();
    }
}

void TovraItemsFound::ResetParentForControl(int level, int indexParent, int index)
{
    if (UpdateCount() > 0) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->ResetParentForControl();
    }
}

void TovraItemsFound::ResetUserAltered(int level, int indexParent, int index)
{
    // Only item rows are reset, and only while a pending-reset mode is active.
    if (level != 1 || (fGlobalCheck != chk_ResetPendingAll && fGlobalCheck != chk_ResetPendingNone)) {
        return;
    }
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    if (item) {
        item->ResetUserAltered();
    }
}

int TovraItemsFound::GroupCount() const
{
    return fGroupingStat->Count();
}

int TovraItemsFound::ColumnAutoSize() const
{
    return -1;
}

QString TovraItemsFound::GetGroupCaption(int) const
{
    return QString();
}

// The count comes from the item records in fGrouping, not from the member count kept in
// fGroupingStat.
int TovraItemsFound::GetGroupItemCount(int index) const
{
    const PGroupIDsRec record = fGroupingStat->Item(index);
    return record ? fGrouping->QuickCountItems(record->SortedGID) : 0;
}

int TovraItemsFound::ColumnCount() const
{
    return 0;
}

QString TovraItemsFound::GetColumnCaption(int) const
{
    return QString();
}

int TovraItemsFound::GetColumnOptions(int) const
{
    return 0;
}

int TovraItemsFound::GetColumnWidth(int) const
{
    return 100;
}

bool TovraItemsFound::HideSelection() const
{
    return true;
}

int TovraItemsFound::EstLevelCount() const
{
    return 2;
}

bool TovraItemsFound::DefaultControlSupport() const
{
    return true;
}

TovraGlobalCheck TovraItemsFound::DefaultGlobalCheck() const
{
    return chk_All;
}

TovraViewOptions TovraItemsFound::ViewOptions() const
{
    return TovraViewOptions();
}

// Combines the column layout into one number: the column count, each column's width and, for
// option bits 0 to 9, +bit when set and -bit when clear. For example, a column with no options
// adds -45, and one with all ten bits adds 45.
qint32 TovraItemsFound::UniqueCharacteristics() const
{
    qint32 seed = ColumnCount();
    for (int column = 0; column < ColumnCount(); ++column) {
        seed += GetColumnWidth(column);
        const int options = GetColumnOptions(column);
        for (int bit = 0; bit <= 9; ++bit) {
            seed += (options & (1 << bit)) ? bit : -bit;
        }
    }
    // One fixed generator so that a layout gives the same number on every machine and build: the
    // 32-bit linear congruential generator x' = 134775813 x + 1 (mod 2^32), one step, scaled to the
    // range by the high 32 bits of the product.
    quint32 state = static_cast<quint32>(seed);
    state = state * 134775813u + 1u;
    const quint64 scaled = (quint64(state) * quint64(0x7FFFFFFF)) >> 32;
    // The result lies between 1 and 0x7FFFFFFF. With the base class's zero columns the seed is 0,
    // the state becomes 1, the product shifted right 32 bits is 0, and the result is 1.
    return static_cast<qint32>(scaled) + 1;
}

void TovraItemsFound::LoadFromFile(const QString&)
{
    throw EAbstractError("Abstract error: LoadFromFile");
}

void TovraItemsFound::SaveToFile(const QString&)
{
    throw EAbstractError("Abstract error: SaveToFile");
}

qint32 TovraItemsFound::GetInitialGroupID() const
{
    return 0;
}

TovraItemFound* TovraItemsFound::ItemByVisualPos(int level, int indexParent, int index)
{
    PGroupIDsRec group;
    int gvi;
    TovraItemFound* item;
    ResolveNode(level, indexParent, index, group, gvi, item);
    return item;
}

// A flat view gives the item's plain position. In the grouped view, the index is the item's offset
// within its group's run in fGrouping. For example, a run starting at 5 with the item at 7 gives
// Index 2 under the group's visual index.
bool TovraItemsFound::ItemToVisualPos(TovraItemFound* item, TovraVisualPos& pos)
{
    if (!item) {
        return false;
    }
    if (EstLevelCount() < 2) {
        pos.Level = 0;
        pos.IndexParent = -1;
        pos.Index = IndexOf(item);
        return pos.Index >= 0;
    }
    const int at = fGrouping->QuickSearchArrayWIndex(item->GroupID(), item->ID());
    if (at < 0) {
        return false;
    }
    const TIndexArrayRange run = fGrouping->QuickSearchArrayBounds(item->GroupID());
    pos.Level = 1;
    pos.IndexParent = TranslateGroupIDToIndex(item->GroupID());
    pos.Index = at - run.Lower;
    return true;
}

// -1 is returned both for a missing record and for the "no parent" index. ResolveNode tells these
// apart by checking the record.
qint32 TovraItemsFound::TranslateIndexToGroupID(int index) const
{
    if (index == -1) {
        return -1;
    }
    const PGroupIDsRec record = fGroupingStat->Item(index);
    return record ? record->SortedGID : -1;
}

int TovraItemsFound::TranslateGroupIDToIndex(qint32 groupID) const
{
    const int at = fGroupingStat->QuickSearchArray(groupID);
    const PGroupIDsRec record = fGroupingStat->Item(at);
    return record && record->SortedGID == groupID ? at : -1;
}

void TovraItemsFound::DoItemAdded(TovraItemFound* item)
{
    if (OnItemAdded) {
        OnItemAdded(item);
    }
}

void TovraItemsFound::DoItemChanged(TovraItemFound* item)
{
    if (OnItemChanged) {
        OnItemChanged(item);
    }
}

void TovraItemsFound::DoItemClicked(TovraItemFound* item, int hitColumn, int level, int index)
{
    if (OnItemClicked) {
        OnItemClicked(item, hitColumn, level, index);
    }
}

void TovraItemsFound::DoItemAction(TovraItemFound* item, int actionNo, int column)
{
    const TovraItemAction action = GetAction(actionNo);
    if (action) {
        action(item, column);
    }
}

void TovraItemsFound::DoGroupChange(TovraItemFound* item)
{
    if (OnGroupChange) {
        OnGroupChange(item);
    }
}

QRect TovraItemsFound::WithinAction(int level, int indexParent, int index, int actionNo, int column)
{
    TovraItemFound* item = ItemByVisualPos(level, indexParent, index);
    return item ? item->WithinAction(actionNo, column) : NoActionRect();
}

QString TovraItemsFound::WithinActionHint(int level, int indexParent, int index, int actionNo, int column)
{
    TovraItemFound* item = ItemByVisualPos(level, indexParent, index);
    return item ? item->WithinActionHint(actionNo, column) : QString();
}

int TovraItemsFound::DefinedActionsCount(int level, int indexParent, int index)
{
    TovraItemFound* item = ItemByVisualPos(level, indexParent, index);
    return item ? item->DefinedActionsCount() : 0;
}

void TovraItemsFound::DeleteItem(TovraItemFound* item)
{
    const int index = IndexOf(item);
    if (index >= 0) {
        Delete(index);
    }
}

// Does nothing during an update. OnItemChanged is held back until the last item, so a handler
// hears at most that one item's change instead of one call per item. Groups that are touched get
// 0xFFFF, which is both checked and marked, or 0. fCheckedGroupsCount becomes the number touched,
// or 0 when unchecking.
void TovraItemsFound::SetAllChecked(bool value, bool visibleOnly, bool groupsOnly)
{
    if (UpdateCount() > 0) {
        return;
    }
    if (!groupsOnly) {
        const TovraItemChangeNotify changed = OnItemChanged;
        OnItemChanged = nullptr;
        try {
            const int count = Count();
            for (int i = 0; i < count; ++i) {
                if (i == count - 1) {
                    OnItemChanged = changed;
                }
                TovraItemFound* item = Item(i);
                if (item && (!visibleOnly || item->GetVisible())) {
                    item->SetChecked(value);
                }
            }
        } catch (...) {
            OnItemChanged = changed;
            throw;
        }
        OnItemChanged = changed;
    }
    int groups = 0;
    for (int i = 0; i < fGroupingStat->Count(); ++i) {
        const PGroupIDsRec record = fGroupingStat->Item(i);
        if (visibleOnly && !record->Visible) {
            continue;
        }
        record->Checked = value ? 0xFFFF : 0;
        ++groups;
    }
    fCheckedGroupsCount = value ? groups : 0;
}

void TovraItemsFound::CheckAll()
{
    SetAllChecked(true, false, false);
}

void TovraItemsFound::UnCheckAll()
{
    SetAllChecked(false, false, false);
}

void TovraItemsFound::CheckAllVisible()
{
    SetAllChecked(true, true, false);
}

void TovraItemsFound::UnCheckAllVisible()
{
    SetAllChecked(false, true, false);
}

void TovraItemsFound::CheckAllGroupsOnly()
{
    SetAllChecked(true, false, true);
}

// Every item is visited, so passing nullptr clears focus on all of them.
void TovraItemsFound::ChangeFocused(TovraItemFound* item)
{
    for (int i = 0; i < Count(); ++i) {
        Item(i)->SetFocused(Item(i) == item);
    }
}

// Holds back OnItemChanged the same way SetAllChecked does. With leaveFocused, focused items and
// items of a focused group keep their selection, and so do focused groups.
void TovraItemsFound::ClearSelection(bool leaveFocused)
{
    if (UpdateCount() > 0) {
        return;
    }
    const TovraItemChangeNotify changed = OnItemChanged;
    OnItemChanged = nullptr;
    const int count = Count();
    for (int i = 0; i < count; ++i) {
        if (i == count - 1) {
            OnItemChanged = changed;
        }
        TovraItemFound* item = Item(i);
        if (leaveFocused) {
            if (item->Focused()) {
                continue;
            }
            const int at = fGroupingStat->QuickSearchArray(item->GroupID());
            const PGroupIDsRec group = fGroupingStat->Item(at);
            if (group && group->SortedGID == item->GroupID() && group->Focused) {
                continue;
            }
        }
        item->SetSelected(false);
    }
    OnItemChanged = changed;
    for (int i = 0; i < fGroupingStat->Count(); ++i) {
        const PGroupIDsRec group = fGroupingStat->Item(i);
        if (!leaveFocused || !group->Focused) {
            group->Selected = false;
        }
    }
}

void TovraItemsFound::ClearSelection(qint32 groupID)
{
    if (UpdateCount() > 0) {
        return;
    }
    for (int i = 0; i < Count(); ++i) {
        if (Item(i)->GroupID() == groupID) {
            Item(i)->SetSelected(false);
        }
    }
    const int at = fGroupingStat->QuickSearchArray(groupID);
    const PGroupIDsRec group = fGroupingStat->Item(at);
    if (group && group->SortedGID == groupID) {
        group->Selected = false;
    }
}

// Only the items are selected; the group record's own Selected flag is left as it is.
void TovraItemsFound::SelectGroup(qint32 groupID)
{
    if (UpdateCount() > 0) {
        return;
    }
    for (int i = 0; i < Count(); ++i) {
        if (Item(i)->GroupID() == groupID) {
            Item(i)->SetSelected(true);
        }
    }
}

void TovraItemsFound::ResetSortedForAll()
{
    for (int i = 0; i < fGroupingStat->Count(); ++i) {
        fGroupingStat->Item(i)->Sorted = false;
    }
}

// The per-item tests used by the removal runs. Subclasses override them to protect items from
// removal.
bool TovraItemsFound::CanRemoveSelected(TovraItemFound* item)
{
    return item->GetSelected();
}

bool TovraItemsFound::CanRemoveChecked(TovraItemFound* item)
{
    return item->GetChecked();
}

bool TovraItemsFound::CanRemoveAll(TovraItemFound*)
{
    return true;
}

bool TovraItemsFound::CanRemoveNotSelected(TovraItemFound* item)
{
    return !item->GetSelected();
}

namespace {

// Pending events are processed between deletions so the interface keeps responding. The removal
// loop checks fCancelled again after each call.
void PumpMessages()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::processEvents();
    }
}

} // namespace

// Removes matching items from the end backwards, so a deletion never shifts an index that is still
// to be visited. Before each item the loop stops if the run was cancelled or, for a
// condition-based run, if no selected or checked items are left. An OnRemoveItem handler can
// cancel the whole run. The run is wrapped in one update and one pair of begin/end notifications,
// which also fire when an exception escapes.
void TovraItemsFound::RemoveRun(const TovraItemCanRemove& canRemove, TovraRemoveCondition condition,
                                bool hasCondition, bool asGroupsPresented, bool oneGroup, qint32 groupID)
{
    const auto exhausted = [&]() {
        if (fCancelled) {
            return true;
        }
        if (hasCondition && condition == rcSelected && fSelectedCount == 0) {
            return true;
        }
        return hasCondition && condition == rcChecked && fCheckedCount == 0;
    };
    const auto walk = [&](bool filterGroup, qint32 group) {
        for (int i = Count() - 1; i >= 0; --i) {
            if (exhausted()) {
                return;
            }
            // Event processing may have removed items, so an index past the new end is skipped
            // instead of read.
            if (i >= Count()) {
                continue;
            }
            TovraItemFound* item = Item(i);
            if (filterGroup && item->GroupID() != group) {
                continue;
            }
            if (!canRemove(item)) {
                continue;
            }
            bool cancelled = false;
            DoRemoveItem(item, cancelled);
            if (cancelled) {
                fCancelled = true;
                return;
            }
            // The position is looked up again because the OnRemoveItem handler may have moved or
            // removed the item.
            const int position = IndexOf(item);
            if (position >= 0) {
                Delete(position);
            }
            PumpMessages();
        }
    };

    fCancelled = false;
    BeginUpdate();
    DoRemoveBegin();
    try {
        if (oneGroup) {
            walk(true, groupID);
        } else if (!asGroupsPresented) {
            walk(false, 0);
        } else {
            // Group IDs are copied first because deleting a group's last item removes its record
            // from fGroupingStat while the loop runs.
            std::vector<qint32> groups;
            groups.reserve(static_cast<size_t>(fGroupingStat->Count()));
            for (int i = 0; i < fGroupingStat->Count(); ++i) {
                groups.push_back(fGroupingStat->Item(i)->SortedGID);
            }
            for (qint32 group : groups) {
                if (exhausted()) {
                    break;
                }
                walk(true, group);
                PumpMessages();
            }
        }
    } catch (...) {
        DoRemoveEnd();
        EndUpdate();
        throw;
    }
    DoRemoveEnd();
    EndUpdate();
}

namespace {

// Unknown conditions behave as rcAll and remove every item.
TovraItemCanRemove PredicateFor(TovraItemsFound* items, TovraRemoveCondition condition)
{
    switch (condition) {
    case rcSelected:
        return [items](TovraItemFound* item) { return items->CanRemoveSelected(item); };
    case rcChecked:
        return [items](TovraItemFound* item) { return items->CanRemoveChecked(item); };
    case rcNotSelected:
        return [items](TovraItemFound* item) { return items->CanRemoveNotSelected(item); };
    case rcAll:
    default:
        return [items](TovraItemFound* item) { return items->CanRemoveAll(item); };
    }
}

} // namespace

void TovraItemsFound::RemoveDesired(TovraRemoveCondition condition, bool asGroupsPresented)
{
    RemoveRun(PredicateFor(this, condition), condition, true, asGroupsPresented, false, 0);
}

// A custom predicate has no counted condition, so the run stops only when it is cancelled or has
// seen every item.
void TovraItemsFound::RemoveDesired(const TovraItemCanRemove& canRemove, bool asGroupsPresented)
{
    RemoveRun(canRemove, rcAll, false, asGroupsPresented, false, 0);
}

void TovraItemsFound::RemoveDesiredGroup(qint32 groupID, TovraRemoveCondition condition)
{
    RemoveRun(PredicateFor(this, condition), condition, true, false, true, groupID);
}

// Unlike RemoveRun, this runs without an update bracket, OnRemoveItem or event processing.
// Deletion still goes last to first.
void TovraItemsFound::RemoveFocused()
{
    DoRemoveBegin();
    try {
        for (int i = Count() - 1; i >= 0; --i) {
            if (i < Count() && Item(i)->Focused()) {
                Delete(i);
            }
        }
    } catch (...) {
        DoRemoveEnd();
        throw;
    }
    DoRemoveEnd();
}

// A group with no item records in fGrouping is ignored. Group maintenance is switched off, so the
// deletions do not touch the group tables. The group's remaining fGrouping records and its stat
// record are removed by hand afterwards, and the table is shrunk to its new size. The progress
// maximum is the number of item records the group had at the start.
void TovraItemsFound::DeleteGroup(qint32 groupID)
{
    const TIndexArrayRange run = fGrouping->QuickSearchArrayBounds(groupID);
    if (run.Lower < 0) {
        return;
    }
    const bool allowed = fUpdateGIDAllowed;
    fUpdateGIDAllowed = false;
    BeginUpdate();
    const auto finish = [&]() {
        ClearCache();
        fUpdateGIDAllowed = allowed;
        EndUpdate();
    };
    try {
        DoRemoveGroupItemsBegin(run.Upper - run.Lower + 1);
        try {
            for (int i = Count() - 1; i >= 0; --i) {
                if (i >= Count()) {
                    continue;
                }
                TovraItemFound* item = Item(i);
                if (item->GroupID() != groupID) {
                    continue;
                }
                DoRemoveGroupItem(item);
                const int position = IndexOf(item);
                if (position >= 0) {
                    Delete(position);
                }
            }
            const TIndexArrayRange left = fGrouping->QuickSearchArrayBounds(groupID);
            // Deleting from the top of the run down keeps the lower indices still to be deleted
            // valid.
            for (int i = left.Upper; left.Lower >= 0 && i >= left.Lower; --i) {
                fGrouping->Delete(i);
            }
            fGrouping->SetCapacity(fGrouping->Count());
            const int at = fGroupingStat->QuickSearchArray(groupID);
            const PGroupIDsRec group = fGroupingStat->Item(at);
            if (group && group->SortedGID == groupID) {
                if (group->Checked != 0 && fCheckedGroupsCount > 0) {
                    --fCheckedGroupsCount;
                }
                fGroupingStat->Delete(at);
            }
        } catch (...) {
            DoRemoveGroupItemsEnd();
            throw;
        }
        DoRemoveGroupItemsEnd();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// The two items' records in fGrouping are swapped whole, so their rows trade places in the grouped
// view while fItems is unchanged.
void TovraItemsFound::ExchangeCache(TovraItemFound* item1, TovraItemFound* item2, bool upperDirection)
{
    if (!item1 || !item2) {
        return;
    }
    TovraItemFound* first = upperDirection ? item2 : item1;
    TovraItemFound* second = upperDirection ? item1 : item2;
    const PGroupIDsRec a = fGrouping->Item(fGrouping->QuickSearchArrayWIndex(first->GroupID(), first->ID()));
    const PGroupIDsRec b =
        fGrouping->Item(fGrouping->QuickSearchArrayWIndex(second->GroupID(), second->ID()));
    if (a && b) {
        std::swap(*a, *b);
    }
    ClearCache();
}

// Only the flat order in fItems changes; the grouped order in fGrouping is not touched. descending
// reverses the comparison, and items that compare equal keep their order.
void TovraItemsFound::Sort(int column, bool descending)
{
    ClearCache();
    SortItems([column, descending](TNonRefInterfacedCollectionItem* a, TNonRefInterfacedCollectionItem* b) {
        const int order =
            static_cast<TovraItemFound*>(a)->DoCompare(*static_cast<TovraItemFound*>(b), column);
        return descending ? order > 0 : order < 0;
    });
}

void TovraItemsFound::DoRemoveBegin()
{
    if (OnRemoveBegin) {
        OnRemoveBegin(this);
    }
}

void TovraItemsFound::DoRemoveEnd()
{
    if (OnRemoveEnd) {
        OnRemoveEnd(this);
    }
}

void TovraItemsFound::DoRemoveItem(TovraItemFound* item, bool& cancelled)
{
    if (OnRemoveItem) {
        OnRemoveItem(item, cancelled);
    }
}

void TovraItemsFound::DoRemoveItemVisual(TovraItemFound* item)
{
    if (OnRemoveItemVisual) {
        OnRemoveItemVisual(item);
    }
}

void TovraItemsFound::DoItemAddedVisual(TovraItemFound* item)
{
    if (OnItemAddedVisual) {
        OnItemAddedVisual(item);
    }
}

void TovraItemsFound::DoItemChangedVisual(TovraItemFound* item, int groupAsIndex)
{
    if (OnItemChangedVisual) {
        OnItemChangedVisual(item, groupAsIndex);
    }
}

void TovraItemsFound::DoItemSelectedVisual(TovraItemFound* item, bool selected, int groupAsIndex)
{
    if (OnItemSelectedVisual) {
        OnItemSelectedVisual(item, selected, groupAsIndex);
    }
}

void TovraItemsFound::DoItemDisabledVisual(TovraItemFound* item, bool disabled, int groupAsIndex)
{
    if (OnItemDisabledVisual) {
        OnItemDisabledVisual(item, disabled, groupAsIndex);
    }
}

void TovraItemsFound::DoItemVisibleVisual(TovraItemFound* item, bool visible, int groupAsIndex)
{
    if (OnItemVisibleVisual) {
        OnItemVisibleVisual(item, visible, groupAsIndex);
    }
}

void TovraItemsFound::DoItemHeightVisual(TovraItemFound* item, int height, int groupAsIndex)
{
    if (OnItemHeightVisual) {
        OnItemHeightVisual(item, height, groupAsIndex);
    }
}

void TovraItemsFound::DoItemCheckedVisual(TovraItemFound* item, bool checkVisible, int groupAsIndex)
{
    if (OnItemCheckedVisual) {
        OnItemCheckedVisual(item, checkVisible, groupAsIndex);
    }
}

void TovraItemsFound::DoAddGroupVisual(int index)
{
    if (OnAddGroupVisual) {
        OnAddGroupVisual(index);
    }
}

void TovraItemsFound::DoRemoveGroupVisual(int index)
{
    if (OnRemoveGroupVisual) {
        OnRemoveGroupVisual(index);
    }
}

void TovraItemsFound::DoRemoveGroupItemsBegin(int maxProgress)
{
    if (OnRemoveGroupItemsBegin) {
        OnRemoveGroupItemsBegin(this, maxProgress);
    }
}

void TovraItemsFound::DoRemoveGroupItemsEnd()
{
    if (OnRemoveGroupItemsEnd) {
        OnRemoveGroupItemsEnd(this);
    }
}

void TovraItemsFound::DoRemoveGroupItem(TovraItemFound* item)
{
    if (OnRemoveGroupItem) {
        OnRemoveGroupItem(item);
    }
}

// ---------------------------------------------------------------------------------------------
// Text output

TovraOutputTextResult TovraItemsFound::OutputText(QPainter& canvas, const TovraOutputTextParams& params,
                                                  int& verticalOffset)
{
    TovraOutputTextResult result;
    // An empty font name takes the painter's current family, and a size of zero or less gives 8
    // points. Removed styles are applied after added ones, so a style in both lists ends up off.
    QFont font(params.FontName.isEmpty() ? canvas.font().family() : params.FontName);
    font.setPointSize(params.FontSize > 0 ? params.FontSize : 8);
    const auto applyStyles = [&font](int styles, bool on) {
        if (styles & fsBold) {
            font.setBold(on);
        }
        if (styles & fsItalic) {
            font.setItalic(on);
        }
        if (styles & fsUnderline) {
            font.setUnderline(on);
        }
        if (styles & fsStrikeOut) {
            font.setStrikeOut(on);
        }
    };
    applyStyles(params.AddStyles, true);
    applyStyles(params.RemoveStyles, false);

    QString plain;
    QString link;
    // The first tab splits the text, and a run of tabs counts as one separator. For example,
    // "Path\t\tOpen" draws "Path" as plain text and "Open" as a link. Without a tab, IsLink
    // decides whether the whole text is plain or a link.
    const int tab = params.Text.indexOf(QLatin1Char('\t'));
    if (tab >= 0) {
        int rest = tab;
        while (rest < params.Text.size() && params.Text.at(rest) == QLatin1Char('\t')) {
            ++rest;
        }
        plain = params.Text.left(tab);
        link = params.Text.mid(rest);
    } else if (params.IsLink) {
        link = params.Text;
    } else {
        plain = params.Text;
    }

    // save and restore keep the caller's font and pen. The right edge is the cell's right side, or
    // effectively unbounded when the cell ends at or before the offset.
    canvas.save();
    const int top = verticalOffset;
    int x = params.OffsetLeft;
    int height = 0;
    const int right = params.CellRight > params.OffsetLeft ? params.CellRight : params.OffsetLeft + 100000;
    const int flags =
        Qt::AlignLeft | Qt::AlignTop | (params.WordBreak ? Qt::TextWordWrap : Qt::TextSingleLine);

    if (!plain.isEmpty()) {
        canvas.setFont(font);
        canvas.setPen(params.Colour);
        const QRect area(x, top, right - x, 100000);
        const QRect used = canvas.boundingRect(area, flags, plain);
        canvas.drawText(area, flags, plain);
        // A tab stop of space is left only when a link follows. For example, a plain width of 40
        // at OffsetLeft 4 with OneTabStop 8 starts the link at x = 52.
        x += used.width() + (link.isEmpty() ? 0 : params.OneTabStop);
        height = std::max(height, used.height());
    }
    if (!link.isEmpty()) {
        QFont linkFont = font;
        linkFont.setUnderline(true);
        canvas.setFont(linkFont);
        // A row that is both selected and focused draws the link in the normal text colour, not
        // the link colour.
        canvas.setPen(params.SelectedAndFocused ? params.Colour : LinkColour());
        const QRect area(x, top, std::max(0, right - x), 100000);
        const QRect used = canvas.boundingRect(area, flags, link);
        canvas.drawText(area, flags, link);
        // The link rectangle is given relative to OffsetLeft and to the top of this line. With the
        // numbers above it starts at x = 48.
        result.LinkRect = QRect(x - params.OffsetLeft, 0, used.width(), used.height());
        x += used.width();
        height = std::max(height, used.height());
    }
    canvas.restore();

    // The width runs from OffsetLeft to the end of the last part drawn. verticalOffset moves down
    // by the taller part's height plus HeightAdvancePx, so consecutive calls stack their lines.
    result.Width = x - params.OffsetLeft;
    result.Height = height;
    verticalOffset += height + params.HeightAdvancePx;
    return result;
}
