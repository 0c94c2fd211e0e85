#pragma once

#include <QtGlobal>

#include <vector>

// One record of the two group indexes of an item collection: in the per-item index there is one per
// item (ItemID = the item's ID), in the per-group index one per group (ItemID = items in the group).
// Packed to 31 bytes so that tens of thousands stay small and cache-friendly.
#pragma pack(push, 1)
struct TGroupIDsRec
{
    qint32 SortedGID = 0;
    qint32 ItemID = 0;
    qint64 Size = 0;
    bool Selected = false;
    // Bit 0 is the check state; the high byte is a second mark (0xFF or 0).
    quint16 Checked = 1;
    bool CheckVisible = true;
    bool Disabled = false;
    bool Visible = true;
    bool Focused = false;
    bool Expanded = false;
    bool Sorted = false;
    quint16 ColumnHeightAdj[3] = {0, 0, 0};
};
#pragma pack(pop)
static_assert(sizeof(TGroupIDsRec) == 31, "group records are stored packed");

using PGroupIDsRec = TGroupIDsRec*;

// A contiguous run of records sharing one group ID; both -1 when there is none.
struct TIndexArrayRange
{
    qint32 Lower = -1;
    qint32 Upper = -1;
};

// An owned list of individually allocated records. Records keep their address for their whole life
// (callers hold pointers to them across inserts).
class TSortedArray
{
public:
    TSortedArray() = default;
    virtual ~TSortedArray();
    TSortedArray(const TSortedArray&) = delete;
    TSortedArray& operator=(const TSortedArray&) = delete;

    int Count() const { return static_cast<int>(fList.size()); }
    int Capacity() const { return static_cast<int>(fList.capacity()); }
    // Grows or shrinks the reserved room; never below Count().
    void SetCapacity(int capacity);
    // The record at index, or nullptr outside 0 .. Count() - 1.
    PGroupIDsRec Item(int index) const;

protected:
    std::vector<PGroupIDsRec> fList;
};

// Records kept sorted by SortedGID so that a group's records form one run found by binary search.
// Add/Insert take ownership of the record; the caller picks the position (QuickSearchArray gives the
// one that keeps the order).
class TGroupsHashTable final : public TSortedArray
{
public:
    explicit TGroupsHashTable(int capacity);

    int Add(PGroupIDsRec record);
    void Insert(int index, PGroupIDsRec record);
    void Delete(int index);
    // Frees every record and releases the reserved room.
    void Clear();
    int IndexOf(const TGroupIDsRec* record) const;

    // Index of a record with that group ID, else the position where one would be inserted.
    int QuickSearchArray(qint32 groupID) const;
    // Position just past the group's run: where a new record of the group joins it, so that the
    // records of a group stay in the order they were added.
    int QuickSearchArrayEnd(qint32 groupID) const;
    TIndexArrayRange QuickSearchArrayBounds(qint32 groupID) const;
    int QuickCountItems(qint32 groupID) const;
    // The record at the run's Lower + index; nullptr when the group has no records. The index is not
    // checked against the run's end (only against the table's).
    PGroupIDsRec QuickReturnItemByIndex(qint32 groupID, int index) const;
    // Index of the record with that group ID and ItemID; -1 when none.
    int QuickSearchArrayWIndex(qint32 groupID, qint32 matchingID) const;
};
