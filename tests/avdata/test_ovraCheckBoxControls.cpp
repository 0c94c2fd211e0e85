/*
 * Checks the check-box controls against a manual clock, so the 500 ms toggle window can be stepped
 * exactly. The delay box is clicked at chosen offsets from its last accepted toggle. The plain box
 * is checked so that only user clicks, not mirrored item state, raise OnContentChange. A
 * one-column collection whose items ask for a click delay checks that the control factory gives
 * each row a delay box. That box must stay bound to its item's checked state and must survive its
 * parent window being destroyed.
 */
#include "avdata/ovraCheckBoxControls.h"
#include "avdata/ovraExtendedCollections.h"

#include <QWidget>

#include <gtest/gtest.h>
#include <memory>

namespace {

// Clock that moves only when a test assigns to now, so each click lands at an exact millisecond
// offset.
class TManualClock final : public IClock
{
public:
    // Starts at 1000 so an accepted toggle at time zero cannot be confused with a box that has
    // never toggled.
    qint64 now = 1000;
    QDateTime CurrentDateTime() const override { return QDateTime::fromMSecsSinceEpoch(now); }
    qint64 MonotonicMs() const override { return now; }
};

struct TClickCase
{
    const char* name;
    qint64 secondClickAfterMs;
    bool accepted;
};

// Lets gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const TClickCase& c, std::ostream* os)
{
    *os << c.name;
}

class DelayCheckBox : public ::testing::TestWithParam<TClickCase>
{
};

// The first click at the starting time is always accepted. The second comes secondClickAfterMs
// later: an accepted one unchecks the box and counts a second change, an ignored one leaves both
// as they were.
TEST_P(DelayCheckBox, IgnoresAToggleWithin500msOfTheLastAcceptedOne)
{
    TManualClock clock;
    TovraCheckBoxWNotifyDelay box(nullptr, clock);
    int changes = 0;
    box.OnContentChange = [&] { ++changes; };
    box.click();
    EXPECT_TRUE(box.isChecked());
    EXPECT_EQ(changes, 1);

    clock.now += GetParam().secondClickAfterMs;
    box.click();
    EXPECT_EQ(box.isChecked(), !GetParam().accepted);
    EXPECT_EQ(changes, GetParam().accepted ? 2 : 1);
}

// 499 and 500 sit on either side of the boundary, so 500 ms after the last accepted toggle is
// already accepted.
INSTANTIATE_TEST_SUITE_P(Times, DelayCheckBox,
                         ::testing::Values(TClickCase{"At300", 300, false}, TClickCase{"At499", 499, false},
                                           TClickCase{"At500", 500, true}, TClickCase{"At600", 600, true}),
                         [](const ::testing::TestParamInfo<TClickCase>& info) {
                             return std::string(info.param.name);
                         });

// Clicks land at 1000 (accepted), 1300 (ignored, 300 ms) and 1600 (600 ms after 1000, accepted).
// If the ignored click had restarted the wait, 1600 would be only 300 ms after it and would be
// dropped too.
TEST(DelayCheckBoxTimes, AnIgnoredClickDoesNotRestartTheWait)
{
    TManualClock clock;
    TovraCheckBoxWNotifyDelay box(nullptr, clock);
    box.click();
    clock.now += 300;
    box.click();
    clock.now += 300;
    box.click();
    // Checked by the first click, unchecked by the third, so two accepted toggles leave it
    // unchecked.
    EXPECT_FALSE(box.isChecked()) << "600 ms after the accepted toggle";
    EXPECT_EQ(box.LastToggleMs(), 1600);
}

TEST(PlainCheckBox, AcceptsEveryClickAndIgnoresProgrammaticChanges)
{
    TovraCheckBoxWNotify box;
    int changes = 0;
    box.OnContentChange = [&] { ++changes; };
    box.click();
    box.click();
    EXPECT_EQ(changes, 2);
    // SetControlChecked is the path used to mirror an item's state into the box, so it must not
    // count as a content change.
    box.SetControlChecked(true);
    EXPECT_TRUE(box.ControlChecked());
    EXPECT_EQ(changes, 2) << "mirroring the item is not a user change";
}

class TBoxItem : public TovraExtendedItem
{
public:
    using TovraExtendedItem::TovraExtendedItem;
    // Makes the factory build the delay variant of the box for this item.
    bool DelayForClick() const override { return true; }
};

class TBoxItems : public TovraExtendedItems
{
public:
    TBoxItems() : TovraExtendedItems(ItemClassOf<TBoxItem>()) {}
    int ColumnCount() const override { return 1; }
    // Marks the single column as a check-box column, which is what makes the factory attach a box
    // to each row.
    int GetColumnOptions(int) const override { return kColumnOptionCheckBoxControl; }
};

TEST(RowCheckBox, TogglesTheRowAndSurvivesItsParentWindow)
{
    TManualClock clock;
    TovraCheckBoxControlFactory factory(clock);
    TBoxItems items;
    items.SetControlFactory(&factory);
    TovraExtendedItem* item = items.Item(items.Add()->Index());
    auto* box = dynamic_cast<TovraCheckBoxWNotifyDelay*>(item->Control());
    ASSERT_NE(box, nullptr);
    // A new row starts checked, and its box shows that state.
    EXPECT_TRUE(box->isChecked());

    // The click goes through the box and reaches the item and the collection's checked count, not
    // only the widget.
    box->click();
    EXPECT_FALSE(item->GetChecked());
    EXPECT_EQ(items.CheckedCount(), 0);

    auto window = std::make_unique<QWidget>();
    // Parenting the box to a real window checks that the item hands its control over to that
    // parent.
    item->SetParentForControl(window.get());
    EXPECT_EQ(item->ParentForControl(), window.get());
    item->UpdateSize(QRect(0, 0, 100, 22));
    EXPECT_EQ(box->pos(), QPoint(40, 1));
    // Destroying the window destroys the box it owns as a Qt child. The item has to notice this,
    // or Control() would return a dangling pointer.
    window.reset();
    EXPECT_EQ(item->Control(), nullptr) << "the window took the box with it";
    // Clearing after the box is gone checks that the item does not touch the destroyed control
    // again.
    items.Clear();
}

} // namespace
