#pragma once

// The web update controller: one whole update run.
//
//   CheckUpdate --probe/group--> manifest + ".sig" --signature, serial--> catalogue
//        --CheckUpdateItem per entry--> found entry
//   DownloadUpdate --TovraUpdateThread per file (chains for sub-entries and entries)-->
//        SHA-256 from the signed manifest checked --> DownloadedUpdateFile
//   LaunchUpdate --installers through IInstallerLauncher / files renamed into place-->
//        Updated, RebootRequired, pending-restart marker --> DisplayRebootMessage
//
// Synchronous calls wait for the download thread while pumping events; asynchronous ones return
// and continue from the thread's end. Windows (progress, failure, restart question) are reached
// through IUpdateDialogs, so the controller itself needs no widgets and runs headless in kgupdate.

#include "foundation/ovraDateTime.h"
#include "foundation/ovraInterfaces.h"
#include "platform/Processes.h"
#include "webupdate/ovraETA.h"
#include "webupdate/ovraUpdateInfo.h"
#include "webupdate/ovraUpdateThread.h"
#include "webupdate/ovraWebUpdateHelpers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class IUpdateSerialStore;

enum TUpdateCheckState
{
    ucsUnknown,
    ucsChecking,
    ucsDownloading
};

// The progress window of a check or download.
class IUpdateProgressWindow : public virtual IInterface
{
public:
    virtual ~IUpdateProgressWindow() = default;
    virtual void SetUpdateCheckState(TUpdateCheckState state) = 0;
    virtual void UpdateProgress(int position, int maximum) = 0;
    virtual void UpdateStatusLabel(const QString& text) = 0;
    virtual void UpdateETA(const QString& text) = 0;
    virtual void SetETAVisible(bool visible) = 0;
    virtual void SetCancelEnabled(bool enabled) = 0;
    virtual void SetCancelVisible(bool visible) = 0;
    virtual void SetDelayShow(int ms) = 0;
    // alternative: the button only disables itself and calls onCancel (the caller confirms).
    virtual void SetOnCancelClick(std::function<void()> onCancel, bool alternative) = 0;
    virtual void PerformCancelSteps() = 0;
    virtual void ShowWindow() = 0;
};

// The windows the controller may show; absent (null) in headless use.
class IUpdateDialogs : public virtual IInterface
{
public:
    virtual ~IUpdateDialogs() = default;
    virtual std::unique_ptr<IUpdateProgressWindow> CreateProgressWindow() = 0;
    // Modal failure window with a picture resource, a message and details.
    virtual void ShowUpdateFailed(const QString& resourceName, const QString& message,
                                  const QString& details) = 0;
    // Modal information box.
    virtual void ShowInformation(const QString& caption, const QString& text) = 0;
    // The restart question (Yes/No, No default). Synchronous: returns the answer. Asynchronous:
    // returns at once; done gets the answer later on the main thread.
    virtual bool AskRestart(const QString& message, const QString& caption, bool topMost) = 0;
    virtual void AskRestartAsync(const QString& message, const QString& caption,
                                 std::function<void(bool restart)> done) = 0;
};

// Starts an installer. The results the installation judges: -1 when nothing was started (no
// session) or the wait failed, a system error code when the start failed, 0 when started
// without waiting, the exit code when waiting.
class IInstallerLauncher : public virtual IInterface
{
public:
    virtual ~IInstallerLauncher() = default;
    virtual qint32 LaunchInstaller(const QString& commandLine, bool wait, bool hidden) = 0;
};

// Starts the installer as the calling process's own user, outside any session: what root's
// headless update does, since the installer and its folder are root's own.
// A waited-for installer that outlives timeoutMs is asked to end (SIGTERM), and ended ten seconds
// later (SIGKILL): a daily root job must end.
class TDirectInstallerLauncher final : public IInstallerLauncher
{
public:
    explicit TDirectInstallerLauncher(int timeoutMs = 3600000) : fTimeoutMs(timeoutMs) {}
    qint32 LaunchInstaller(const QString& commandLine, bool wait, bool hidden) override;

private:
    int fTimeoutMs;
};

// In the active console session (RunInUserSession); with directWithoutSession a machine without
// a session gets the installer started directly by the caller instead of -1.
class TSessionInstallerLauncher final : public IInstallerLauncher
{
public:
    explicit TSessionInstallerLauncher(
        const kg::platform::IUserSessions& sessions = kg::platform::SystemUserSessions(),
        bool directWithoutSession = false);
    qint32 LaunchInstaller(const QString& commandLine, bool wait, bool hidden) override;

private:
    const kg::platform::IUserSessions& fSessions;
    bool fDirectWithoutSession;
};

// Sends the usage report (the tray's marketing link sender, or nothing).
class IUsageReportSender : public virtual IInterface
{
public:
    virtual ~IUsageReportSender() = default;
    virtual void SendUsageReport(const QString& link) = 0;
};

// True when a running program has the file open as its executable or maps it.
bool FileInUse(const QString& fileName);

// "Delete at the next restart". Root: an entry in the root-only pending-operations list that
// kg-pending-ops applies at boot. Anyone else: an entry in the user's own list, applied at the
// user's next start of the tray, and only for files in the user's own download folder.
extern const char* const kPendingOperationsFile; // "/var/lib/keelguard/pending-operations"
bool ScheduleDeleteAtRestart(const QString& fileName);
QString UserPendingDeletesFile();
// Applies the user's own list; returns the number of files deleted.
int ApplyUserPendingDeletes();
// Applies the machine list (root) and removes the pending-restart marker; the number deleted.
int ApplyMachinePendingOperations(const QString& rebootValueName, QStringList* log = nullptr);

extern const char* const kDefaultRebootValueName; // "ovra WebUpdate Reboot"
extern const char* const kRunOnceKey;             // "SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce"
extern const char* const kRebootAtomName;         // the restart question's atom

// The settings the tray and kgupdate share: product version, marker name, retries, silence,
// and the control-file address from ovraWUCFConfig.xml (or the built-in default).
extern const char* const kInstalledProductVersionText; // the version text of 420900
void ConfigureProductUpdate(class TovraWebUpdate& update, const QString& processName);

using TUpdateNotifyEvent = std::function<void(class TovraWebUpdate* sender)>;
using TUpdateProgressEvent =
    std::function<void(TovraWebUpdate* sender, int position, int maximum, const QString& message)>;
using TUpdateCompleteEvent =
    std::function<void(TovraWebUpdate* sender, bool updateFound, const QString& message)>;
using TUpdateDownloadCompleteEvent =
    std::function<void(TovraWebUpdate* sender, const QString& installerPath, const QString& message)>;
using TUpdateConfirmEvent = std::function<void(TovraWebUpdate* sender, bool& proceed)>;
using TUpdateLaunchCompleteEvent =
    std::function<void(TovraWebUpdate* sender, bool fullyCompleted, bool rebootRequired)>;
using TUpdateHostEvent = std::function<void(TovraWebUpdate* sender, const QString& host)>;

class TovraWebUpdate final
{
public:
    explicit TovraWebUpdate(QObject* owner = nullptr);
    TovraWebUpdate(QObject* owner, qint32 aInstalledProductVersion);
    ~TovraWebUpdate();
    TovraWebUpdate(const TovraWebUpdate&) = delete;
    TovraWebUpdate& operator=(const TovraWebUpdate&) = delete;

    // Settings, options, proxy values and a copy of the catalogue; no events.
    void Assign(const TovraWebUpdate& source);

    // ---- settings
    QString ControlFileURL() const { return fControlFileURL; }
    // Stores the address with the user-interface language's segment.
    void SetControlFileURL(const QString& value);
    void SetControlFileURLEx(const QString& value) { fControlFileURL = value; }
    QString AppName() const { return fAppName; }
    void SetAppName(const QString& value);
    int RetryCount() const { return fRetryCount; }
    // EWebUpdateError "The value for repeat times must be greater than 0" for 0 or less.
    void SetRetryCount(int value);
    int ResumeCount() const { return fResumeCount; }
    void SetResumeCount(int value);
    bool SilentInstall = true;
    bool SilentCheck = false;
    bool SilentDownload = false;
    bool CancelVisible = true;
    bool CancelEnabled = true;
    int ProgressDelay = 1;
    QString TempPath;
    QString ProductCode() const { return fProductCode; }
    void SetProductCode(const QString& value);
    QString ProductBrand() const { return fProductBrand; }
    void SetProductBrand(const QString& value);
    bool FromApplication = false;
    bool ReportUserNameUsage = true;
    QString MarketingLink;
    QString AdditionalStatusDisplay;
    QString UpdateFailedResName;
    QString OptionsKeyName;
    QString RebootValueName;
    QString OurProcessName;
    quint8 ETADisplayAtPercent() const { return fETA.StartPoint(); }
    void SetETADisplayAtPercent(quint8 value) { fETA.SetStartPoint(value); }
    qint32 InstalledProductVersion() const { return fInstalledProductVersion; }
    void SetInstalledProductVersion(qint32 value);
    IDownloadManagerNotify* DMN = nullptr;
    QString RegKey;
    QString InstallationIDRegKey;

    bool ProxyUse() const { return fProxyUse; }
    // Passes every proxy value to the current download thread.
    void SetProxyUse(bool value);
    QString ProxyServer;
    QString ProxyUser;
    QString ProxyPassword;
    int ProxyPort = 0;

    // ---- what a test or another program replaces (null: the machine's own)
    IUpdateDialogs* Dialogs = nullptr;
    IInstallerLauncher* Launcher = nullptr;
    ISystemRestarter* Restarter = nullptr;
    IUsageReportSender* UsageReport = nullptr;
    IUpdateSerialStore* SerialStore = nullptr;
    const IClock* Clock = nullptr;
    THttpClientFactory HttpClientFactory;
    TUpdateCheckContext CheckContext; // product code and brand are filled in by the controller
    // The publisher's public key in PEM; empty: LoadUpdateSigningKey().
    QByteArray SigningKey;
    // Pause before the first retry of a download, doubled for each further one (tests shorten it).
    int RetryPauseMs = 2000;
    // Every request's deadline follows from its size limit (TTransferLimits); no request runs past
    // RunDeadlineMs, a SystemClock().MonotonicMs() value (0: no ceiling for the run).
    TTransferLimits TransferLimits;
    qint64 RunDeadlineMs = 0;
    // The downloads of a run live in a fresh private folder (GetRealTempPath) that goes with the
    // controller; set to keep it for the caller.
    bool KeepDownloads = false;
    // Where the system proxy is read from when ProxyUse is off; null: the user's settings.
    const IProxyConfigSource* ProxySource = nullptr;

    // ---- events
    TUpdateNotifyEvent OnUpdateCheckBegin;
    TUpdateProgressEvent OnUpdateCheckProgress;
    TUpdateCompleteEvent OnUpdateCheckComplete;
    TUpdateNotifyEvent OnUpdateDownloadBegin;
    TUpdateProgressEvent OnUpdateDownloadProgress;
    TUpdateDownloadCompleteEvent OnUpdateDownloadComplete;
    TUpdateConfirmEvent OnUpdateConfirmLaunch;
    TUpdateNotifyEvent OnUpdateLaunchBegin;
    TUpdateProgressEvent OnUpdateLaunchProgress;
    TUpdateLaunchCompleteEvent OnUpdateLaunchComplete;
    TUpdateNotifyEvent OnUpdateConnected;
    TUpdateNotifyEvent OnUpdateCanNotConnect;
    TUpdateNotifyEvent OnUpdateRetry;
    TUpdateHostEvent OnUpdateDownloadHostChanged;

    // ---- operations
    bool CheckUpdate(bool Synchronous, bool ShowProgressForm, bool aForceCheck,
                     const QString& ACurrentVersionString = QString());
    bool CheckUpdate(const QString& ProductName, bool Synchronous, bool ShowProgressForm, bool aForceCheck);
    bool CheckUpdate(const QString& ProductName, const QString& ACurrentVersionString, bool Synchronous,
                     bool ShowProgressForm, bool aForceCheck);
    bool DownloadUpdate(bool Synchronous, bool ShowProgressForm, bool aWithinThreadTerminate);
    bool DownloadUpdate(const QString& ProductName, bool Synchronous, bool ShowProgressForm,
                        bool aWithinThreadTerminate);
    bool LaunchUpdate(bool Synchronous);
    bool LaunchUpdate(const QString& ProductName, bool Synchronous);
    void StopUpdate();
    bool IsCancelled() const { return fIsCancelled; }
    void SetIsCancelled(bool value);

    void AddAdditionalLaunchParams(const QString& AdditionalParams, bool aOverrideExisting);
    void AddAdditionalLaunchParams(const QString& ProductName, const QString& AdditionalParams,
                                   bool aOverrideExisting);
    void AddAdditionalSilentLaunchParams(const QString& AdditionalParams, bool aOverrideExisting);
    void AddAdditionalSilentLaunchParams(const QString& ProductName, const QString& AdditionalParams,
                                         bool aOverrideExisting);

    // Synchronous: the question, then aOnDone. Asynchronous: returns at once; aOnDone when answered.
    void DisplayRebootMessage(const QString& aMessage, const QString& aCaption, bool Synchronous,
                              std::function<void()> aOnDone);

    static QString ReturnHostFromURL(const QString& aURL);
    void PopulateComponentsFound(QStringList& aToList) const;
    static bool IsUpdateAcceptedByString(const QString& AUpdateVersion, const QString& AMinimumVersion);
    // The run's private download folder with a trailing "/": made on first use with mkdtemp
    // below TempPath (when set) or DownloadBaseFolder(), 0700, and held open. Empty when it
    // cannot be made (AdditionalInfo says why).
    QString GetRealTempPath() const;
    void LoadOptions(const QString& AProductKey);
    void SaveOptions();
    void SaveLastUpdateCheckTime();
    bool BypassCheck() const;
    // The progress window, created when missing (null without dialogs).
    IUpdateProgressWindow* CreateProgressForm(TUpdateCheckState state,
                                              std::function<void()> AOnCancelClick = {});
    void SignalCancelRequest(bool CancelRequested);
    bool CheckUpdateItem(TovraUpdateItem& item, const QString& currentVersion);

    // ---- read-only state
    TovraUpdatesFound& UpdatesFound() { return *fUpdatesFound; }
    const TovraUpdatesFound& UpdatesFound() const { return *fUpdatesFound; }
    int UpdateFoundIndex() const { return fFoundIndex; }
    void SetUpdateFoundIndex(int value) { fFoundIndex = value; }
    bool UpdateAvailable() const;
    bool MajorUpdateAvailable() const;
    QString UpdateDownloaded() const;
    QString UpdateVersionString() const;
    QString UpdateVersionDisplay() const;
    TDateTime UpdateDate() const;
    QString UpdateProductName() const;
    QStringList UpdateComponents() const;
    int UpdateSubCount() const;
    qint64 CurrentDownloadedBytes() const { return fCurrentBytes; }
    qint64 CurrentDownloadSize() const { return fCurrentSize; }
    QString CurrentDownloadHost() const { return fCurrentHost; }
    QString CurrentDownloadURL() const;
    QString CurrentDownloadFileName() const;
    QString AdditionalInfo() const { return fAdditionalInfo; }
    bool Synchronous() const { return fSynchronous; }
    bool ShowProgressForm() const { return fShowProgressForm; }
    QString ETA() const { return fETA.GetETA(); }
    bool UpdateRebootRequired() const;
    bool RegistryRebootFlag() const;
    bool DisplayingRebootMessage() const;
    // The serial of the last manifest whose signature was accepted in this process (-1: none).
    qint64 AcceptedSerial() const { return fAcceptedSerial; }
    TovraUpdateThread* CurrentThread() const { return fThread.get(); }

private:
    enum TThreadMode
    {
        tmCheck,
        tmDownload
    };

    TovraUpdateItem* FoundItem() const;
    const IClock& TheClock() const;
    void ResetIndices();
    void SetupThread(TThreadMode mode);
    void StopThread(bool detach);
    void WaitForThread();
    void ReleaseProgressForm();
    void ReportCheckStep(const QString& message);
    void CheckThreadProgress(int position, int resumePosition, int max, qint64 downloaded, qint64 size,
                             const QString& msg);
    void DownloadThreadProgress(int position, int resumePosition, int max, qint64 downloaded, qint64 size,
                                const QString& msg);
    void CheckThreadEnd();
    void DownloadThreadEnd();
    bool VerifySignedManifest(const QByteArray& manifest, const QString& manifestURL);
    void FinishCheck(bool downloaded);
    void UsagePing();
    bool DownloadEntry(TovraUpdateItem& entry);
    void BeginDownloadRun();
    void EndDownloadRun();
    bool ContinueChain();
    bool StartFoundEntry();
    bool DownloadNextSubEntry(int from);
    bool DownloadNextEntry(int from);
    bool InstallEntry(TovraUpdateItem& entry);
    bool InstallFile(TovraUpdateItem& entry);
    void WriteRebootMarker();
    void SendUsage(const QString& suffix);
    void FireLaunchComplete(bool result, bool reboot);
    // The deadline of one request for an answer of maxBytes; EWebUpdateError past the run's.
    int RequestDeadlineMs(qint64 maxBytes) const;
    bool EnsureRunFolder() const;
    void RemoveRunFolder();
    // The last part of path when path lies directly in the run folder, else empty.
    QByteArray RunFolderName(const QString& path) const;
    // Opens a file of the run folder without following links (-1 when it is not one).
    int OpenInRunFolder(const QString& path, int flags) const;

    QObject fEventContext;
    std::unique_ptr<TovraUpdatesFound> fUpdatesFound;
    TovraETA fETA;
    std::unique_ptr<TovraUpdateThread> fThread;
    std::vector<std::unique_ptr<TovraUpdateThread>> fRetiredThreads;
    std::unique_ptr<IUpdateProgressWindow> fProgressForm;
    TovraUpdateItem* fCurrentItem = nullptr;
    std::vector<int> fEntrySelection;

    QString fControlFileURL;
    QString fAppName;
    QString fProductCode;
    QString fProductBrand;
    int fRetryCount = 5;
    int fResumeCount = 100;
    qint32 fInstalledProductVersion = 0;
    bool fProxyUse = false;

    bool fIsCancelled = false;
    bool fDestroying = false;
    bool fSynchronous = false;
    bool fShowProgressForm = false;
    int fFoundIndex = -1;
    int fEntryIndex = -1;
    int fSubEntryIndex = -1;
    int fLastSuccessIndex = -1;
    bool fEntryChain = false;
    bool fSubEntryChain = false;
    bool fDownloadBegun = false;
    int fLaunchStep = -1;
    int fLaunchSteps = -1;
    bool fMultiEntryLaunch = false;
    bool fLaunchBegun = false;
    bool fProceedWithLaunch = false;
    int fCheckStep = 0;
    QString fControlFile;
    QString fManifestURL;
    QString fCurrentVersion;
    qint64 fCurrentBytes = 0;
    qint64 fCurrentSize = 0;
    QString fCurrentHost;
    QString fAdditionalInfo;
    qint64 fAcceptedSerial = -1;
    bool fSignatureFailed = false;
    bool fDisplayingRebootMessage = false;
    quint16 fRebootAtom = 0;
    mutable QString fRunFolder;
    mutable int fRunFolderFd = -1;
    mutable QString fRunFolderError;
    bool fStartedWithoutWaiting = false;
};
