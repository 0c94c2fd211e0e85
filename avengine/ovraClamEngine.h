#pragma once

#include "avengine/vsecapi.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <set>
#include <sys/types.h>

struct cl_engine;

// The libclamav engine
// ====================
//
//   TClamEngine ──Current()──> TClamDefinitions (one compiled cl_engine, shared, freed with the
//        │                      last scan that holds it; ReloadDatFiles swaps in a new one)
//        ├── TClamScanner ──> TScanWorkerPool: N processes forked after the compile, so the
//        │                    compiled engine is shared copy-on-write; files go to them as open
//        │                    descriptors, results come back in walk order
//        └── TClamProtection ──> fanotify (root) or inotify, its own small worker pool
//
// Definitions are every signature database in the definitions folder (.cvd/.cld/.cud, .ndb,
// .hdb, .ldb and the other plain formats libclamav reads).

// "<common data folder>Keel Guard/Definitions/", created when missing.
QString EngineDefinitionsFolder();
// "<common data folder>Keel Guard/Quarantined/": always excluded from scans and protection.
QString EngineQuarantineFolder();
// Appends a line to the engine's log ("Common.log" in the logs folder).
void EngineLog(const QString& line);
// True when the file is the scanning engine's library: it loads and offers libclamav's scan entry.
// The product's "KeelGuard.dll" in the shared library folder is a link to (or a copy of) the
// installed libclamav, as "fbembed.dll" there names the Firebird client library.
bool IsEngineLibrary(const QString& path);

// Names, accuracy and type of a finding, from the signature name.
// "Win.Trojan.X.UNOFFICIAL" -> "Win.Trojan.X".
QString ThreatNameFromSignature(const QString& signature);
// 2 for heuristic names ("Heuristics.", "BC.Heuristics.", "PUA.Heuristics." ...), 1 otherwise.
int AccuracyFromSignature(const QString& signature);
// The malware type by the first word of the table in ovraClamEngine.cpp found in the name's
// dot- or dash-separated words; mtIgnoreDetectionTypeVirus when none is.
int ThreatTypeFromSignature(const QString& signature);
// True for libclamav's "limits exceeded" heuristics, which mean "not fully scanned".
bool IsLimitSignature(const QString& signature);

// Documented engine limits (the settings change the file size and time only).
constexpr quint64 kDefaultMaxFileSizeMB = 100;
constexpr quint64 kDefaultMaxScanSizeMB = 400;
constexpr quint32 kDefaultMaxFiles = 10000;
constexpr quint32 kDefaultMaxScanSeconds = 120;
// The engine opens this many levels; the archive depth setting cuts members below it.
constexpr quint32 kEngineRecursionLimit = 100;

// One compiled set of definitions.
class TClamDefinitions final
{
public:
    explicit TClamDefinitions(const QString& folder);
    ~TClamDefinitions();
    TClamDefinitions(const TClamDefinitions&) = delete;
    TClamDefinitions& operator=(const TClamDefinitions&) = delete;

    cl_engine* Engine() const { return fEngine; }
    quint32 Version() const { return fVersion; }
    quint32 Signatures() const { return fSignatures; }
    QString Folder() const { return fFolder; }

private:
    cl_engine* fEngine = nullptr;
    quint32 fVersion = 0;
    quint32 fSignatures = 0;
    QString fFolder;
};

// Engine-wide values of the sixteen settings; safe to use from several threads.
class TVSESettings final : public IVSESettings
{
public:
    struct TValues
    {
        int ScanPacked = kVSETrue;
        int ScanMail = kVSEFalse;
        int ScanOnOpen = kVSETrue;
        int ArchiveDepth = 5;
        int Macros = 2;
        int RemoteTemplates = kVSETrue;
        int ScanAll = kVSETrue;
        int Heuristics = kVSETrue;
        int MaxFileSizeMB = int(kDefaultMaxFileSizeMB);
        QString IncludedExtensions;
        QString ExcludedExtensions;
        QString ExcludedFiles;
        QString ExcludedFolders;
        int DriveKinds = 1;
        int IgnoredThreatTypes = 0;
        int MaxScanSeconds = int(kDefaultMaxScanSeconds);
    };

    TVSESettings() = default;
    TVSESettings(const TVSESettings&) = delete;
    TVSESettings& operator=(const TVSESettings&) = delete;
    TValues Values() const;

    int GetScanPacked() const override;
    void SetScanPacked(int value) override;
    int GetScanMail() const override;
    void SetScanMail(int value) override;
    int GetScanOnOpen() const override;
    void SetScanOnOpen(int value) override;
    int GetArchiveDepth() const override;
    void SetArchiveDepth(int value) override;
    int GetMacros() const override;
    void SetMacros(int value) override;
    int GetRemoteTemplates() const override;
    void SetRemoteTemplates(int value) override;
    int GetScanAll() const override;
    void SetScanAll(int value) override;
    int GetHeuristics() const override;
    void SetHeuristics(int value) override;
    int GetMaxFileSizeMB() const override;
    void SetMaxFileSizeMB(int value) override;
    QString GetIncludedExtensions() const override;
    void SetIncludedExtensions(const QString& value) override;
    QString GetExcludedExtensions() const override;
    void SetExcludedExtensions(const QString& value) override;
    QString GetExcludedFiles() const override;
    void SetExcludedFiles(const QString& value) override;
    QString GetExcludedFolders() const override;
    void SetExcludedFolders(const QString& value) override;
    int GetDriveKinds() const override;
    void SetDriveKinds(int value) override;
    int GetIgnoredThreatTypes() const override;
    void SetIgnoredThreatTypes(int value) override;
    int GetMaxScanSeconds() const override;
    void SetMaxScanSeconds(int value) override;

private:
    mutable std::mutex fLock;
    TValues fValues;
};

struct TClamEngineOptions
{
    // Empty: EngineDefinitionsFolder().
    QString DefinitionsFolder;
    // Scan processes per scanner; 0: one per core.
    int Workers = 0;
    // Where the memory and disk areas are read from.
    QString ProcRoot = QStringLiteral("/proc");
    QString SysBlockRoot = QStringLiteral("/sys/block");
    QString DevRoot = QStringLiteral("/dev");
    // Reload when the settings server announces new definitions on the system bus.
    bool FollowDefinitionsSignal = true;
    // Lets the protection use fanotify when the process may; false forces the inotify mode.
    bool AllowFanotify = true;
    // How long the protection waits for a verdict before it lets an open through (and logs it).
    int VerdictTimeoutMs = 5000;
};

class TClamEngine final : public QObject, public IVSEEngine
{
    Q_OBJECT
public:
    explicit TClamEngine(const TClamEngineOptions& options = TClamEngineOptions());
    ~TClamEngine() override;
    TClamEngine(const TClamEngine&) = delete;
    TClamEngine& operator=(const TClamEngine&) = delete;

    std::unique_ptr<IVSEScanner> CreateScanner() override;
    std::unique_ptr<IVSEActiveProtection> CreateActiveProtection() override;
    int SetOption(quintptr handle, int option, const void* value, int size) override;

    const TClamEngineOptions& Options() const { return fOptions; }
    // The definitions in use, loading them on first use; raises EVSEError when none load.
    std::shared_ptr<const TClamDefinitions> Current();
    // Builds a new compiled engine and swaps it in; scans in flight finish on the old one.
    void Reload();
    // How many times definitions were (re)loaded.
    int LoadCount() const;
    TVSESettings& ProtectionSettings() { return fProtectionSettings; }
    // Threads marked with option 5002 (by thread id) and not yet released with 5003.
    bool IsSelfMoving(pid_t tid) const;
    int WorkerCount() const;

public slots:
    void DefinitionsChanged();

private:
    TClamEngineOptions fOptions;
    mutable std::mutex fLock;
    std::shared_ptr<const TClamDefinitions> fCurrent;
    int fLoadCount = 0;
    TVSESettings fProtectionSettings;
    // One entry per open bracket: brackets nest (a detection's handling around each action).
    std::multiset<pid_t> fSelfMoving;
};
