/*
 * Tests a table of group records kept in ascending SortedGID order, through the search calls the
 * collections use. Fill inserts each record where QuickSearchArray points. A parameterised suite
 * then checks one group's bounds, count, end and indexed lookups against expected numbers, and
 * checks that the whole table stays in order. Further tests cover finding one record by group and
 * ID, indexed lookups that run past a group's run, record defaults, address stability and Clear.
 */
#include "avdata/ovraSortedArrays.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Builds a table the way the collections do: each record inserted at its search position.
void Fill(TGroupsHashTable& table, const std::vector<std::pair<qint32, qint32>>& records)
{
    for (const auto& [group, id] : records) {
        auto* record = new TGroupIDsRec;
        record->SortedGID = group;
        record->ItemID = id;
        // Inserting at the search result keeps the table sorted. For an absent group that result
        // is the insert point; for a present one it is some index inside the group's run, so the
        // new record joins the run at an unchecked place among its peers.
        table.Insert(table.QuickSearchArray(group), record);
    }
}

struct TBoundsCase
{
    const char* name;
    std::vector<std::pair<qint32, qint32>> records;
    qint32 group;
    qint32 lower;
    qint32 upper;
    int count;
    // Checked only when count is 0; cases that have a run leave 0 here unused.
    int insertPoint;
};

void PrintTo(const TBoundsCase& c, std::ostream* os)
{
    *os << c.name;
}

class SortedArraysBounds : public ::testing::TestWithParam<TBoundsCase>
{
};

TEST_P(SortedArraysBounds, FindsTheRunOfAGroup)
{
    const TBoundsCase& c = GetParam();
    TGroupsHashTable table(16);
    Fill(table, c.records);

    const TIndexArrayRange range = table.QuickSearchArrayBounds(c.group);
    EXPECT_EQ(range.Lower, c.lower);
    EXPECT_EQ(range.Upper, c.upper);
    EXPECT_EQ(table.QuickCountItems(c.group), c.count);
    // The expected end is one past the run, or the insert point when the group is absent; for
    // RunAtEnd, upper 3 gives 4, which equals Count.
    EXPECT_EQ(table.QuickSearchArrayEnd(c.group), c.count == 0 ? c.insertPoint : c.upper + 1);
    if (c.count == 0) {
        EXPECT_EQ(table.QuickSearchArray(c.group), c.insertPoint);
        EXPECT_EQ(table.QuickReturnItemByIndex(c.group, 0), nullptr);
    } else {
        // The search may land anywhere in the run, so only its range is checked.
        const int hit = table.QuickSearchArray(c.group);
        EXPECT_GE(hit, c.lower);
        EXPECT_LE(hit, c.upper);
        ASSERT_NE(table.QuickReturnItemByIndex(c.group, 0), nullptr);
        EXPECT_EQ(table.QuickReturnItemByIndex(c.group, 0), table.Item(c.lower));
        EXPECT_EQ(table.QuickReturnItemByIndex(c.group, c.count - 1), table.Item(c.upper));
    }
    for (int i = 1; i < table.Count(); ++i) {
        EXPECT_LE(table.Item(i - 1)->SortedGID, table.Item(i)->SortedGID) << "table out of order at " << i;
    }
}

// RunInMiddle traces the ordering: inserting groups 1, 4, 4, 9, 4 yields 1, 4, 4, 4, 9, so group 4
// spans 1 to 3 with count 3. MissingBetween asks for 6 among 5 and 7 and expects insert point 1.
// The name generator turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Tables, SortedArraysBounds,
    ::testing::Values(
        TBoundsCase{"Empty", {}, 0, -1, -1, 0, 0}, TBoundsCase{"Single", {{5, 1}}, 5, 0, 0, 1, 0},
        TBoundsCase{"MissingBefore", {{5, 1}, {7, 2}}, 1, -1, -1, 0, 0},
        TBoundsCase{"MissingBetween", {{5, 1}, {7, 2}}, 6, -1, -1, 0, 1},
        TBoundsCase{"MissingAfter", {{5, 1}, {7, 2}}, 9, -1, -1, 0, 2},
        TBoundsCase{"RunAtStart", {{3, 1}, {3, 2}, {3, 3}, {8, 4}}, 3, 0, 2, 3, 0},
        TBoundsCase{"RunInMiddle", {{1, 1}, {4, 2}, {4, 3}, {9, 4}, {4, 5}}, 4, 1, 3, 3, 0},
        TBoundsCase{"RunAtEnd", {{1, 1}, {2, 2}, {6, 3}, {6, 4}}, 6, 2, 3, 2, 0},
        TBoundsCase{"NegativeIDs", {{-3, 1}, {-1, 2}, {-1, 3}, {0, 4}}, -1, 1, 2, 2, 0},
        TBoundsCase{"AllOneGroup", {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}, 0, 0, 6, 7, 0}),
    [](const ::testing::TestParamInfo<TBoundsCase>& info) { return std::string(info.param.name); });

TEST(SortedArrays, SearchWithIndexFindsTheExactRecordOnBothSidesOfTheHit)
{
    TGroupsHashTable table(16);
    Fill(table, {{2, 10}, {2, 11}, {2, 12}, {2, 13}, {2, 14}, {1, 5}, {3, 20}});
    for (qint32 id = 10; id <= 14; ++id) {
        // Every ID of the run is looked up, so the records both before and after wherever a plain
        // group search lands must be reachable.
        const int at = table.QuickSearchArrayWIndex(2, id);
        ASSERT_GE(at, 0) << id;
        EXPECT_EQ(table.Item(at)->ItemID, id);
        EXPECT_EQ(table.Item(at)->SortedGID, 2);
    }
    EXPECT_EQ(table.QuickSearchArrayWIndex(2, 5), -1) << "an ID of another group";
    EXPECT_EQ(table.QuickSearchArrayWIndex(4, 10), -1) << "a group without records";
    EXPECT_EQ(TGroupsHashTable(1).QuickSearchArrayWIndex(0, 0), -1) << "an empty table";
}

TEST(SortedArrays, ReturnByIndexIsNotBoundedByTheRunButByTheTable)
{
    TGroupsHashTable table(4);
    Fill(table, {{1, 1}, {2, 2}});
    // Index 1 from group 1's start is table position 1, a group 2 record; index 2 is past the end
    // of the two-record table and gives null.
    ASSERT_NE(table.QuickReturnItemByIndex(1, 1), nullptr);
    EXPECT_EQ(table.QuickReturnItemByIndex(1, 1)->SortedGID, 2);
    EXPECT_EQ(table.QuickReturnItemByIndex(1, 2), nullptr);
}

TEST(SortedArrays, RecordsKeepTheirDefaultsAndAddressesAndClearReleasesRoom)
{
    TGroupsHashTable table(5000);
    EXPECT_GE(table.Capacity(), 5000);
    auto* first = new TGroupIDsRec;
    EXPECT_EQ(int(first->Checked), 1);
    EXPECT_TRUE(first->CheckVisible);
    EXPECT_TRUE(first->Visible);
    EXPECT_FALSE(first->Expanded);
    table.Add(first);
    for (int i = 0; i < 100; ++i) {
        table.Insert(0, new TGroupIDsRec);
    }
    // IndexOf finds the record by pointer; 100 insertions at the front move it from 0 to 100.
    EXPECT_EQ(table.IndexOf(first), 100) << "a record keeps its address when others are inserted before it";
    table.Delete(100);
    EXPECT_EQ(table.Count(), 100);
    table.Clear();
    EXPECT_EQ(table.Count(), 0);
    // Clear must drop both the records and the reserved room.
    EXPECT_EQ(table.Capacity(), 0);
}

} // namespace
