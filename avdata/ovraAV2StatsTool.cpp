/*
 * Keeps two sets of the 33 statistics counters, each with its own dates. One set reports the table
 * name "CurrentStats" and the other "LifeTimeStats", and the tool adds every increment to both
 * sets at once. Each set stores its counters in a fixed array indexed by TAV2StatCounter. Reads
 * outside the range give 0 and writes outside it are dropped, so a bad counter value does nothing.
 * The tool's constructor resets both sets, which stamps each SinceDate with the injected clock's
 * current time; LoadStats then hands each set to TKGDBManager.
 */
#include "avdata/ovraAV2StatsTool.h"

#include "avdata/ovraKGDBManager.h"

namespace {

// The names are in TAV2StatCounter order, so an enumerator's value indexes its own column name.
// Sizing the array by scCounterCount makes a longer list fail to compile.
const char* const cCounterColumns[scCounterCount] = {
    "Virus",         "Adware",        "Application", "Backdoor",        "Bomb",
    "BootVirus",     "Denial",        "Dialer",      "Downloader",      "Exploit",
    "Intended",      "Joke",          "Macro",       "MassMailer",      "MisDisinfection",
    "NetWorm",       "P2Worm",        "Proxy",       "PasswordStealer", "Remote",
    "Risk",          "Spyware",       "Tool",        "Trojan",          "EmailScanned",
    "EmailInfected", "Processed",     "Quarantined", "Renamed",         "Deleted",
    "Cleaned",       "LastProcessed", "LastInfected"};

} // namespace

QString StatCounterColumn(TAV2StatCounter counter)
{
    // Negative or too-large values give an empty name instead of reading outside the table.
    if (counter < 0 || counter >= scCounterCount)
        return QString();
    return QString::fromLatin1(cCounterColumns[counter]);
}

TovraAV2StatisticsBase::TovraAV2StatisticsBase(const IClock& clock) : fClock(clock) {}

// Reads outside the range give 0, so callers such as the tool's Add can read before they write
// without checking the range first.
qint64 TovraAV2StatisticsBase::Counter(TAV2StatCounter counter) const
{
    if (counter < 0 || counter >= scCounterCount)
        return 0;
    return fCounters[counter];
}

void TovraAV2StatisticsBase::SetCounter(TAV2StatCounter counter, qint64 value)
{
    if (counter >= 0 && counter < scCounterCount)
        fCounters[counter] = value;
}

// Only indices 0 to 23 are summed, which are the detection types. The e-mail, action and last-scan
// counters come after them and are never included.
qint64 TovraAV2StatisticsBase::DetectedCount() const
{
    qint64 sum = 0;
    for (int i = 0; i < kDetectionCounterCount; ++i)
        sum += fCounters[i];
    return sum;
}

qint64 TovraAV2StatisticsBase::DisinfectedCount() const
{
    return fCounters[scQuarantined] + fCounters[scRenamed] + fCounters[scCleaned] + fCounters[scDeleted];
}

QString TovraAV2StatisticsBase::TableName() const
{
    return QStringLiteral("CurrentStats");
}

// Cleaned, the e-mail counters, LastProcessed, LastInfected, LastSystemScan and EmailSinceDate
// keep their values. SinceDate comes from the injected clock, so a test clock fixes it.
void TovraAV2StatisticsBase::Reset()
{
    for (int i = 0; i < kDetectionCounterCount; ++i)
        fCounters[i] = 0;
    fCounters[scProcessed] = 0;
    fCounters[scQuarantined] = 0;
    fCounters[scRenamed] = 0;
    fCounters[scDeleted] = 0;
    fSinceDate = Now(fClock);
}

QString TovraAV2StatisticsLifeTime::TableName() const
{
    return QStringLiteral("LifeTimeStats");
}

// ---------------------------------------------------------------------------------------------

TovraAV2StatsTool::TovraAV2StatsTool(const IClock& clock) : fCurrentStats(clock), fInstalledStats(clock)
{
    fCurrentStats.Reset();
    fInstalledStats.Reset();
}

void TovraAV2StatsTool::Add(TAV2StatCounter counter, qint64 n)
{
    // The value is read and written back through the range-checked accessors, so an out-of-range
    // counter leaves both sets unchanged.
    fCurrentStats.SetCounter(counter, fCurrentStats.Counter(counter) + n);
    fInstalledStats.SetCounter(counter, fInstalledStats.Counter(counter) + n);
}

void TovraAV2StatsTool::SetDetectType(int type)
{
    // Detection types start at 1 and counters at 0. For example, type 24 counts at index 23
    // (scTrojan), and type 0 or 25 counts nothing.
    if (type >= 1 && type <= kDetectionCounterCount)
        Add(TAV2StatCounter(scVirus + type - 1), 1);
}

void TovraAV2StatsTool::SetQuarantinedCount(qint64 n)
{
    Add(scQuarantined, n);
}

void TovraAV2StatsTool::SetProcessedCount(qint64 n)
{
    Add(scProcessed, n);
}

void TovraAV2StatsTool::SetRenamedCount(qint64 n)
{
    Add(scRenamed, n);
}

void TovraAV2StatsTool::SetDeletedCount(qint64 n)
{
    Add(scDeleted, n);
}

void TovraAV2StatsTool::SetCleanedCount(qint64 n)
{
    Add(scCleaned, n);
}

void TovraAV2StatsTool::SetEmailScannedCount(qint64 n)
{
    Add(scEmailScanned, n);
}

void TovraAV2StatsTool::SetEmailInfectedCount(qint64 n)
{
    Add(scEmailInfected, n);
}

void TovraAV2StatsTool::SetLastSystemScan(TDateTime value)
{
    fCurrentStats.SetLastSystemScan(value);
    fInstalledStats.SetLastSystemScan(value);
}

void TovraAV2StatsTool::LoadStats()
{
    // The current set is loaded first, then the lifetime set.
    TKGDBManager::LoadStats(&fCurrentStats);
    TKGDBManager::LoadStats(&fInstalledStats);
}
