/*
 * Exercises the grouped item collection TovraItemsFound with its items, the flat
 * TovraExtendedItems with embedded controls, and the static text painter OutputText. TTestItems
 * puts each item under a group ID. The collection keeps a record per group with check, selection
 * and visibility bits, keeps counters of checked, selected, visible and removed items, and fires
 * visual and change events that TEventLog turns into short texts. Tests drive items through
 * setters and bulk calls, then compare the counters with a recount, the event logs with expected
 * sequences, and nodes addressed by level, parent and index with the items behind them. The flat
 * list tests count created and freed controls through TFakeFactory, and the text tests draw onto a
 * QImage.
 */
#include "avdata/ovraBaseCollections.h"
#include "avdata/ovraExtendedCollections.h"

#include <QImage>
#include <QPainter>
#include <QStringList>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// A plain item of a two-level collection; compares by its text.
class TTestItem : public TovraItemFound
{
public:
    // Passing nullptr is allowed; ItemCreation builds a standalone item this way.
    explicit TTestItem(TNonRefInterfacedCollection* collection) : TovraItemFound(collection) {}
    QString Text;
    QString GetText(int) const override { return Text; }
    int DoCompare(const TovraItemFound& other, int) const override
    {
        // Compares texts case-sensitively through QString::compare. The cast assumes the other
        // item is a TTestItem, which holds while only TTestItems creates the items compared.
        return Text.compare(static_cast<const TTestItem&>(other).Text);
    }
};

class TTestItems : public TovraItemsFound
{
public:
    // fDefault is set before InitDefaults is called from this derived constructor, so the
    // DefaultGlobalCheck override can already answer with the requested state; a virtual call made
    // from the base constructor would not reach the override.
    explicit TTestItems(TovraGlobalCheck global = chk_All) : TovraItemsFound(ItemClassOf<TTestItem>())
    {
        fDefault = global;
        InitDefaults();
    }
    TovraGlobalCheck DefaultGlobalCheck() const override { return fDefault; }
    // Add fires its events before Text and the group are set, so the added event logs an empty
    // name. SetGroupID then moves the item out of group 0, where Add placed it, as the Groups
    // tests show.
    TTestItem* AddIn(qint32 group, const QString& text = QString())
    {
        auto* item = static_cast<TTestItem*>(Add());
        item->Text = text;
        item->SetGroupID(group);
        return item;
    }
    // Casts back from the base item; this is valid because ItemClassOf<TTestItem>() makes the
    // collection create TTestItem objects.
    TTestItem* At(int index) const { return static_cast<TTestItem*>(Item(index)); }

    // One pair per column, width then options. ColumnCount and the column getters read it, and
    // UniqueCharacteristics depends on exactly these values.
    std::vector<std::pair<int, int>> columns; // width, options
    int ColumnCount() const override { return static_cast<int>(columns.size()); }
    // There is no bounds check, so the column must be below columns.size().
    int GetColumnWidth(int column) const override { return columns[static_cast<size_t>(column)].first; }
    int GetColumnOptions(int column) const override { return columns[static_cast<size_t>(column)].second; }

private:
    // The state DefaultGlobalCheck reports, taken from the constructor argument.
    TovraGlobalCheck fDefault = chk_All;
};

// Records the visual and change events of a collection as short texts.
struct TEventLog
{
    QStringList events;
    // Set by Attach, so the destructor knows which collection still holds a handler that writes
    // into this log.
    TovraItemsFound* attached = nullptr;
    // The collection fires its clear event when it is destroyed, which may be after the log.
    ~TEventLog()
    {
        if (attached) {
            attached->OnAllItemsClearVisual = nullptr;
        }
    }
    void Attach(TovraItemsFound& items)
    {
        attached = &items;
        // A null item logs as "-"; any other item is cast to TTestItem to read its text.
        auto name = [](TovraItemFound* item) {
            return item ? static_cast<TTestItem*>(item)->Text : QStringLiteral("-");
        };
        items.OnItemAdded = [this, name](TovraItemFound* item) { events << "added " + name(item); };
        items.OnItemAddedVisual = [this, name](TovraItemFound* item) {
            events << "addedVisual " + name(item);
        };
        items.OnRemoveItemVisual = [this, name](TovraItemFound* item) {
            events << "removeVisual " + name(item);
        };
        items.OnAddGroupVisual = [this](int index) { events << QString("addGroup %1").arg(index); };
        items.OnRemoveGroupVisual = [this](int index) { events << QString("removeGroup %1").arg(index); };
        items.OnGroupChange = [this, name](TovraItemFound* item) { events << "groupChange " + name(item); };
        items.OnItemChanged = [this, name](TovraItemFound* item) { events << "changed " + name(item); };
        items.OnRemoveBegin = [this](TovraItemsFound*) { events << "removeBegin"; };
        items.OnRemoveEnd = [this](TovraItemsFound*) { events << "removeEnd"; };
        items.OnRemoveGroupItemsBegin = [this](TovraItemsFound*, int max) {
            events << QString("groupItemsBegin %1").arg(max);
        };
        items.OnRemoveGroupItem = [this, name](TovraItemFound* item) { events << "groupItem " + name(item); };
        items.OnRemoveGroupItemsEnd = [this](TovraItemsFound*) { events << "groupItemsEnd"; };
        items.OnAllItemsClearVisual = [this](TovraItemsFound*) { events << "clearVisual"; };
    }
    // Returns the events so far and starts a new list, so each expectation sees only what happened
    // since the previous Take.
    QStringList Take()
    {
        QStringList taken = events;
        events.clear();
        return taken;
    }
};

// ---------------------------------------------------------------------------------------------
// Counters through every kind of change, under each global check state

struct TCounterCase
{
    const char* name;
    TovraGlobalCheck global;
    std::function<void(TTestItems&)> change;
    // Together with the following fields, these are the expected CheckedCount, SelectedCount,
    // VisibleCount, GetCheckedVirtualCount and RemovedCount after change.
    int checked;
    int selected;
    quint32 visible;
    quint32 checkedVirtual;
    int removed;
};

void PrintTo(const TCounterCase& c, std::ostream* os)
{
    *os << c.name;
}

class CollectionCounters : public ::testing::TestWithParam<TCounterCase>
{
};

// Four items, two in group 0 and one each in groups 1 and 2, then the case's change. The counters
// must match the case, and the checked and selected counts must also match a fresh count over the
// items.
TEST_P(CollectionCounters, StayExact)
{
    const TCounterCase& c = GetParam();
    TTestItems items(c.global);
    items.AddIn(0, "a");
    items.AddIn(0, "b");
    items.AddIn(1, "c");
    items.AddIn(2, "d");
    c.change(items);
    EXPECT_EQ(items.CheckedCount(), c.checked);
    EXPECT_EQ(items.SelectedCount(), c.selected);
    EXPECT_EQ(items.VisibleCount(), c.visible);
    EXPECT_EQ(items.GetCheckedVirtualCount(), c.checkedVirtual);
    EXPECT_EQ(items.RemovedCount(), c.removed);

    int checked = 0;
    int selected = 0;
    for (int i = 0; i < items.Count(); ++i) {
        checked += items.Item(i)->GetChecked() ? 1 : 0;
        selected += items.Item(i)->GetSelected() ? 1 : 0;
    }
    EXPECT_EQ(checked, items.CheckedCount()) << "the counter agrees with the items";
    EXPECT_EQ(selected, items.SelectedCount());
}

// Asking each item for its virtual check is what registers hidden items as skipped, so the virtual
// count drops only after this call: AllHideOne expects 4 and AllHideOneAndAsk expects 3.
void AskAll(TTestItems& items)
{
    for (int i = 0; i < items.Count(); ++i) {
        items.Item(i)->GetCheckedVirtual();
    }
}

// Each case gives the global check state, a change and the expected counters. VisibleCount does
// not fall on delete or clear: after Clear it stays 4, and one more item makes it 5, while
// RemovedCount counts deletes and returns to 0 on Clear. Under the two pending states, checking an
// item adds to CheckedCount but not to the virtual count.
INSTANTIATE_TEST_SUITE_P(
    Changes, CollectionCounters,
    ::testing::Values(
        TCounterCase{"AllAdded", chk_All, [](TTestItems&) {}, 4, 0, 4, 4, 0},
        TCounterCase{"AllUncheckOne", chk_All, [](TTestItems& i) { i.At(1)->SetChecked(false); }, 3, 0, 4, 3, 0},
        TCounterCase{"AllUncheckTwiceCountsOnce", chk_All,
                     [](TTestItems& i) {
                         i.At(1)->SetChecked(false);
                         // Unchecking an item that is already unchecked must not count again, so
                         // checked stays 3.
                         i.At(1)->SetChecked(false);
                     },
                     3, 0, 4, 3, 0},
        TCounterCase{"AllUncheckThenCheck", chk_All,
                     [](TTestItems& i) {
                         i.At(1)->SetChecked(false);
                         // Checking the item again restores all four counts.
                         i.At(1)->SetChecked(true);
                     },
                     4, 0, 4, 4, 0},
        TCounterCase{"AllSelectTwo", chk_All,
                     [](TTestItems& i) {
                         i.At(0)->SetSelected(true);
                         i.At(3)->SetSelected(true);
                         // Selecting the same item twice counts once, giving two selected.
                         i.At(3)->SetSelected(true);
                     },
                     4, 2, 4, 4, 0},
        TCounterCase{"AllDeleteCheckedSelected", chk_All,
                     [](TTestItems& i) {
                         i.At(0)->SetSelected(true);
                         i.At(3)->SetSelected(true);
                         // Deleting the checked and selected item 0 leaves checked 3 and selected
                         // 1, counts one removal, and leaves VisibleCount at 4.
                         i.Delete(0);
                     },
                     3, 1, 4, 3, 1},
        TCounterCase{"AllDeleteUserUnchecked", chk_All,
                     [](TTestItems& i) {
                         i.At(2)->SetChecked(false);
                         // The deleted item was already unchecked, so checked stays 3 while
                         // removed becomes 1.
                         i.Delete(2);
                     },
                     3, 0, 4, 3, 1},
        TCounterCase{"AllClear", chk_All,
                     [](TTestItems& i) {
                         i.At(0)->SetSelected(true);
                         i.At(1)->SetChecked(false);
                         i.Delete(3);
                         // Clear after a select, an uncheck and a delete brings the checked,
                         // selected, virtual and removed counts to 0.
                         i.Clear();
                     },
                     0, 0, 4, 0, 0},
        TCounterCase{"AllClearThenAdd", chk_All,
                     [](TTestItems& i) {
                         i.Clear();
                         // After Clear, one new item adds 1 to VisibleCount, giving 5, and counts
                         // as checked under chk_All.
                         i.AddIn(5, "e");
                     },
                     1, 0, 5, 1, 0},
        TCounterCase{"AllUnCheckAll", chk_All, [](TTestItems& i) { i.UnCheckAll(); }, 0, 0, 4, 0, 0},
        TCounterCase{"AllUnCheckAllThenCheckAll", chk_All,
                     [](TTestItems& i) {
                         i.UnCheckAll();
                         // CheckAll after UnCheckAll restores four checked items.
                         i.CheckAll();
                     },
                     4, 0, 4, 4, 0},
        TCounterCase{"AllHideOne", chk_All, [](TTestItems& i) { i.At(2)->SetVisible(false); }, 4, 0, 3, 4, 0},
        TCounterCase{"AllHideOneAndAsk", chk_All,
                     [](TTestItems& i) {
                         i.At(2)->SetVisible(false);
                         // Asking twice still skips the hidden item only once, leaving the virtual
                         // count at 3.
                         AskAll(i);
                         AskAll(i);
                     },
                     4, 0, 3, 3, 0},
        TCounterCase{"AllHideShowAndAsk", chk_All,
                     [](TTestItems& i) {
                         i.At(2)->SetVisible(false);
                         AskAll(i);
                         // Once shown again, the item keeps its virtual uncheck, so the virtual
                         // count stays 3 while VisibleCount returns to 4.
                         i.At(2)->SetVisible(true);
                         AskAll(i);
                     },
                     4, 0, 4, 3, 0},
        TCounterCase{"AllDeleteHiddenSkipped", chk_All,
                     [](TTestItems& i) {
                         i.At(2)->SetVisible(false);
                         AskAll(i);
                         // Deleting the hidden, already skipped item leaves the virtual count at 3
                         // instead of 2, with one removal counted.
                         i.Delete(2);
                     },
                     3, 0, 3, 3, 1},
        TCounterCase{"AllUnCheckAllVisibleOneHidden", chk_All,
                     [](TTestItems& i) {
                         i.At(0)->SetVisible(false);
                         // Only the three visible items are unchecked; hidden item 0 stays
                         // checked, so checked is 1.
                         i.UnCheckAllVisible();
                     },
                     1, 0, 3, 1, 0},
        TCounterCase{"AllCheckAllVisibleOneHidden", chk_All,
                     [](TTestItems& i) {
                         i.UnCheckAll();
                         i.At(0)->SetVisible(false);
                         // Only the three visible items are checked again, so checked is 3.
                         i.CheckAllVisible();
                     },
                     3, 0, 3, 3, 0},
        TCounterCase{"AllBulkIgnoredInsideUpdate", chk_All,
                     [](TTestItems& i) {
                         // A bulk call between BeginUpdate and EndUpdate has no effect, so all
                         // four items stay checked.
                         i.BeginUpdate();
                         i.UnCheckAll();
                         i.EndUpdate();
                     },
                     4, 0, 4, 4, 0},
        TCounterCase{"NoneAdded", chk_None, [](TTestItems&) {}, 0, 0, 4, 0, 0},
        TCounterCase{"NoneCheckOne", chk_None, [](TTestItems& i) { i.At(0)->SetChecked(true); }, 1, 0, 4, 1, 0},
        TCounterCase{"NoneCheckThenUncheck", chk_None,
                     [](TTestItems& i) {
                         i.At(0)->SetChecked(true);
                         // Checking and then unchecking under chk_None returns every count to
                         // zero.
                         i.At(0)->SetChecked(false);
                     },
                     0, 0, 4, 0, 0},
        TCounterCase{"NoneDeleteChecked", chk_None,
                     [](TTestItems& i) {
                         i.At(0)->SetChecked(true);
                         i.At(1)->SetChecked(true);
                         // Two items are checked and one of them is deleted, leaving one checked
                         // and one removed.
                         i.Delete(0);
                     },
                     1, 0, 4, 1, 1},
        TCounterCase{"NoneCheckAll", chk_None, [](TTestItems& i) { i.CheckAll(); }, 4, 0, 4, 4, 0},
        TCounterCase{"NoneHideCheckedAndAsk", chk_None,
                     [](TTestItems& i) {
                         i.At(0)->SetChecked(true);
                         i.At(0)->SetVisible(false);
                         // The hidden checked item still counts in CheckedCount but, once asked,
                         // not in the virtual count.
                         AskAll(i);
                     },
                     1, 0, 3, 0, 0},
        TCounterCase{"NoneClear", chk_None,
                     [](TTestItems& i) {
                         i.CheckAll();
                         // Clear after CheckAll under chk_None brings the counts to zero, except
                         // VisibleCount, which stays 4.
                         i.Clear();
                     },
                     0, 0, 4, 0, 0},
        TCounterCase{"PendingAllReadsZero", chk_ResetPendingAll, [](TTestItems& i) { i.At(0)->SetChecked(true); },
                     1, 0, 4, 0, 0},
        TCounterCase{"PendingNoneReadsZero", chk_ResetPendingNone, [](TTestItems& i) { i.At(0)->SetChecked(true); },
                     1, 0, 4, 0, 0}),
    [](const ::testing::TestParamInfo<TCounterCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Virtual check

struct TVirtualCase
{
    const char* name;
    TovraGlobalCheck global;
    bool userUnchecked; // the user departed from the default before the global state was set
    // Applied after the global state; both hidden cases expect false.
    bool visible;
    bool expected;
};

void PrintTo(const TVirtualCase& c, std::ostream* os)
{
    *os << c.name;
}

class VirtualCheck : public ::testing::TestWithParam<TVirtualCase>
{
};

// The item is created under chk_All, so unchecking it marks a user change. The case's global state
// and visibility are then applied, and the virtual check is read.
TEST_P(VirtualCheck, AnswersUnderTheGlobalDefault)
{
    const TVirtualCase& c = GetParam();
    TTestItems items(chk_All);
    TTestItem* item = items.AddIn(0, "a");
    if (c.userUnchecked) {
        item->SetChecked(false);
        ASSERT_TRUE(item->UserAlteredCheckedState());
    }
    items.SetGlobalCheck(c.global);
    item->SetVisible(c.visible);
    EXPECT_EQ(item->GetCheckedVirtual(), c.expected);
}

// Read as a table: under chk_All the item is checked unless the user unchecked it; under chk_None
// only if the user changed it; under chk_ResetPendingAll always; under chk_ResetPendingNone only
// when changed; and a hidden item is never checked.
INSTANTIATE_TEST_SUITE_P(
    States, VirtualCheck,
    ::testing::Values(TVirtualCase{"All", chk_All, false, true, true},
                      TVirtualCase{"AllUserAltered", chk_All, true, true, false},
                      TVirtualCase{"None", chk_None, false, true, false},
                      TVirtualCase{"NoneUserAltered", chk_None, true, true, true},
                      TVirtualCase{"PendingAll", chk_ResetPendingAll, false, true, true},
                      TVirtualCase{"PendingAllUserAltered", chk_ResetPendingAll, true, true, true},
                      TVirtualCase{"PendingNone", chk_ResetPendingNone, false, true, false},
                      TVirtualCase{"PendingNoneUserAltered", chk_ResetPendingNone, true, true, true},
                      TVirtualCase{"HiddenAll", chk_All, false, false, false},
                      TVirtualCase{"HiddenNoneUserAltered", chk_None, true, false, false}),
    [](const ::testing::TestParamInfo<TVirtualCase>& info) { return std::string(info.param.name); });

// Three items, one of them unchecked, give a virtual count of 2. Hiding that item and asking twice
// skips it once and drops its own mark. Showing it and asking again removes the skip and records
// it as user-unchecked, so the count stays 2 throughout.
TEST(VirtualCheckMarks, HiddenItemIsSkippedOnceAndShownAgainBecomesUserUnchecked)
{
    TTestItems items(chk_All);
    for (int i = 0; i < 3; ++i) {
        items.AddIn(0, QString::number(i));
    }
    TTestItem* item = items.At(1);
    item->SetChecked(false);
    EXPECT_EQ(items.GetCheckedVirtualCount(), 2u);
    item->SetVisible(false);
    EXPECT_FALSE(item->GetCheckedVirtual());
    EXPECT_FALSE(item->GetCheckedVirtual());
    EXPECT_EQ(items.VisibleCountSkipped(), 1u) << "asked twice, counted once";
    EXPECT_FALSE(item->UserAlteredCheckedState()) << "the hidden item gives up its own mark";
    EXPECT_EQ(items.GetCheckedVirtualCount(), 2u);

    item->SetVisible(true);
    EXPECT_FALSE(item->GetCheckedVirtual());
    EXPECT_EQ(items.VisibleCountSkipped(), 0u);
    EXPECT_TRUE(item->UserAlteredCheckedState()) << "recorded as user-unchecked";
    EXPECT_EQ(items.GetCheckedVirtualCount(), 2u);
}

// Under chk_All, neither the item's nor the collection's ResetUserAltered clears the mark. Under
// chk_ResetPendingAll, a level-0 call leaves the mark and a level-1 call clears it. Under
// chk_None, checking the item marks it and counts 1, and ResetUserAlteredEx clears both the mark
// and the count.
TEST(VirtualCheckMarks, ResetOperationsFollowThePendingStates)
{
    TTestItems items(chk_All);
    TTestItem* item = items.AddIn(0, "a");
    item->SetChecked(false);
    item->ResetUserAltered();
    EXPECT_TRUE(item->UserAlteredCheckedState()) << "not under a definite global state";
    items.ResetUserAltered(1, 0, 0);
    EXPECT_TRUE(item->UserAlteredCheckedState());

    items.SetGlobalCheck(chk_ResetPendingAll);
    items.ResetUserAltered(0, -1, 0);
    EXPECT_TRUE(item->UserAlteredCheckedState()) << "only level 1 is reset";
    items.ResetUserAltered(1, 0, 0);
    EXPECT_FALSE(item->UserAlteredCheckedState());

    items.SetGlobalCheck(chk_None);
    item->SetChecked(true);
    EXPECT_EQ(items.GetCheckedVirtualCount(), 1u);
    item->ResetUserAlteredEx();
    EXPECT_FALSE(item->UserAlteredCheckedState());
    EXPECT_EQ(items.GetCheckedVirtualCount(), 0u);
}

// Setting chk_None again, although it is already in force, drops the virtual count from 1 to 0.
TEST(VirtualCheckMarks, SettingADefiniteGlobalStateResetsTheCount)
{
    TTestItems items(chk_None);
    items.AddIn(0, "a")->SetChecked(true);
    EXPECT_EQ(items.GetCheckedVirtualCount(), 1u);
    items.SetGlobalCheck(chk_None);
    EXPECT_EQ(items.GetCheckedVirtualCount(), 0u);
}

// New items take their checked state from the collection's global default, and an item with no
// collection starts checked. Other defaults of a fresh item: not creating, box and item visible,
// image and visual index -1, height 22, and an ID that differs from the other item's.
TEST(ItemCreation, StateDefaultsFollowTheCollection)
{
    TTestItems all(chk_All);
    TTestItems none(chk_None);
    EXPECT_TRUE(all.Add()->GetChecked());
    EXPECT_FALSE(none.Add()->GetChecked());
    TTestItem standalone(nullptr);
    EXPECT_TRUE(standalone.GetChecked()) << "created without a collection";
    standalone.SetChecked(false);
    EXPECT_FALSE(standalone.GetChecked());
    TovraItemFound* item = all.Add();
    EXPECT_FALSE(item->Creating());
    EXPECT_TRUE(item->GetCheckVisible());
    EXPECT_TRUE(item->GetVisible());
    EXPECT_EQ(item->ImageIndex(), -1);
    EXPECT_EQ(item->VisualIndex(), -1);
    EXPECT_EQ(item->GetHeight(), 22);
    EXPECT_NE(all.Item(0)->ID(), item->ID());
}

// ---------------------------------------------------------------------------------------------
// Groups

TEST(Groups, RecordsAreCreatedAndRemovedWithTheirVisualEvents)
{
    // Logs each structural change of a two-level collection.
    TTestItems items;
    TEventLog log;
    log.Attach(items);

    // The first item is created in group 0, which does not exist yet, so addGroup 0 comes in place
    // of addedVisual. The added event shows an empty name because Text is set afterwards, and
    // SetGroupID(0) then reports only groupChange.
    items.AddIn(0, "a");
    EXPECT_EQ(log.Take(), QStringList({"addGroup 0", "added ", "groupChange a"}))
        << "the item is created in group 0, which did not exist yet";
    // Group 0 already exists, so the second item gets addedVisual instead of addGroup.
    items.AddIn(0, "a2");
    EXPECT_EQ(log.Take(), QStringList({"added ", "addedVisual ", "groupChange a2"}));
    items.Delete(1);
    log.Take();

    TTestItem* b = static_cast<TTestItem*>(items.Add());
    b->Text = "b";
    log.Take();
    // Moving b to a new ID removes its visual and adds group record 1; group 0 stays because a
    // still belongs to it. The new record starts checked under chk_All, which gives two checked
    // groups.
    b->SetGroupID(5);
    EXPECT_EQ(log.Take(), QStringList({"removeVisual b", "addGroup 1", "groupChange b"}));
    EXPECT_EQ(items.GroupCount(), 2);
    EXPECT_EQ(items.CheckedGroupsCount(), 2);

    b->SetGroupID(5);
    EXPECT_EQ(log.Take(), QStringList({"groupChange b"})) << "fired also when the group did not change";

    TTestItem* c = items.AddIn(5, "c");
    log.Take();
    // Moving c between two existing groups gives only removeVisual and addedVisual, because group
    // 5 still holds b.
    c->SetGroupID(0);
    EXPECT_EQ(log.Take(), QStringList({"removeVisual c", "addedVisual c", "groupChange c"}));

    // Level 0 with parent -1 addresses group record 1, which is group 5.
    items.SetNodeChecked(0, -1, 1, false);
    EXPECT_EQ(items.CheckedGroupsCount(), 1);
    log.Take();
    // b was the last item of group 5, so its record goes too.
    items.DeleteItem(b);
    EXPECT_EQ(log.Take(), QStringList({"removeVisual b", "removeGroup 1"}));
    EXPECT_EQ(items.GroupCount(), 1);
    EXPECT_EQ(items.CheckedGroupsCount(), 1) << "an unchecked group record leaves the count alone";

    items.Delete(items.IndexOf(c));
    EXPECT_EQ(log.Take(), QStringList({"removeVisual c"})) << "group 0 still has an item";
    // a is the last item of group 0, so the record goes with it.
    items.Delete(0);
    EXPECT_EQ(log.Take(), QStringList({"removeVisual a", "removeGroup 0"}));
    EXPECT_EQ(items.CheckedGroupsCount(), 0);
    EXPECT_EQ(items.Grouping().Count(), 0);
}

// x keeps group 3 alive. first moves from group 0 to group 7, and then second is added into group
// 0 alone. Records are ordered by ID, so group 0 has index 0, and moving second out of it removes
// that record before second's visual is added under group 7.
TEST(Groups, FirstItemOfAGroupCreatesItsRecordAndTheSecondJoinsIt)
{
    TTestItems items;
    items.AddIn(3, "x");
    TEventLog log;
    log.Attach(items);
    TTestItem* first = static_cast<TTestItem*>(items.Add());
    first->Text = "first";
    first->SetGroupID(7);
    TTestItem* second = static_cast<TTestItem*>(items.Add());
    second->Text = "second";
    log.Take();
    second->SetGroupID(7);
    EXPECT_EQ(log.Take(), QStringList({"removeVisual second", "removeGroup 0", "addedVisual second",
                                       "groupChange second"}))
        << "group 0 held only this item";
    EXPECT_EQ(items.GetGroupItemCount(items.TranslateGroupIDToIndex(7)), 2);
}

// Group records are ordered by ID, not by first appearance: 10, 20 and 30 get indices 0, 1 and 2,
// and indices or IDs outside these give -1. Each item must be reachable as node (1, group, index)
// and must round-trip through ItemToVisualPos and ItemByVisualPos.
TEST(Groups, TwoLevelAddressingFindsEveryItem)
{
    TTestItems items;
    items.AddIn(20, "c1");
    items.AddIn(10, "b1");
    items.AddIn(20, "c2");
    items.AddIn(10, "b2");
    items.AddIn(30, "d1");
    // group 0 holds nothing after every item moved, so it is gone
    ASSERT_EQ(items.GroupCount(), 3);
    EXPECT_EQ(items.TranslateIndexToGroupID(0), 10);
    EXPECT_EQ(items.TranslateIndexToGroupID(2), 30);
    EXPECT_EQ(items.TranslateIndexToGroupID(3), -1);
    EXPECT_EQ(items.TranslateIndexToGroupID(-1), -1);
    EXPECT_EQ(items.TranslateGroupIDToIndex(20), 1);
    EXPECT_EQ(items.TranslateGroupIDToIndex(99), -1);

    QStringList seen;
    for (int group = 0; group < items.GroupCount(); ++group) {
        for (int i = 0; i < items.GetGroupItemCount(group); ++i) {
            seen << items.GetNodeText(1, group, i, 0);
        }
    }
    seen.sort();
    EXPECT_EQ(seen, QStringList({"b1", "b2", "c1", "c2", "d1"}));

    for (int i = 0; i < items.Count(); ++i) {
        TovraVisualPos pos;
        ASSERT_TRUE(items.ItemToVisualPos(items.Item(i), pos));
        EXPECT_EQ(pos.Level, 1);
        EXPECT_EQ(items.ItemByVisualPos(pos.Level, pos.IndexParent, pos.Index), items.Item(i));
    }
    // A missing group index and a missing ID both answer nullptr.
    EXPECT_EQ(items.ItemByVisualPos(1, 7, 0), nullptr);
    EXPECT_EQ(items.GetGroupItem(99, 0), nullptr);
}

// GetGroupItem answers from a cache. Deletion, ExchangeCache and Clear must each drop that cache,
// so that no freed or moved item is returned.
TEST(Groups, LookupCacheNeverAnswersWithAStaleItem)
{
    TTestItems items;
    TTestItem* a = items.AddIn(4, "a");
    TTestItem* b = items.AddIn(4, "b");
    EXPECT_EQ(items.GetGroupItem(4, 0), a);
    EXPECT_EQ(items.GetGroupItem(4, 0), a) << "served again";
    items.DeleteItem(a);
    EXPECT_EQ(items.GetGroupItem(4, 0), b) << "delete clears the cache";

    TTestItem* c = items.AddIn(4, "c");
    const TovraItemFound* second = items.GetGroupItem(4, 1);
    EXPECT_EQ(second, c);
    items.ExchangeCache(b, c, false);
    EXPECT_EQ(items.GetGroupItem(4, 1), b) << "an exchange of records clears the cache";

    items.Clear();
    EXPECT_EQ(items.GetGroupItem(4, 0), nullptr) << "clear clears the cache";
}

// Level 0 with parent -1 addresses a group record. Each setter fires OnItemChanged with no item
// and the matching visual handler with the group index. The check-visible and mark setters both go
// through the checked visual, which tells the box state apart.
TEST(Groups, GroupNodesReadAndWriteTheirRecordWithEvents)
{
    TTestItems items;
    items.AddIn(1, "a");
    items.AddIn(2, "b");
    std::vector<std::pair<QString, int>> visuals;
    int changedWithoutItem = 0;
    items.OnItemChanged = [&](TovraItemFound* item) { changedWithoutItem += item ? 0 : 1; };
    items.OnItemSelectedVisual = [&](TovraItemFound*, bool, int g) { visuals.emplace_back("selected", g); };
    items.OnItemCheckedVisual = [&](TovraItemFound*, bool checkVisible, int g) {
        visuals.emplace_back(checkVisible ? "checked/box" : "checked/nobox", g);
    };
    items.OnItemDisabledVisual = [&](TovraItemFound*, bool, int g) { visuals.emplace_back("disabled", g); };
    items.OnItemVisibleVisual = [&](TovraItemFound*, bool, int g) { visuals.emplace_back("visible", g); };

    // Record 1 belongs to group 2 and record 0 to group 1.
    items.SetNodeSelected(0, -1, 1, true);
    items.SetNodeCheckVisible(0, -1, 1, false);
    items.SetNodeChecked(0, -1, 1, false);
    items.SetNodeDisabled(0, -1, 0, true);
    items.SetNodeVisible(0, -1, 0, false);
    items.SetNodeMark(0, -1, 0, true);
    // Six setter calls give six change events without an item.
    EXPECT_EQ(changedWithoutItem, 6);
    const std::vector<std::pair<QString, int>> expected = {{"selected", 1},      {"checked/nobox", 1},
                                                           {"checked/nobox", 1}, {"disabled", 0},
                                                           {"visible", 0},       {"checked/box", 0}};
    EXPECT_EQ(visuals, expected);

    EXPECT_TRUE(items.GetNodeSelected(0, -1, 1));
    EXPECT_FALSE(items.GetNodeChecked(0, -1, 1));
    EXPECT_EQ(items.CheckedGroupsCount(), 1);
    EXPECT_TRUE(items.GetNodeMark(0, -1, 0));
    EXPECT_TRUE(items.GetNodeChecked(0, -1, 0)) << "the mark leaves the check bit alone";
    items.SetNodeMark(0, -1, 0, false);
    EXPECT_FALSE(items.GetNodeMark(0, -1, 0));
    EXPECT_TRUE(items.GetNodeChecked(0, -1, 0));
    items.SetNodeMark(0, -1, 0, true);
    items.SetNodeChecked(0, -1, 0, false);
    EXPECT_FALSE(items.GetNodeMark(0, -1, 0)) << "unchecking stores 0 and so clears the mark";

    // CheckedGroupsCount follows changes of the check bit only, so repeated clears or repeated
    // sets count once.
    items.SetNodeChecked(0, -1, 1, false);
    EXPECT_EQ(items.CheckedGroupsCount(), 0) << "clearing a clear bit does not count twice";
    items.SetNodeChecked(0, -1, 1, true);
    items.SetNodeChecked(0, -1, 1, true);
    EXPECT_EQ(items.CheckedGroupsCount(), 1);

    // Expanded, sorted and per-column height adjustments are stored per record; ResetSortedForAll
    // clears the sorted flag of each record.
    items.SetNodeExpanded(0, -1, 1, true);
    items.SetNodeSorted(0, -1, 1, true);
    items.SetNodeColumnHeightAdj(0, -1, 1, 2, 7);
    EXPECT_TRUE(items.GetNodeExpanded(0, -1, 1));
    EXPECT_EQ(items.GetNodeColumnHeightAdj(0, -1, 1, 2), 7);
    items.ResetSortedForAll();
    EXPECT_FALSE(items.GetNodeSorted(0, -1, 1));

    // Missing nodes: the check and the mark answer true, everything else false.
    EXPECT_TRUE(items.GetNodeChecked(0, -1, 9));
    EXPECT_TRUE(items.GetNodeChecked(1, 0, 9));
    EXPECT_TRUE(items.GetNodeMark(0, -1, 9));
    EXPECT_TRUE(items.GetNodeMark(1, 0, 0)) << "any level-1 node";
    EXPECT_FALSE(items.GetNodeSelected(0, -1, 9));
    EXPECT_FALSE(items.GetNodeVisible(1, 0, 9));

    // Level 1 goes to the item.
    items.SetNodeSelected(1, 0, 0, true);
    EXPECT_TRUE(items.Item(0)->GetSelected());
    EXPECT_EQ(items.SelectedCount(), 1);
}

TEST(Groups, PresentationQueriesAnswerNeutrallyInsideAnUpdate)
{
    TTestItems items;
    TTestItem* item = items.AddIn(1, "text");
    item->SetHeight(40);
    item->SetImageIndex(0, 0, 3);
    item->SetSelected(true);
    EXPECT_EQ(items.GetNodeText(1, 0, 0, 0), "text");
    EXPECT_EQ(items.GetNodeHeight(1, 0, 0), 40);
    EXPECT_EQ(items.GetNodeImageIndex(1, 0, 0, 0, 0), 3);
    // Between BeginUpdate and EndUpdate, the text, height and image getters answer neutral values
    // (empty text, height 22 and image -1) instead of the item's own values.
    items.BeginUpdate();
    EXPECT_EQ(items.GetNodeText(1, 0, 0, 0), "");
    EXPECT_EQ(items.GetNodeHeight(1, 0, 0), 22);
    EXPECT_EQ(items.GetNodeImageIndex(1, 0, 0, 0, 0), -1);
    EXPECT_TRUE(items.GetNodeSelected(1, 0, 0)) << "state getters still answer";
    items.EndUpdate();
}

// Group 1 holds three of the five items. DeleteGroup brackets the removal with begin and end
// events, the begin event carrying 3, and removes the items last to first, each with groupItem
// then removeVisual and no removeGroup event. Afterwards group 1 is gone from the counts, the
// per-item index holds no spare capacity, updating is allowed again and the update count is back
// to 0.
TEST(Groups, DeleteGroupRemovesItsItemsAndRecords)
{
    TTestItems items;
    items.AddIn(1, "a1");
    items.AddIn(2, "b1");
    items.AddIn(1, "a2");
    items.AddIn(2, "b2");
    items.AddIn(1, "a3");
    const int checkedGroups = items.CheckedGroupsCount();
    TEventLog log;
    log.Attach(items);

    items.DeleteGroup(1);
    EXPECT_EQ(log.Take(),
              QStringList({"groupItemsBegin 3", "groupItem a3", "removeVisual a3", "groupItem a2",
                           "removeVisual a2", "groupItem a1", "removeVisual a1", "groupItemsEnd"}));
    ASSERT_EQ(items.Count(), 2);
    EXPECT_EQ(items.GroupCount(), 1);
    EXPECT_EQ(items.CheckedGroupsCount(), checkedGroups - 1);
    EXPECT_EQ(items.Grouping().QuickCountItems(1), 0);
    EXPECT_EQ(items.Grouping().QuickCountItems(2), 2);
    EXPECT_EQ(items.Grouping().Capacity(), items.Grouping().Count()) << "the per-item index is shrunk";
    EXPECT_TRUE(items.UpdateGIDAllowed());
    EXPECT_EQ(items.UpdateCount(), 0);
    EXPECT_EQ(items.GetGroupItem(2, 1)->GetText(0), "b2");

    // An unknown ID fires no event.
    items.DeleteGroup(42);
    EXPECT_TRUE(log.Take().isEmpty()) << "a group without records is left alone";
}

// The first removal handler throws. The end event must still fire, and the update state must be
// restored before the exception leaves DeleteGroup.
TEST(Groups, DeleteGroupEndsCleanlyWhenAHandlerThrows)
{
    TTestItems items;
    items.AddIn(1, "a");
    items.AddIn(1, "b");
    bool ended = false;
    items.OnRemoveGroupItem = [](TovraItemFound*) { throw std::runtime_error("handler failed"); };
    items.OnRemoveGroupItemsEnd = [&](TovraItemsFound*) { ended = true; };
    EXPECT_THROW(items.DeleteGroup(1), std::runtime_error);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(items.UpdateGIDAllowed());
    EXPECT_EQ(items.UpdateCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Predicate removal

TEST(RemoveDesired, NothingSelectedRemovesNothingButStillBracketsTheRun)
{
    TTestItems items;
    items.AddIn(1, "a");
    items.AddIn(1, "b");
    TEventLog log;
    log.Attach(items);
    int asked = 0;
    items.OnRemoveItem = [&](TovraItemFound*, bool&) { ++asked; };
    items.RemoveDesired(rcSelected);
    EXPECT_EQ(items.Count(), 2);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(log.Take(), QStringList({"removeBegin", "removeEnd"}));
}

struct TRemoveCase
{
    const char* name;
    TovraRemoveCondition condition;
    QStringList kept;
};

void PrintTo(const TRemoveCase& c, std::ostream* os)
{
    *os << c.name;
}

class RemoveConditions : public ::testing::TestWithParam<TRemoveCase>
{
};

// a and c are selected while b and d are unchecked, so a and c are also the checked ones.
// rcSelected and rcChecked both keep b and d, rcNotSelected keeps a and c, and rcAll keeps
// nothing.
TEST_P(RemoveConditions, RemoveExactlyTheMatchingItems)
{
    const TRemoveCase& c = GetParam();
    TTestItems items;
    for (const char* text : {"a", "b", "c", "d"}) {
        items.AddIn(1, text);
    }
    items.At(0)->SetSelected(true);
    items.At(2)->SetSelected(true);
    items.At(1)->SetChecked(false);
    items.At(3)->SetChecked(false);
    items.RemoveDesired(c.condition);
    QStringList kept;
    for (int i = 0; i < items.Count(); ++i) {
        kept << items.At(i)->Text;
    }
    EXPECT_EQ(kept, c.kept);
    // The run must close its update bracket, leaving UpdateCount at 0.
    EXPECT_EQ(items.UpdateCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Conditions, RemoveConditions,
                         ::testing::Values(TRemoveCase{"Selected", rcSelected, {"b", "d"}},
                                           TRemoveCase{"Checked", rcChecked, {"b", "d"}},
                                           TRemoveCase{"NotSelected", rcNotSelected, {"a", "c"}},
                                           TRemoveCase{"All", rcAll, {}}),
                         [](const ::testing::TestParamInfo<TRemoveCase>& info) {
                             return std::string(info.param.name);
                         });

// The run starts from the last item: d is removed, and the handler cancels c, so c stays and a and
// b are never asked. The end event still fires. Cancelled stays set until the next run, which
// starts uncancelled and removes all three.
TEST(RemoveDesired, CancelKeepsTheItemAndStopsTheRun)
{
    TTestItems items;
    for (const char* text : {"a", "b", "c", "d"}) {
        items.AddIn(1, text);
    }
    QStringList asked;
    items.OnRemoveItem = [&](TovraItemFound* item, bool& cancelled) {
        asked << static_cast<TTestItem*>(item)->Text;
        cancelled = static_cast<TTestItem*>(item)->Text == "c";
    };
    bool ended = false;
    items.OnRemoveEnd = [&](TovraItemsFound*) { ended = true; };
    items.RemoveDesired(rcAll);
    EXPECT_EQ(asked, QStringList({"d", "c"})) << "walked from last to first, stopped at the cancel";
    EXPECT_TRUE(items.Cancelled());
    EXPECT_EQ(items.Count(), 3);
    EXPECT_EQ(items.At(2)->Text, "c");
    EXPECT_TRUE(ended);
    items.OnRemoveItem = nullptr;
    items.RemoveDesired(rcAll);
    EXPECT_FALSE(items.Cancelled()) << "each run starts uncancelled";
    EXPECT_EQ(items.Count(), 0);
}

// A single-group run removes only the items of group 9, last first. With the grouped flag set, the
// run goes group by group in index order (group 1 before group 3), last first within each, and
// leaves no group records.
TEST(RemoveDesired, GroupOrderAndSingleGroupRuns)
{
    TTestItems items;
    items.AddIn(9, "z1");
    items.AddIn(3, "c1");
    items.AddIn(9, "z2");
    items.AddIn(3, "c2");
    QStringList order;
    items.OnRemoveItem = [&](TovraItemFound* item, bool&) { order << static_cast<TTestItem*>(item)->Text; };
    items.RemoveDesiredGroup(9, rcAll);
    EXPECT_EQ(order, QStringList({"z2", "z1"}));
    EXPECT_EQ(items.Count(), 2);

    items.AddIn(1, "a1");
    order.clear();
    items.RemoveDesired(rcAll, true);
    EXPECT_EQ(order, QStringList({"a1", "c2", "c1"})) << "group by group in index order";
    EXPECT_EQ(items.GroupCount(), 0);
}

// The predicate overload removes the items for which it returns true, here the two whose text
// starts with "drop". RemoveFocused then removes the item that ChangeFocused made focused, keep2.
TEST(RemoveDesired, CustomPredicateAndFocusedRemoval)
{
    TTestItems items;
    for (const char* text : {"keep", "drop", "keep2", "drop2"}) {
        items.AddIn(0, text);
    }
    items.RemoveDesired(
        [](TovraItemFound* item) { return static_cast<TTestItem*>(item)->Text.startsWith("drop"); });
    ASSERT_EQ(items.Count(), 2);
    items.ChangeFocused(items.Item(1));
    items.RemoveFocused();
    ASSERT_EQ(items.Count(), 1);
    EXPECT_EQ(items.At(0)->Text, "keep");
}

// An exception from OnRemoveItem propagates out of RemoveDesired, but the end event has already
// fired and the update count is back to 0.
TEST(RemoveDesired, ErrorsStillEndTheRun)
{
    TTestItems items;
    items.AddIn(0, "a");
    bool ended = false;
    items.OnRemoveEnd = [&](TovraItemsFound*) { ended = true; };
    items.OnRemoveItem = [](TovraItemFound*, bool&) { throw std::runtime_error("boom"); };
    EXPECT_THROW(items.RemoveDesired(rcAll), std::runtime_error);
    EXPECT_TRUE(ended);
    EXPECT_EQ(items.UpdateCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Bulk operations, selection, actions, layout signature

TEST(Bulk, CheckAllNotifiesOnceAndSetsEveryGroupRecord)
{
    TTestItems items(chk_None);
    items.AddIn(1, "a");
    items.AddIn(2, "b");
    items.AddIn(2, "c");
    items.SetNodeVisible(0, -1, 0, false);
    int changes = 0;
    items.OnItemChanged = [&](TovraItemFound*) { ++changes; };
    items.CheckAll();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(items.CheckedGroupsCount(), 2);
    EXPECT_EQ(int(items.GroupingStat().Item(0)->Checked), 0xFFFF);
    items.UnCheckAllVisible();
    EXPECT_EQ(items.CheckedGroupsCount(), 0);
    EXPECT_EQ(int(items.GroupingStat().Item(0)->Checked), 0xFFFF) << "the hidden group record is left alone";
    EXPECT_EQ(int(items.GroupingStat().Item(1)->Checked), 0);
    items.UnCheckAll();
    items.CheckAllGroupsOnly();
    EXPECT_EQ(items.CheckedCount(), 0) << "items are left alone";
    EXPECT_EQ(items.CheckedGroupsCount(), 2);
}

// SelectGroup selects both items of group 1. The qint32 cast picks the non-bool ClearSelection
// overload, which here clears the selection of a, b and record 0.
TEST(Bulk, SelectionByGroupAndClearingAroundTheFocus)
{
    TTestItems items;
    TTestItem* a = items.AddIn(1, "a");
    TTestItem* b = items.AddIn(1, "b");
    TTestItem* c = items.AddIn(2, "c");
    items.SelectGroup(1);
    EXPECT_EQ(items.SelectedCount(), 2);
    items.SetNodeSelected(0, -1, 0, true);
    items.ClearSelection(qint32(1));
    EXPECT_EQ(items.SelectedCount(), 0);
    EXPECT_FALSE(items.GetNodeSelected(0, -1, 0));

    a->SetSelected(true);
    b->SetSelected(true);
    c->SetSelected(true);
    b->SetFocused(true);
    items.SetNodeFocused(0, -1, 1, true);
    items.SetNodeSelected(0, -1, 1, true);
    // With b focused and record 1 (group 2) focused, ClearSelection(true) keeps the focused item,
    // the items of the focused group and that group's record selected; ClearSelection(false) then
    // clears them all.
    items.ClearSelection(true);
    EXPECT_FALSE(a->GetSelected());
    EXPECT_TRUE(b->GetSelected()) << "the focused item stays selected";
    EXPECT_TRUE(c->GetSelected()) << "items of a focused group stay selected";
    EXPECT_TRUE(items.GetNodeSelected(0, -1, 1));
    items.ClearSelection(false);
    EXPECT_EQ(items.SelectedCount(), 0);
    EXPECT_FALSE(items.GetNodeSelected(0, -1, 1));
}

// SetAction(3) grows the table to four entries, filling the gap with empty actions. DoItemAction
// does nothing for an empty entry, an index past the end or a negative index; only entry 3 runs,
// and it receives the item and column 2.
TEST(Bulk, ActionsAreRunByNumberAndGrowTheTable)
{
    TTestItems items;
    TovraItemFound* item = items.AddIn(0, "a");
    std::vector<std::pair<TovraItemFound*, int>> runs;
    items.SetAction(3, [&](TovraItemFound* target, int column) { runs.emplace_back(target, column); });
    EXPECT_FALSE(items.GetAction(0)) << "the gap is filled with none";
    items.DoItemAction(item, 0, 1);
    items.DoItemAction(item, 7, 1);
    items.DoItemAction(item, -1, 1);
    items.DoItemAction(item, 3, 2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, item);
    EXPECT_EQ(runs[0].second, 2);
}

// Two collections with equal column widths and options must give the same value, one changed width
// must give a different value, and a collection with no columns gives 1.
TEST(Bulk, UniqueCharacteristicsDependsOnlyOnTheColumnLayout)
{
    TTestItems first;
    TTestItems second;
    first.columns = {{45, 206}, {20, 746}};
    second.columns = {{45, 206}, {20, 746}};
    const qint32 value = first.UniqueCharacteristics();
    EXPECT_EQ(value, first.UniqueCharacteristics());
    EXPECT_EQ(value, second.UniqueCharacteristics());
    EXPECT_GE(value, 1);
    second.columns[1].first = 21;
    EXPECT_NE(value, second.UniqueCharacteristics());
    TTestItems empty;
    // Fixed generator: the value for a layout is the same on every machine and build.
    EXPECT_EQ(empty.UniqueCharacteristics(), 1);
    EXPECT_EQ(value, 893901505);
}

// A plain TovraItemFound has no sizing, repainting, XML or comparison of its own. Those calls, and
// the collection's file loading and saving, throw EAbstractError, while the action queries answer
// with neutral values.
TEST(Bulk, AbstractOperationsRaise)
{
    TTestItems items;
    TovraItemFound plain(&items);
    EXPECT_THROW(plain.UpdateSize(QRect()), EAbstractError);
    EXPECT_THROW(plain.RepaintControl(), EAbstractError);
    EXPECT_THROW(plain.XML(), EAbstractError);
    EXPECT_THROW(plain.DoCompare(plain, 0), EAbstractError);
    EXPECT_THROW(items.LoadFromFile("x"), EAbstractError);
    EXPECT_THROW(items.SaveToFile("x"), EAbstractError);
    EXPECT_EQ(plain.WithinAction(0, 0), NoActionRect());
    EXPECT_EQ(plain.DefinedActionsCount(), 0);
    EXPECT_EQ(plain.VerticalAlignment(), -1);
}

// Sort(0) orders ascending through DoCompare, and passing true as the second argument reverses the
// order.
TEST(Bulk, SortOrdersItemsByTheColumn)
{
    TTestItems items;
    for (const char* text : {"c", "a", "d", "b"}) {
        items.AddIn(0, text);
    }
    items.Sort(0);
    QStringList order;
    for (int i = 0; i < items.Count(); ++i) {
        order << items.At(i)->Text;
    }
    EXPECT_EQ(order, QStringList({"a", "b", "c", "d"}));
    items.Sort(0, true);
    EXPECT_EQ(items.At(0)->Text, "d");
}

// Assign copies through the setters, so the collection's counters follow: the target joins group
// 4, becomes selected (two selected), becomes unchecked (no checked item left) and takes image
// index 6.
TEST(Bulk, AssignCopiesStateThroughTheSetters)
{
    TTestItems items(chk_All);
    TTestItem* source = items.AddIn(4, "s");
    source->SetSelected(true);
    source->SetChecked(false);
    source->SetImageIndexValue(6);
    TTestItem* target = items.AddIn(0, "t");
    target->Assign(*source);
    EXPECT_EQ(target->GroupID(), 4);
    EXPECT_FALSE(target->GetChecked());
    EXPECT_TRUE(target->GetSelected());
    EXPECT_EQ(target->ImageIndex(), 6);
    EXPECT_EQ(items.SelectedCount(), 2);
    EXPECT_EQ(items.CheckedCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Flat lists and embedded controls

class TFakeControl final : public IovraItemControl
{
public:
    // Counts itself into *alive on construction and out on destruction, so the factory's alive is
    // the number of controls not yet freed.
    explicit TFakeControl(bool delay, int* alive) : delay(delay), alive(alive) { ++*alive; }
    ~TFakeControl() override { --*alive; }
    bool delay;
    int* alive;
    bool checked = false;
    bool visible = true;
    QObject* parent = nullptr;
    QRect geometry;
    int invalidated = 0;
    // Holds the handler the item registers; the tests call it to act as the user toggling the box.
    std::function<void()> contentChange;
    // Called before the control is destroyed elsewhere, so the item can drop its pointer to it.
    std::function<void()> beforeDestruction;

    bool ControlChecked() const override { return checked; }
    void SetControlChecked(bool value) override { checked = value; }
    void SetOnContentChange(std::function<void()> handler) override { contentChange = std::move(handler); }
    void SetOnBeforeDestruction(std::function<void()> handler) override
    {
        beforeDestruction = std::move(handler);
    }
    QObject* ControlParent() const override { return parent; }
    void SetControlParent(QObject* value) override { parent = value; }
    void SetControlVisible(bool value) override { visible = value; }
    bool ControlVisible() const override { return visible; }
    void SetControlGeometry(const QRect& rect) override { geometry = rect; }
    void MoveControl(const QPoint& topLeft) override { geometry.moveTopLeft(topLeft); }
    QRect ControlGeometry() const override { return geometry; }
    void InvalidateControl() override { ++invalidated; }
};

class TFakeFactory final : public IovraItemControlFactory
{
public:
    int alive = 0;
    std::vector<TFakeControl*> made;
    // The item takes over the control: the tests expect alive to return to 0 once the item is
    // deleted, so pointers left in made must not be used after that.
    IovraItemControl* CreateItemControl(bool delayForClick) override
    {
        made.push_back(new TFakeControl(delayForClick, &alive));
        return made.back();
    }
};

class TFlatItem : public TovraExtendedItem
{
public:
    using TovraExtendedItem::TovraExtendedItem;
    // Passed to the factory as delayForClick when the item creates its control.
    bool DelayForClick() const override { return true; }
    QString GetText(int) const override { return QStringLiteral("row %1").arg(ID()); }
};

class TFlatItems : public TovraExtendedItems
{
public:
    // Only column 1 carries the given options, so this one constructor argument decides whether
    // items ask for a control.
    explicit TFlatItems(int options) : TovraExtendedItems(ItemClassOf<TFlatItem>()), fOptions(options) {}
    int ColumnCount() const override { return 2; }
    int GetColumnOptions(int column) const override { return column == 1 ? fOptions : 0; }

private:
    int fOptions;
};

// Without groups, each item is its own level-0 node: three items give three groups, the group ID
// equals the item index, and node (0, -1, i) is item i. Check support is on, multi-select is off,
// and no control exists without a factory.
TEST(FlatList, LevelZeroAddressesTheItemsThemselves)
{
    TFlatItems items(0);
    for (int i = 0; i < 3; ++i) {
        items.Add();
    }
    EXPECT_EQ(items.GroupCount(), 3);
    EXPECT_EQ(items.EstLevelCount(), 1);
    EXPECT_EQ(items.TranslateIndexToGroupID(2), 2);
    EXPECT_EQ(items.GetNodeText(0, -1, 1, 0), items.Item(1)->GetText(0));
    items.SetNodeChecked(0, -1, 2, false);
    EXPECT_FALSE(items.Item(2)->GetChecked());
    EXPECT_EQ(items.CheckedCount(), 2);
    TovraVisualPos pos;
    ASSERT_TRUE(items.ItemToVisualPos(items.Item(2), pos));
    EXPECT_EQ(pos.Level, 0);
    EXPECT_EQ(pos.IndexParent, -1);
    EXPECT_EQ(pos.Index, 2);
    EXPECT_TRUE(items.ViewOptions().CheckSupport);
    EXPECT_FALSE(items.ViewOptions().MultiSelect);
    EXPECT_EQ(items.Item(0)->Control(), nullptr) << "no control without a factory";
}

TEST(FlatList, ItemsOwnACheckBoxWhenAColumnAsksForOne)
{
    TFakeFactory factory;
    {
        // These options lack the check-box bit, so no control is made; the block destroys this
        // collection before the next one is built.
        TFlatItems without(1 | 2 | 512);
        without.SetControlFactory(&factory);
        without.Add();
        EXPECT_TRUE(factory.made.empty()) << "no column has the check-box bit";
    }
    TFlatItems items(kColumnOptionCheckBoxControl);
    items.SetControlFactory(&factory);
    // Going through Item(Add()->Index()) returns the new item with its extended type.
    TovraExtendedItem* item = items.Item(items.Add()->Index());
    ASSERT_EQ(factory.made.size(), 1u);
    TFakeControl* control = factory.made[0];
    EXPECT_TRUE(control->delay) << "the item's delay flag picks the control";
    // The new control starts checked, because the item starts checked under the default.
    EXPECT_TRUE(control->checked) << "starts mirroring the item";

    int changes = 0;
    items.OnItemChanged = [&](TovraItemFound*) { ++changes; };
    // Unchecking the box and firing its content change must uncheck the item, with one change
    // event.
    control->checked = false;
    control->contentChange();
    EXPECT_FALSE(item->GetChecked()) << "a toggle of the box checks the row";
    EXPECT_EQ(changes, 1);
    item->SetExternalObjectProp(true);
    EXPECT_TRUE(item->ExternalObjectProp().toBool());

    // In a 100-wide rect the control sits at the margin of 40, one pixel down, and is shown; a
    // 45-wide rect hides it.
    item->UpdateSize(QRect(0, 0, 100, 20));
    EXPECT_EQ(static_cast<TovraExtendedItem*>(item)->ControlMargin(), 40);
    EXPECT_TRUE(control->visible);
    EXPECT_EQ(control->geometry.topLeft(), QPoint(40, 1));
    item->UpdateSize(QRect(0, 0, 45, 20));
    EXPECT_FALSE(control->visible) << "too narrow for the box";

    // HideControl is called first with no parent and then with a parent set. ResetParentForControl
    // clears the parent, and RepaintControl invalidates the control once.
    item->HideControl();
    item->UpdateSize(QRect(0, 0, 100, 20));
    QObject parent;
    item->SetParentForControl(&parent);
    item->HideControl();
    EXPECT_FALSE(control->visible);
    item->ResetParentForControl();
    EXPECT_EQ(control->parent, nullptr);
    item->RepaintControl();
    EXPECT_EQ(control->invalidated, 1);

    items.Delete(0);
    EXPECT_EQ(factory.alive, 0) << "the item frees its control";
}

// The control's before-destruction handler makes the item forget it, so the later repaint and
// Clear leave the already freed control alone, and alive is 0 after the manual delete.
TEST(FlatList, AControlDestroyedElsewhereIsForgotten)
{
    TFakeFactory factory;
    TFlatItems items(kColumnOptionCheckBoxControl);
    items.SetControlFactory(&factory);
    TovraExtendedItem* item = items.Item(items.Add()->Index());
    TFakeControl* control = factory.made[0];
    control->beforeDestruction();
    delete control;
    EXPECT_EQ(item->Control(), nullptr);
    item->RepaintControl();
    items.Clear();
    EXPECT_EQ(factory.alive, 0);
}

// ---------------------------------------------------------------------------------------------
// Text output

int CountPixels(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixelColor(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

// The text holds a tab between a plain part and a link part drawn in LinkColour. top must advance
// by the result height plus HeightAdvancePx, that is 10 + Height + 3, and LinkRect must start
// right of 0.
TEST(OutputText, DrawsLinksUnderlinedInTheLinkColourAndReportsTheirPlace)
{
    QImage image(300, 80, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter canvas(&image);
    TovraOutputTextParams params;
    params.Text = QStringLiteral("Label:\tW32.Test");
    params.Colour = Qt::black;
    params.FontSize = 10;
    params.OffsetLeft = 5;
    params.CellRight = 290;
    params.HeightAdvancePx = 3;
    params.OneTabStop = 4;
    int top = 10;
    const TovraOutputTextResult result = TovraItemsFound::OutputText(canvas, params, top);
    canvas.end();

    EXPECT_GT(result.Height, 0);
    EXPECT_EQ(top, 10 + result.Height + 3);
    EXPECT_GT(result.LinkRect.left(), 0) << "the link follows the plain part";
    EXPECT_GT(result.LinkRect.width(), 0);
    EXPECT_GT(CountPixels(image, TovraItemsFound::LinkColour()), 0);
    EXPECT_GT(CountPixels(image, Qt::black), 0);

    QImage selected(300, 40, QImage::Format_RGB32);
    selected.fill(Qt::white);
    QPainter selectedCanvas(&selected);
    // Here the whole text is a link on a selected and focused row: LinkRect starts at 0, and no
    // pixel uses the link colour.
    params.Text = QStringLiteral("W32.Test");
    params.IsLink = true;
    params.SelectedAndFocused = true;
    top = 0;
    const TovraOutputTextResult plainResult = TovraItemsFound::OutputText(selectedCanvas, params, top);
    selectedCanvas.end();
    EXPECT_EQ(plainResult.LinkRect.left(), 0);
    EXPECT_EQ(CountPixels(selected, TovraItemsFound::LinkColour()), 0)
        << "a selected, focused row keeps its colour";
}

// With WordBreak on in a 60-pixel cell, the ten words must wrap to more than twice the single-line
// height, with the reported width at most 60.
TEST(OutputText, WordBreakWrapsInsideTheCell)
{
    QImage image(200, 200, QImage::Format_RGB32);
    QPainter canvas(&image);
    TovraOutputTextParams params;
    params.Text = QStringLiteral("one two three four five six seven eight nine ten");
    params.Colour = Qt::black;
    params.CellRight = 60;
    int singleTop = 0;
    const int singleHeight = TovraItemsFound::OutputText(canvas, params, singleTop).Height;
    params.WordBreak = true;
    int wrappedTop = 0;
    const TovraOutputTextResult wrapped = TovraItemsFound::OutputText(canvas, params, wrappedTop);
    EXPECT_GT(wrapped.Height, singleHeight * 2);
    EXPECT_LE(wrapped.Width, 60);
}

} // namespace
