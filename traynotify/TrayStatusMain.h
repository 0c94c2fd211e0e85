#pragma once

// The tray notifier's one window. It is never shown: it owns the notification-area icon, the
// alert menus and the messages through which an alert is started.
//
//   command line --DispatchDirective--> alert atom held, message posted to the window
//        2031 WMDoDownloadUpdate --> update offer (or the restart-waiting alert)
//        2033 WMDoCustomMessage  --> custom alert (layout below)
//        2034 WMDoRebootMessage  --> restart question
//   menu choice / alert time-out --CloseTray--> atom deleted, window freed, program ends

#include "traynotify/ovraTrayIcon.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWaitCondition>
#include <QWidget>

#include <functional>
#include <memory>

class QCloseEvent;
class TovraWebUpdate;
class TTrayUpdateWorkflow;

// The product name put into every caption in place of "%s".
inline constexpr char cTrayProductName[] = "Keel Guard";

// Messages of the window, posted as events of these types (Qt's user range holds them).
inline constexpr int cWMDoDownloadUpdate = 2031;
inline constexpr int cWMDoCustomMessage = 2033;
inline constexpr int cWMDoRebootMessage = 2034;

inline constexpr char cDirectiveDownloadUpdate[] = "KGTN_DOWNLOADUPDATE";
inline constexpr char cDirectiveCustom[] = "KGTN_CUSTOM:";

// The stored options, under the current user.
inline constexpr char cTrayOptionsKey[] = "Software\\ovra\\Keel Guard\\TrayNotify";
inline constexpr char cTrayValueProgramPath[] = "KGTrayNotify.exe";
inline constexpr char cTrayValueNoNonCriticalAlerts[] = "NoNnCrtcllrts";
inline constexpr char cTrayValueNoCriticalAlerts[] = "NoCrtcllrts";
inline constexpr char cTrayValueShowDownloadProgress[] = "ShwDwnldPrgrss";

// The pending-restart marker of an earlier update, a value of this name under the machine's
// run-once key.
inline constexpr char cRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char cRebootValueName[] = "ovra WebUpdate Reboot";

inline constexpr int cAlertTimeoutSecs = 60;
// The balloon click opens the menu this late, after the balloon has gone away.
inline constexpr int cBalloonClickDelayMs = 300;

// A custom alert. The text after "KGTN_CUSTOM:" is laid out as
//
//   <title>|<body>[|<time-out in seconds>[|<tray hint>[|<action caption>]]]
//
// Inside a field "\|" is a bar, "\\" a backslash and "\n" a line break. The title must not be
// empty; an empty or missing time-out means 60 seconds (1 to 86400 are accepted); an empty or
// missing hint means the title; an empty or missing action caption leaves the menu with
// "Ignore this alert" only. Both the action and "Ignore this alert" close the alert, and so does
// the time-out. A text that does not fit (no bar, more than five fields, an empty title, a bad
// time-out or escape) is shown as it is: the product name as title, the text as body, 60 seconds.
struct TCustomTFTNMessage
{
    QString Title;
    QString Body;
    qint32 Timeout = cAlertTimeoutSecs;
    QString TrayHint;
    QString ActionCaption;
};

// Reads the layout above; false (and message untouched) when the text does not fit.
bool ParseCustomMessageText(const QString& text, TCustomTFTNMessage& message);
// The alert a whole custom directive asks for, the plain one when its text does not fit.
TCustomTFTNMessage CustomMessageFromDirective(const QString& directive);

// Whether an earlier update waits for a restart, and whether a restart question is on screen.
// The update offer asks these before anything is offered; tests replace the answers.
class ITrayRestartState
{
public:
    virtual ~ITrayRestartState() = default;
    virtual bool RegistryRebootFlag() const = 0;
    virtual bool DisplayingRebootMessage() const = 0;
};

// What the window is started with.
struct TTrayNotifyContext
{
    // The command-line arguments after the program name; the first one is the directive.
    QStringList Arguments;
    // The full path of the running program, recorded in the stored options.
    QString ProgramPath;
    // Null: the web update controller's answers.
    ITrayRestartState* RestartState = nullptr;
    // How alerts reach the user; null: chosen from what the session offers (ovraTrayAlertPresenter.h).
    ITrayAlertPresenter* AlertPresenter = nullptr;
    // Called once the controller is set up, to change its settings (tests aim it at a loopback
    // server and replace what it reaches of the machine).
    std::function<void(TovraWebUpdate&)> ConfigureWebUpdate;
};

// A window message: the number is the event type, the parameters travel with it.
class TTrayMessageEvent final : public QEvent
{
public:
    TTrayMessageEvent(int message, qintptr wParam, qintptr lParam);
    int Message() const { return static_cast<int>(type()); }
    qintptr WParam() const { return fWParam; }
    qintptr LParam() const { return fLParam; }

private:
    qintptr fWParam;
    qintptr fLParam;
};

// An unnamed manual-reset event for shutting down; set on closing and on destruction.
class TManualResetEvent final
{
public:
    TManualResetEvent() = default;
    TManualResetEvent(const TManualResetEvent&) = delete;
    TManualResetEvent& operator=(const TManualResetEvent&) = delete;
    void Set();
    bool IsSet() const;
    bool Wait(unsigned long timeoutMs);

private:
    mutable QMutex fLock;
    QWaitCondition fSignalled;
    bool fSet = false;
};

class TfrmKGTrayNotifyMain final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmKGTrayNotifyMain)

public:
    // Runs the start-up: options recorded and loaded, the directive dispatched.
    explicit TfrmKGTrayNotifyMain(const TTrayNotifyContext& context, QWidget* parent = nullptr);
    ~TfrmKGTrayNotifyMain() override;

    // Posts a window message; safe from any thread.
    static void PostMessage(QObject* window, int message, qintptr wParam = 0, qintptr lParam = 0);

    // The one way the program ends after an alert.
    void CloseTray();

    // Sets the icon's list, popup menu, hint and balloon-click handling, then shows the balloon.
    void ShowAlert(const TovraImageList& iconList, QMenu* menu, const QString& hint, const QString& title,
                   const QString& text, TBalloonHintIcon icon, int timeoutSecs);

    // True once the start-up asked the application to end (no argument, or nothing to show).
    bool EndRequested() const { return fEndRequested; }
    // The update workflow with its controller (FWebUpdate); null before set-up and after release.
    TTrayUpdateWorkflow* UpdateWorkflow() const { return fWorkflow.get(); }
    quint16 AtomCreated() const { return fAtomCreated; }
    const TManualResetEvent& ShutdownEvent() const { return *fShutdownEvent; }

    TCustomTFTNMessage CustomMessage;
    QString DownloadedInstallFileName;

    TovraTrayIcon* TrayIcon = nullptr;
    TovraImageList ilDormant;
    TovraImageList ilBusy;
    TovraImageList ilQuickAmberCycle;
    QList<QAction*> ActionList1;
    QAction* actIgnore = nullptr;
    QAction* actCustomAction = nullptr;
    QAction* actReboot = nullptr;
    QAction* actShowCrticalAlerts = nullptr;
    QAction* actShowNonCriticalAlerts = nullptr;
    QAction* actShowDownloadProgress = nullptr;
    QAction* actDownloadandinstallUpdates = nullptr;
    QAction* actInstallWaitingUpdates = nullptr;
    QAction* actCancelDownloadandInstallUpdates = nullptr;
    QMenu* pmDownloadandInstallUpdates = nullptr;
    QMenu* pmCancelDownloadandInstallUpdates = nullptr;
    QMenu* pmInstallWaitingUpdates = nullptr;
    QMenu* pmReboot = nullptr;
    QMenu* pmCustomMessage = nullptr;
    QTimer* tmShow = nullptr;

signals:
    // The start-up found nothing to show: the program should end.
    void ApplicationEndRequested();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateComponents();
    void FormatActionCaptions();
    void LoadStoredOptions();
    void DispatchDirective(const QString& argument);
    bool StartUpdateAlert();
    bool StartCustomAlert(const QString& argument);
    void RequestApplicationEnd();
    void tmShowTimer();
    void TrayIconBalloonClick();
    void TrayIconAlertWithdrawn(TAlertWithdrawal how);

    void WMDoDownloadUpdate(TTrayMessageEvent& message);
    void WMDoCustomMessage(TTrayMessageEvent& message);
    void WMDoRebootMessage(TTrayMessageEvent& message);
    void DisplayCustomMessage(const QString& directive);

    // The update workflow's part of the window's life; the controller joins here.
    void SetupWebUpdate();
    void ReleaseWebUpdate();
    void actDownloadandinstallUpdatesExecute();
    void actInstallWaitingUpdatesExecute();
    void actCancelDownloadandInstallUpdatesExecute();
    void actRebootExecute();
    void actShowDownloadProgressExecute();

    TTrayNotifyContext fContext;
    std::unique_ptr<TTrayUpdateWorkflow> fWorkflow;
    ITrayRestartState* fRestartState = nullptr;
    QString fCustomDirective;
    quint16 fAtomCreated = 0;
    std::unique_ptr<TManualResetEvent> fShutdownEvent;
    bool fDisplayingRebootMessage = false;
    bool fEndRequested = false;
    bool fBalloonClickOpensMenu = false;
    QTimer* fCustomTimeout = nullptr;
    QAction* fCustomSeparator = nullptr;
};
