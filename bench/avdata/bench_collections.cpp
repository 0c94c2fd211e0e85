/*
 * Measures the detection collection's hot paths: bulk adding, unchecking and checking every item,
 * sorting by the first column, reading every field through the row enumerator interface, removing
 * checked items, and grouped (group, row) lookups in a found-items list. Every benchmark except
 * the grouped one builds its items with FillDetections. Its generator has a fixed seed, so every
 * call produces the same 10,000 items in the same shuffled order. Where an iteration needs a fresh
 * collection, building or destroying it runs between PauseTiming and ResumeTiming, so only the
 * operation under test is timed.
 */
#include "avdata/ovraAV2Collections.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <vector>

namespace {

// Items per collection wherever FillDetections is used, and the multiplier for the items-processed
// rates.
constexpr int kDetections = 10000;

void FillDetections(TovraAV2OnDemandItems& items, int count)
{
    // With a fixed seed every call yields the same permutation, so sorts and removals see
    // identical input across runs and across benchmarks.
    std::mt19937 random(42);
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        order[static_cast<size_t>(i)] = i;
    }
    // Shuffling the indices keeps file and infection names out of insertion order, so the sort
    // benchmark has real reordering to do instead of presorted input.
    std::shuffle(order.begin(), order.end(), random);
    for (int i = 0; i < count; ++i) {
        TovraAV2OnDemandItem* item = items.Add();
        // The folder number cycles through 97 values and the file number is unique; for example,
        // shuffled index 200 gives folder6/file200.exe.
        item->SetFileName(QStringLiteral("/home/user/data/folder%1/file%2.exe")
                              .arg(order[size_t(i)] % 97)
                              .arg(order[size_t(i)]));
        // Only 313 distinct infection names, so many items share one.
        item->InfectionName = QStringLiteral("W32.Sample.%1").arg(order[size_t(i)] % 313);
        // Detection type cycles through 1..24 and action through 0..9 by insertion position, not
        // by the shuffled index.
        item->DetectionType = static_cast<TovraAV2MalwareType>(1 + i % 24);
        item->ProcessAction = static_cast<TPriorityActionType>(i % 10);
        item->ItemDate = 45000.0 + i / 1000.0;
    }
}

void BM_AddDetections(benchmark::State& state)
{
    for (auto _ : state) {
        // A new collection each iteration, so every run measures adding into an empty list.
        auto items = std::make_unique<TovraAV2OnDemandItems>();
        FillDetections(*items, kDetections);
        benchmark::DoNotOptimize(items->Count());
        // Destroying 10,000 items is not part of the add cost, so the reset runs with the clock
        // stopped.
        state.PauseTiming();
        items.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDetections);
}
BENCHMARK(BM_AddDetections)->Unit(benchmark::kMillisecond);

void BM_CheckAll(benchmark::State& state)
{
    TovraAV2OnDemandItems items;
    FillDetections(items, kDetections);
    for (auto _ : state) {
        // Unchecking first gives CheckAll every item to change on each pass; both passes are
        // counted, hence the factor of two in the items-processed rate.
        items.UnCheckAll();
        items.CheckAll();
        benchmark::DoNotOptimize(items.CheckedCount());
    }
    state.SetItemsProcessed(state.iterations() * kDetections * 2);
}
BENCHMARK(BM_CheckAll)->Unit(benchmark::kMillisecond);

void BM_SortByFileColumn(benchmark::State& state)
{
    TovraAV2OnDemandItems items;
    FillDetections(items, kDetections);
    // Flipping the direction each iteration makes every sort reverse the previous order rather
    // than re-sort a list that is already in order.
    bool descending = false;
    for (auto _ : state) {
        items.Sort(0, descending);
        descending = !descending;
        benchmark::DoNotOptimize(items.Item(0));
    }
}
BENCHMARK(BM_SortByFileColumn)->Unit(benchmark::kMillisecond);

void BM_EnumerateAllRows(benchmark::State& state)
{
    TovraAV2OnDemandItems items;
    FillDetections(items, kDetections);
    // Going through the generic enumerator interface puts the virtual First, Eof, Next, FieldCount
    // and GetFieldValue calls inside the measured cost.
    IDBEnumerator& rows = items;
    for (auto _ : state) {
        int fields = 0;
        for (rows.First(); !rows.Eof(); rows.Next()) {
            for (int i = 0; i < rows.FieldCount(); ++i) {
                // DoNotOptimize on each value and on the final field count keeps the compiler from
                // dropping the reads.
                benchmark::DoNotOptimize(rows.GetFieldValue(i));
                ++fields;
            }
        }
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(state.iterations() * kDetections);
}
BENCHMARK(BM_EnumerateAllRows)->Unit(benchmark::kMillisecond);

void BM_RemoveChecked(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto items = std::make_unique<TovraAV2OnDemandItems>();
        FillDetections(*items, kDetections);
        // Unchecks every even-indexed item while the clock is stopped, so the timed RemoveDesired
        // call meets a mix of checked and unchecked items.
        for (int i = 0; i < kDetections; i += 2) {
            items->Item(i)->SetChecked(false);
        }
        state.ResumeTiming();
        items->RemoveDesired(rcChecked);
        benchmark::DoNotOptimize(items->Count());
        state.PauseTiming();
        items.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveChecked)->Unit(benchmark::kMillisecond);

// A list control asking for rows of a grouped list: (group, index) lookups must stay logarithmic.
class TGroupedItem final : public TovraItemFound
{
public:
    using TovraItemFound::TovraItemFound;
    QString GetText(int) const override { return QStringLiteral("row"); }
};

void BM_GroupedRowQuery(benchmark::State& state)
{
    // The item count comes from the registered range of 1,000, 10,000 and 100,000; with ten items
    // per group, 10,000 items make 1,000 groups.
    const int count = static_cast<int>(state.range(0));
    constexpr int kPerGroup = 10;
    TovraItemsFound items(ItemClassOf<TGroupedItem>());
    for (int i = 0; i < count; ++i) {
        // Consecutive runs of ten items share a group ID: items 0-9 go into group 0 and items
        // 10-19 into group 1.
        items.Add()->SetGroupID(i / kPerGroup);
    }
    // The group count is read back from the collection rather than computed, so the picker's range
    // matches the groups the list actually formed.
    const int groups = items.GroupCount();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pickGroup(0, groups - 1);
    std::uniform_int_distribution<int> pickRow(0, kPerGroup - 1);
    for (auto _ : state) {
        const int group = pickGroup(random);
        const int row = pickRow(random);
        // A random group and row each iteration keep the lookups from repeating one position.
        benchmark::DoNotOptimize(items.GetNodeText(1, group, row, 0));
        benchmark::DoNotOptimize(items.GetNodeChecked(1, group, row));
    }
    // Lets the library fit the timings of the three sizes against the O(log N) curve declared at
    // registration.
    state.SetComplexityN(count);
}
BENCHMARK(BM_GroupedRowQuery)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oLogN);

} // namespace
BENCHMARK_MAIN();
