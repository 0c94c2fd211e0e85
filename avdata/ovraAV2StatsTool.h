#pragma once

#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"

#include <QString>

// Detection and action counters of the product, kept in two sets: "CurrentStats" (since the user
// last reset them) and "LifeTimeStats" (since the database was created). An in-memory statistics
// object holds the increments of one scan; the database manager adds them to the stored rows.
//
//   TovraAV2StatsTool ──owns──> TovraAV2StatisticsCurrent  ("CurrentStats")
//                    └─owns──> TovraAV2StatisticsLifeTime ("LifeTimeStats")
//   both implement IAV2StatisticsInterface, which TKGDBManager reads and fills.

// The counters in the order of the stored columns' increments: the 24 detection types first (their
// detection type is the index + 1), then the e-mail and action counters, then the last full scan's
// figures.
enum TAV2StatCounter : int
{
    scVirus,
    scAdware,
    scApplication,
    scBackdoor,
    scBomb,
    scBootVirus,
    scDenial,
    scDialer,
    scDownloader,
    scExploit,
    scIntended,
    scJoke,
    scMacro,
    scMassMailer,
    scMisDisinfection,
    scNetWorm,
    scP2Worm,
    scProxy,
    scPasswordStealer,
    scRemote,
    scRisk,
    scSpyware,
    scTool,
    scTrojan,
    scEmailScanned,
    scEmailInfected,
    scProcessed,
    scQuarantined,
    scRenamed,
    scDeleted,
    scCleaned,
    scLastProcessed,
    scLastInfected,
    scCounterCount
};
constexpr int kDetectionCounterCount = 24;

// The stored column of a counter ("Virus", "EmailScanned", "LastProcessed"...).
QString StatCounterColumn(TAV2StatCounter counter);

class IAV2StatisticsInterface : public virtual IInterface
{
public:
    virtual qint64 Counter(TAV2StatCounter counter) const = 0;
    virtual void SetCounter(TAV2StatCounter counter, qint64 value) = 0;
    virtual TDateTime SinceDate() const = 0;
    virtual void SetSinceDate(TDateTime value) = 0;
    // 0 when no full system scan completed.
    virtual TDateTime LastSystemScan() const = 0;
    virtual void SetLastSystemScan(TDateTime value) = 0;
    virtual TDateTime EmailSinceDate() const = 0;
    virtual void SetEmailSinceDate(TDateTime value) = 0;
    // The sum of the 24 detection counters.
    virtual qint64 DetectedCount() const = 0;
    // Quarantined + renamed + cleaned + deleted.
    virtual qint64 DisinfectedCount() const = 0;
    // The stored table these figures belong to.
    virtual QString TableName() const = 0;
    // Zeroes the detection, processed, quarantined, renamed and deleted counters and restarts
    // SinceDate; e-mail figures and the last scan's figures are kept.
    virtual void Reset() = 0;

    // Named accessors for the counters most callers use.
    qint64 VirusCount() const { return Counter(scVirus); }
    qint64 ProcessedCount() const { return Counter(scProcessed); }
    qint64 QuarantinedCount() const { return Counter(scQuarantined); }
    qint64 RenamedCount() const { return Counter(scRenamed); }
    qint64 DeletedCount() const { return Counter(scDeleted); }
    qint64 CleanedCount() const { return Counter(scCleaned); }
    qint64 EmailScannedCount() const { return Counter(scEmailScanned); }
    qint64 EmailInfectedCount() const { return Counter(scEmailInfected); }
    qint64 LastProcessed() const { return Counter(scLastProcessed); }
    qint64 LastInfected() const { return Counter(scLastInfected); }
    void SetLastProcessed(qint64 value) { SetCounter(scLastProcessed, value); }
    void SetLastInfected(qint64 value) { SetCounter(scLastInfected, value); }
};

class TovraAV2StatisticsBase : public IAV2StatisticsInterface
{
public:
    explicit TovraAV2StatisticsBase(const IClock& clock = SystemClock());
    TovraAV2StatisticsBase(const TovraAV2StatisticsBase&) = delete;
    TovraAV2StatisticsBase& operator=(const TovraAV2StatisticsBase&) = delete;

    qint64 Counter(TAV2StatCounter counter) const override;
    void SetCounter(TAV2StatCounter counter, qint64 value) override;
    TDateTime SinceDate() const override { return fSinceDate; }
    void SetSinceDate(TDateTime value) override { fSinceDate = value; }
    TDateTime LastSystemScan() const override { return fLastSystemScan; }
    void SetLastSystemScan(TDateTime value) override { fLastSystemScan = value; }
    TDateTime EmailSinceDate() const override { return fEmailSinceDate; }
    void SetEmailSinceDate(TDateTime value) override { fEmailSinceDate = value; }
    qint64 DetectedCount() const override;
    qint64 DisinfectedCount() const override;
    QString TableName() const override;
    void Reset() override;

private:
    const IClock& fClock;
    qint64 fCounters[scCounterCount] = {};
    TDateTime fSinceDate = 0;
    TDateTime fLastSystemScan = 0;
    TDateTime fEmailSinceDate = 0;
};

class TovraAV2StatisticsCurrent final : public TovraAV2StatisticsBase
{
public:
    using TovraAV2StatisticsBase::TovraAV2StatisticsBase;
};

class TovraAV2StatisticsLifeTime final : public TovraAV2StatisticsBase
{
public:
    using TovraAV2StatisticsBase::TovraAV2StatisticsBase;
    QString TableName() const override;
};

// Feeds both sets at once: every "set" of a count adds to it.
class TovraAV2StatsTool final
{
public:
    explicit TovraAV2StatsTool(const IClock& clock = SystemClock());
    TovraAV2StatsTool(const TovraAV2StatsTool&) = delete;
    TovraAV2StatsTool& operator=(const TovraAV2StatsTool&) = delete;

    TovraAV2StatisticsCurrent& CurrentStats() { return fCurrentStats; }
    TovraAV2StatisticsLifeTime& InstalledStats() { return fInstalledStats; }

    // Counts one detection of the given TovraAV2MalwareType; 0 and unknown types count nothing.
    void SetDetectType(int type);
    void SetQuarantinedCount(qint64 n);
    void SetProcessedCount(qint64 n);
    void SetRenamedCount(qint64 n);
    void SetDeletedCount(qint64 n);
    void SetCleanedCount(qint64 n);
    void SetEmailScannedCount(qint64 n);
    void SetEmailInfectedCount(qint64 n);
    void SetLastSystemScan(TDateTime value);
    // Loads both sets from their stored rows.
    void LoadStats();

private:
    void Add(TAV2StatCounter counter, qint64 n);

    TovraAV2StatisticsCurrent fCurrentStats;
    TovraAV2StatisticsLifeTime fInstalledStats;
};
