// Storing and loading detection history through the database manager, against a raw insert of
// the same rows through Firebird's own API. Run inside a private platform root (scripts/bench).

#include "avdata/ovraFirebird.h"
#include "avdata/ovraKGDBManager.h"
#include "platform/PlatformRoot.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <cstring>
#include <firebird/Interface.h>
#include <ibase.h>

using namespace kg::test;

namespace {

// Rows in the detection set; the save and load benchmarks flag any other returned count as an
// error.
constexpr int cRows = 10000;

// Runs its body only once per process, though every benchmark calls it: it points the manager at a
// database under the private root and brings the schema up to date before the first benchmark.
void Prepare()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Outside a private root the process aborts here, before any database path is set.
    if (!kg::platform::HasPrivateRoot())
        qFatal("bench_database must run inside a private platform root (KG_PLATFORM_ROOT)");
    TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/bench/kgdb.fdb"));
    TKGDBManager::UpdateDatabase();
}

TTestRows& Detections()
{
    // Built on first use and kept for the whole process; the emptiness check means the 10,000 rows
    // are generated only once.
    static TTestRows rows(QStringLiteral("FilesDetected"), DetectionFields());
    if (rows.IsEmpty())
        for (int i = 0; i < cRows; ++i)
            rows.AddRow(DetectionRow(i));
    return rows;
}

void BM_SaveDetections(benchmark::State& state)
{
    Prepare();
    TTestRows& rows = Detections();
    for (auto _ : state) {
        // Each iteration saves the same 10,000 rows; a returned count other than cRows flags the
        // benchmark as errored.
        const int saved = TKGDBManager::SaveCollection(&rows, QString(), true);
        if (saved != cRows)
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * cRows);
}
// Fixed at five iterations because each one writes the full row set.
BENCHMARK(BM_SaveDetections)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadDetections(benchmark::State& state)
{
    Prepare();
    // Saved once before timing, so every load reads the rows that Detections holds.
    TKGDBManager::SaveCollection(&Detections(), QString(), true);
    // Loads go into a separate collection, so the shared source rows are left as they are.
    TTestRows loaded(QStringLiteral("FilesDetected"), DetectionFields());
    for (auto _ : state) {
        const int count = TKGDBManager::LoadCollection(&loaded, true);
        if (count != cRows)
            state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * cRows);
}
BENCHMARK(BM_LoadDetections)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same rows through the engine's interfaces directly: one attachment, one prepared insert,
// a hand-filled message, commit-retaining every 100 rows, as the manager does.
void BM_RawInsert(benchmark::State& state)
{
    Prepare();
    using namespace Firebird;
    IMaster* master = kg::fb::Master();
    ThrowStatusWrapper status(master->getStatus());
    TTestRows& rows = Detections();
    // The manager's figure includes its connection; so does this one.
    for (auto _ : state) {
        // Each iteration acquires its own provider, attachment, transaction and statement, and
        // releases all of them before the next one.
        IProvider* provider = master->getDispatcher();
        // The parameter block carries the user name, password, character set NONE and a
        // configuration line that limits providers to Engine12.
        IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_user_name, "ovra");
        dpb->insertString(&status, isc_dpb_password, "fernlock");
        dpb->insertString(&status, isc_dpb_lc_ctype, "NONE");
        dpb->insertString(&status, isc_dpb_config, "Providers=Engine12");
        const QByteArray path = TKGDBManager::GetDatabaseNameVar().toLocal8Bit();
        IAttachment* att = provider->attachDatabase(&status, path.constData(), dpb->getBufferLength(&status),
                                                    dpb->getBuffer(&status));
        dpb->dispose();
        ITransaction* tra = att->startTransaction(&status, 0, nullptr);
        // Empties the table first so every iteration inserts into the same starting state; 3 is
        // the SQL dialect, as in the prepare call below.
        att->execute(&status, tra, 0, "delete from \"Collection.FilesDetected\"", 3, nullptr, nullptr,
                     nullptr, nullptr);
        // commitRetaining makes the delete permanent while the same transaction handle stays open
        // for the inserts.
        tra->commitRetaining(&status);
        const char* sql = "insert into \"Collection.FilesDetected\" (\"FileName\", \"InfectionName\", "
                          "\"DetectionType\", \"DateFound\", \"ArchiveName\", \"Accuracy\", \"Result\", "
                          "\"ComponentType\") values (?, ?, ?, ?, ?, ?, ?, ?)";
        // Prepared once per attachment and executed once per row; the input metadata gives each of
        // the eight parameters its data offset and its null-indicator offset within a single
        // message buffer.
        IStatement* stmt = att->prepare(&status, tra, 0, sql, 3, IStatement::PREPARE_PREFETCH_METADATA);
        IMessageMetadata* meta = stmt->getInputMetadata(&status);
        // One buffer is reused for every row; each row overwrites all eight fields and their null
        // flags.
        std::vector<unsigned char> buffer(meta->getMessageLength(&status));
        unsigned offsets[8], nulls[8];
        for (unsigned i = 0; i < 8; ++i) {
            offsets[i] = meta->getOffset(&status, i);
            nulls[i] = meta->getNullOffset(&status, i);
        }
        int inserted = 0;
        for (int r = 0; r < cRows; ++r) {
            const auto& row = rows.Row(r);
            unsigned char* base = buffer.data();
            // Writes a VARCHAR as a 2-byte length followed by the UTF-8 bytes, then clears the
            // null indicator; for example, "abc" stores length 3 and then three bytes starting at
            // offset + 2.
            auto text = [&](unsigned i, const QVariant& v) {
                const QByteArray bytes = v.toString().toUtf8();
                const ISC_USHORT length = ISC_USHORT(bytes.size());
                std::memcpy(base + offsets[i], &length, 2);
                std::memcpy(base + offsets[i] + 2, bytes.constData(), size_t(bytes.size()));
                std::memset(base + nulls[i], 0, 2);
            };
            // Copies a 4-byte integer into place and marks the field not null.
            auto integer = [&](unsigned i, int v) {
                std::memcpy(base + offsets[i], &v, 4);
                std::memset(base + nulls[i], 0, 2);
            };
            text(0, row[0]);
            text(1, row[1]);
            integer(2, row[2].toInt());
            int date = 0;
            unsigned time = 0;
            // The timestamp field is two 4-byte halves: the encoded date at the field's offset and
            // the time at offset + 4.
            kg::fb::EncodeTimestamp(DateTimeFromQDateTime(row[3].toDateTime()), &date, &time);
            std::memcpy(base + offsets[3], &date, 4);
            std::memcpy(base + offsets[3] + 4, &time, 4);
            std::memset(base + nulls[3], 0, 2);
            text(4, row[4]);
            integer(5, row[5].toInt());
            // Parameter 6 is bound as text, so the integer is first formatted as its decimal
            // string.
            text(6, QString::number(row[6].toInt()));
            integer(7, row[7].toInt());
            stmt->execute(&status, tra, meta, base, nullptr, nullptr);
            // Every 100th row commits but keeps the transaction open; 10,000 rows give 100 such
            // commits, and the last one is followed by the final commit.
            if (++inserted % 100 == 0)
                tra->commitRetaining(&status);
        }
        // Teardown runs in this order: commit, release the metadata, free the statement, detach,
        // release the provider.
        tra->commit(&status);
        meta->release();
        stmt->free(&status);
        att->detach(&status);
        provider->release();
    }
    state.SetItemsProcessed(state.iterations() * cRows);
}
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

// One small save and one load, as a scan's end or a history window does: the fixed cost of an
// operation (lock, attach, table check, detach).
void BM_SaveAndLoadOneRow(benchmark::State& state)
{
    Prepare();
    // A separate one-row collection named Quarantined, so the timed pair moves almost no data.
    TTestRows one(QStringLiteral("Quarantined"), DetectionFields());
    one.AddRow(DetectionRow(1));
    for (auto _ : state) {
        TKGDBManager::SaveCollection(&one, QString(), true);
        TKGDBManager::LoadCollection(&one, true);
    }
}
BENCHMARK(BM_SaveAndLoadOneRow)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
