/*
 * Result items that may own a check box control made by their collection's factory, and a
 * collection that shows these items as a flat, single-level list. Two callbacks link item and
 * control. A user toggle updates the item's checked state, and a parent window that destroys the
 * control first clears the item's pointer to it. Otherwise the item deletes the control itself. In
 * the list, the group IDs are plain item indexes, and level 0 resolves straight to the item.
 */
#include "avdata/ovraExtendedCollections.h"

TovraExtendedItem::TovraExtendedItem(TNonRefInterfacedCollection* collection) : TovraItemFound(collection) {}

TovraExtendedItem::~TovraExtendedItem()
{
    // The callbacks are detached before deletion, so the control's destructor does not call
    // ForgetControl on an item that is being destroyed.
    if (fControl) {
        fControl->SetOnContentChange(nullptr);
        fControl->SetOnBeforeDestruction(nullptr);
        delete fControl;
        fControl = nullptr;
    }
}

bool TovraExtendedItem::DelayForClick() const
{
    // Plain items get the box without the click delay; a derived item returns true to get the
    // delay variant.
    return false;
}

void TovraExtendedItem::AfterConstruction()
{
    // The control class may depend on the most derived item (DelayForClick), so it is made here
    // rather than in the constructor.
    CreateControl();
    TovraItemFound::AfterConstruction();
}

void TovraExtendedItem::CreateControl()
{
    auto* items = dynamic_cast<TovraExtendedItems*>(Collection());
    // No control is made for items outside a TovraExtendedItems, or when control support is off or
    // no factory is set.
    if (!items || !items->DefaultControlSupport() || !items->ControlFactory()) {
        return;
    }
    bool wanted = false;
    // A control is made only when at least one column asks for a check box.
    for (int column = 0; column < items->ColumnCount(); ++column) {
        if (items->GetColumnOptions(column) & kColumnOptionCheckBoxControl) {
            wanted = true;
            break;
        }
    }
    if (!wanted) {
        return;
    }
    fControl = items->ControlFactory()->CreateItemControl(DelayForClick());
    if (!fControl) {
        return;
    }
    // Goes through SetControlChecked, so setting the initial state does not fire OnContentChange.
    fControl->SetControlChecked(GetChecked());
    fControl->SetOnContentChange([this]() {
        // The box is the user's way of checking the row: mirror it, then tell subscribers.
        if (fControl && fControl->ControlChecked() != GetChecked()) {
            SetChecked(fControl->ControlChecked());
        } else {
            // When box and item already agree, only DoItemChanged runs, so subscribers still hear
            // of the toggle.
            DoItemChanged();
        }
    });
    // A control destroyed by its parent window nulls fControl, so later calls and this item's
    // destructor skip it.
    fControl->SetOnBeforeDestruction([this]() { ForgetControl(); });
}

void TovraExtendedItem::ForgetControl()
{
    fControl = nullptr;
}

QVariant TovraExtendedItem::ExternalObjectProp() const
{
    // An empty QVariant means the item has no control.
    return fControl ? QVariant(fControl->ControlChecked()) : QVariant();
}

void TovraExtendedItem::SetExternalObjectProp(const QVariant& value)
{
    if (fControl) {
        fControl->SetControlChecked(value.toBool());
    }
}

void TovraExtendedItem::SetParentForControl(QObject* parent)
{
    if (fControl) {
        fControl->SetControlParent(parent);
    }
}

QObject* TovraExtendedItem::ParentForControl() const
{
    return fControl ? fControl->ControlParent() : nullptr;
}

void TovraExtendedItem::UpdateSize(const QRect& itemRect)
{
    if (!fControl) {
        return;
    }
    // Trims one pixel from the top and bottom of the row rectangle.
    QRect rect = itemRect.adjusted(0, 1, 0, -1);
    // The margin is fixed on the first call: a width of 100 gives 40, and later widths keep 40.
    // The box then shows only while the width is at least 50 and sits 40 pixels from the left.
    if (fControlMargin < 0) {
        fControlMargin = rect.width() / 2 - 10;
    }
    fControl->SetControlVisible(rect.width() >= fControlMargin + 10);
    rect.setLeft(rect.left() + fControlMargin);
    // ControlFillsCell decides between resizing the control to the cell and only moving it.
    if (ControlFillsCell()) {
        fControl->SetControlGeometry(rect);
    } else {
        fControl->MoveControl(rect.topLeft());
    }
}

void TovraExtendedItem::RepaintControl()
{
    if (fControl) {
        fControl->InvalidateControl();
    }
}

void TovraExtendedItem::HideControl()
{
    // A control without a parent is left as it is.
    if (fControl && fControl->ControlParent()) {
        fControl->SetControlVisible(false);
    }
}

void TovraExtendedItem::ResetParentForControl()
{
    if (fControl) {
        fControl->SetControlParent(nullptr);
    }
}

TovraExtendedItems::TovraExtendedItems(TItemClass itemClass) : TovraItemsFound(std::move(itemClass)) {}

TovraExtendedItem* TovraExtendedItems::Item(int index) const
{
    return static_cast<TovraExtendedItem*>(TovraItemsFound::Item(index));
}

// The view is flat: one level, one group per item, and group IDs equal indexes.
int TovraExtendedItems::EstLevelCount() const
{
    return 1;
}

int TovraExtendedItems::GroupCount() const
{
    return Count();
}

qint32 TovraExtendedItems::TranslateIndexToGroupID(int index) const
{
    return index;
}

int TovraExtendedItems::TranslateGroupIDToIndex(qint32 groupID) const
{
    return groupID;
}

TovraItemFound* TovraExtendedItems::GetGroupItem(qint32, int index)
{
    return TovraItemsFound::Item(index);
}

QString TovraExtendedItems::GetGroupCaption(int) const
{
    return QString();
}

TovraViewOptions TovraExtendedItems::ViewOptions() const
{
    // Check boxes are turned on and every other base view option listed here is turned off.
    TovraViewOptions options = TovraItemsFound::ViewOptions();
    options.CheckSupport = true;
    options.AutoSelectChildren = false;
    options.AutoSizeColumns = false;
    options.AutoSpanColumns = false;
    options.AutoTristateTracking = false;
    options.FullRowSelection = false;
    options.HideFocusRect = false;
    options.HotTrack = false;
    options.LevelSelectConstraint = false;
    options.MultiSelect = false;
    options.ShowRoot = false;
    options.ShowStaticText = false;
    options.VariableNodeHeight = false;
    return options;
}

void TovraExtendedItems::ResolveNode(int level, int indexParent, int index, PGroupIDsRec& group,
                                     int& groupVisualIndex, TovraItemFound*& item)
{
    // Only level 0 is resolved here, with no group record; deeper levels go to the base class.
    if (level != 0) {
        TovraItemsFound::ResolveNode(level, indexParent, index, group, groupVisualIndex, item);
        return;
    }
    group = nullptr;
    groupVisualIndex = -1;
    item = TovraItemsFound::Item(index);
}

// These wrappers forward row coordinates to the base class's repaint and hide.
void TovraExtendedItems::RepaintControlAt(int level, int indexParent, int index)
{
    RepaintControl(level, indexParent, index);
}

void TovraExtendedItems::HideControlAt(int level, int indexParent, int index)
{
    HideControl(level, indexParent, index);
}
