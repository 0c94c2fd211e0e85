/*
 * Holds owned pointers to group records in a vector. TSortedArray frees them and manages the
 * reserved room. TGroupsHashTable adds editing and lookups that assume the vector is sorted by
 * SortedGID. Insert itself does not keep that order: callers place each record at the position
 * QuickSearchArray or QuickSearchArrayEnd returns. Group lookups binary-search for the run of
 * records sharing one ID.
 */
#include "avdata/ovraSortedArrays.h"

#include <algorithm>

TSortedArray::~TSortedArray()
{
    for (PGroupIDsRec record : fList) {
        delete record;
    }
}

void TSortedArray::SetCapacity(int capacity)
{
    // Never below the record count, e.g. SetCapacity(0) with 10 records keeps room for 10.
    const size_t wanted = static_cast<size_t>(std::max(capacity, Count()));
    if (wanted > fList.capacity()) {
        fList.reserve(wanted);
    } else if (wanted < fList.capacity()) {
        std::vector<PGroupIDsRec> smaller;
        smaller.reserve(wanted);
        smaller.assign(fList.begin(), fList.end());
        fList.swap(smaller);
    }
}

PGroupIDsRec TSortedArray::Item(int index) const
{
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return fList[static_cast<size_t>(index)];
}

TGroupsHashTable::TGroupsHashTable(int capacity)
{
    SetCapacity(capacity);
}

int TGroupsHashTable::Add(PGroupIDsRec record)
{
    fList.push_back(record);
    return Count() - 1;
}

void TGroupsHashTable::Insert(int index, PGroupIDsRec record)
{
    // An out-of-range index is clamped: -3 inserts at the front, and 99 in a table of 5 appends.
    index = std::clamp(index, 0, Count());
    fList.insert(fList.begin() + index, record);
}

void TGroupsHashTable::Delete(int index)
{
    if (index < 0 || index >= Count()) {
        return;
    }
    // The record is freed before its pointer is erased; callers must drop any pointer they hold to
    // it.
    delete fList[static_cast<size_t>(index)];
    fList.erase(fList.begin() + index);
}

void TGroupsHashTable::Clear()
{
    for (PGroupIDsRec record : fList) {
        delete record;
    }
    // Swapping with an empty vector releases the reserved memory, which clear() would keep.
    std::vector<PGroupIDsRec>().swap(fList);
}

int TGroupsHashTable::IndexOf(const TGroupIDsRec* record) const
{
    // Compares addresses, not contents, in a linear scan.
    const auto it = std::find(fList.begin(), fList.end(), record);
    return it == fList.end() ? -1 : static_cast<int>(it - fList.begin());
}

int TGroupsHashTable::QuickSearchArray(qint32 groupID) const
{
    int low = 0;
    int high = Count() - 1;
    while (low <= high) {
        // Computed this way so low + high cannot overflow.
        const int middle = low + (high - low) / 2;
        const qint32 current = fList[static_cast<size_t>(middle)]->SortedGID;
        if (current == groupID) {
            return middle;
        }
        if (current < groupID) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    // On a miss low is the first record with a larger ID: for IDs 2,4,4,7, searching 5 gives 3. A
    // hit may be any record of the run.
    return low;
}

int TGroupsHashTable::QuickSearchArrayEnd(qint32 groupID) const
{
    const auto upper =
        std::upper_bound(fList.begin(), fList.end(), groupID,
                         [](qint32 id, const PGroupIDsRec record) { return id < record->SortedGID; });
    return static_cast<int>(upper - fList.begin());
}

TIndexArrayRange TGroupsHashTable::QuickSearchArrayBounds(qint32 groupID) const
{
    TIndexArrayRange range;
    const auto less = [](const PGroupIDsRec record, qint32 id) { return record->SortedGID < id; };
    const auto lower = std::lower_bound(fList.begin(), fList.end(), groupID, less);
    // A missing group returns the default -1, -1 range; callers test Lower.
    if (lower == fList.end() || (*lower)->SortedGID != groupID) {
        return range;
    }
    const auto upper =
        std::upper_bound(lower, fList.end(), groupID,
                         [](qint32 id, const PGroupIDsRec record) { return id < record->SortedGID; });
    range.Lower = static_cast<qint32>(lower - fList.begin());
    // Upper is inclusive: for IDs 2,4,4,7 and group 4, lower is 1 and upper_bound is 3, so the
    // range is 1..2 and QuickCountItems gives 2.
    range.Upper = static_cast<qint32>(upper - fList.begin()) - 1;
    return range;
}

int TGroupsHashTable::QuickCountItems(qint32 groupID) const
{
    const TIndexArrayRange range = QuickSearchArrayBounds(groupID);
    return range.Lower < 0 ? 0 : range.Upper - range.Lower + 1;
}

PGroupIDsRec TGroupsHashTable::QuickReturnItemByIndex(qint32 groupID, int index) const
{
    const TIndexArrayRange range = QuickSearchArrayBounds(groupID);
    if (range.Lower < 0) {
        return nullptr;
    }
    return Item(range.Lower + index);
}

int TGroupsHashTable::QuickSearchArrayWIndex(qint32 groupID, qint32 matchingID) const
{
    // QuickSearchArray can land anywhere inside the run, so the run is scanned forward from the
    // hit, then backward from just before it.
    const int hit = QuickSearchArray(groupID);
    if (hit >= Count() || fList[static_cast<size_t>(hit)]->SortedGID != groupID) {
        return -1;
    }
    for (int i = hit; i < Count() && fList[static_cast<size_t>(i)]->SortedGID == groupID; ++i) {
        if (fList[static_cast<size_t>(i)]->ItemID == matchingID) {
            return i;
        }
    }
    for (int i = hit - 1; i >= 0 && fList[static_cast<size_t>(i)]->SortedGID == groupID; --i) {
        if (fList[static_cast<size_t>(i)]->ItemID == matchingID) {
            return i;
        }
    }
    return -1;
}
