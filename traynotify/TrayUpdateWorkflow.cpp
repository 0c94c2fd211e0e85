/*
 * Drives the tray's update run through the web update controller and supplies the windows that
 * controller shows. TTrayUpdateDialogs answers the controller's requests for progress, failure,
 * information and restart windows. TTrayUpdateWorkflow wires the controller's download and launch
 * callbacks into the tray window, then runs check, download and launch in sequence from
 * DownloadAndInstall. Two shared flags decide whether the tray window may close: fBusy while a run
 * is in progress, and fDisplayingRebootMessage while a restart question is open.
 */
#include "traynotify/TrayUpdateWorkflow.h"

#include "foundation/ovraloggingtools.h"
#include "platform/DisplayText.h"
#include "traynotify/ovraCheckUpdateForm.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

namespace {

// Key passed to LoadOptions at the start of every DownloadAndInstall run, so each run reads its
// options from the same place.
const QString cOptionsProductKey = QStringLiteral("Software\\ovra\\Keel Guard");

// Replaces every %s in the Latin-1 format with the product name. A format without %s comes back
// unchanged.
QString WithProduct(const char* format)
{
    return QString::fromLatin1(format).replace(QLatin1String("%s"), QString::fromLatin1(cTrayProductName));
}

// Builds a heap-allocated Yes/No question whose default button is No, so pressing Enter never
// chooses a restart. The caller owns the box and decides whether a unique_ptr deletes it or it
// deletes itself on close.
QMessageBox* RestartBox(QWidget* owner, const QString& message, const QString& caption, bool topMost)
{
    auto* box =
        new QMessageBox(QMessageBox::Question, caption, message, QMessageBox::Yes | QMessageBox::No, owner);
    box->setDefaultButton(QMessageBox::No);
    box->setObjectName(QStringLiteral("RestartQuestion"));
    // Only the blocking question can ask to stay above other windows; the asynchronous one always
    // passes false.
    if (topMost)
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
}

} // namespace

TTrayUpdateDialogs::TTrayUpdateDialogs(QWidget* owner) : fOwner(owner) {}

// Each call makes a fresh progress window, and the unique_ptr hands its ownership to the
// controller.
std::unique_ptr<IUpdateProgressWindow> TTrayUpdateDialogs::CreateProgressWindow()
{
    return std::make_unique<TfrmUpdateCheck>();
}

void TTrayUpdateDialogs::ShowUpdateFailed(const QString& resourceName, const QString& message,
                                          const QString& details)
{
    TfrmUpdateFailed window;
    // An empty resource name keeps the warning picture the window's constructor already loaded.
    if (!resourceName.isEmpty())
        window.LoadResource(resourceName);
    window.UpdateMessage(message);
    window.UpdateDetails(details);
    // Blocks in a local event loop until OK is pressed, so the controller continues only after the
    // user has dismissed the failure.
    window.exec();
}

void TTrayUpdateDialogs::ShowInformation(const QString& caption, const QString& text)
{
    QMessageBox::information(nullptr, caption, text);
}

// Raises and activates the box before exec blocks; any answer other than Yes, including closing
// the box, returns false.
bool TTrayUpdateDialogs::AskRestart(const QString& message, const QString& caption, bool topMost)
{
    std::unique_ptr<QMessageBox> box(RestartBox(nullptr, message, caption, topMost));
    box->raise();
    box->activateWindow();
    return box->exec() == QMessageBox::Yes;
}

void TTrayUpdateDialogs::AskRestartAsync(const QString& message, const QString& caption,
                                         std::function<void(bool restart)> done)
{
    // Widgets live on the main thread: the question is a window of its own that does not block
    // the caller, answered through its end.
    QMessageBox* box = RestartBox(nullptr, message, caption, false);
    // The box deletes itself once closed, because no other code keeps the pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, done](int) {
        // The clicked button is read instead of the finished code, so closing the box without
        // pressing Yes gives false.
        const bool restart = box->clickedButton() == box->button(QMessageBox::Yes);
        if (done)
            done(restart);
    });
    // open() returns at once; the answer arrives later through finished.
    box->open();
}

// ---------------------------------------------------------------------------------------------

TTrayUpdateWorkflow::TTrayUpdateWorkflow(TfrmKGTrayNotifyMain& window,
                                         const std::function<void(TovraWebUpdate&)>& configure)
    : fWindow(window), fDialogs(&window), fWebUpdate(std::make_unique<TovraWebUpdate>(&window))
{
    // What an earlier update left for this user's next start.
    ApplyUserPendingDeletes();

    TovraWebUpdate& update = *fWebUpdate;
    // fDialogs is declared before fWebUpdate, and the destructor resets the controller first, so
    // this pointer never outlives the dialogs.
    update.Dialogs = &fDialogs;
    update.SilentInstall = true;
    // The installer path is kept on the window; DownloadAndInstall and InstallWaitingUpdates both
    // require it to be set and to exist on disk before launching.
    update.OnUpdateDownloadComplete = [this](TovraWebUpdate*, const QString& installer, const QString&) {
        fWindow.DownloadedInstallFileName = installer;
    };
    // Every progress event only resets the tray hint; the counts and the text are ignored.
    update.OnUpdateDownloadProgress = [this](TovraWebUpdate*, int, int, const QString&) {
        fWindow.TrayIcon->SetHint(WithProduct("Downloading %s update"));
    };
    // Posts the reboot message at most once. Both the local flag and the controller's own flag
    // block a second post, and a cancelled run never asks. AskRestart's end callback clears the
    // flag.
    update.OnUpdateLaunchComplete = [this](TovraWebUpdate* sender, bool, bool rebootRequired) {
        if (!sender->IsCancelled() && rebootRequired && !fDisplayingRebootMessage &&
            !sender->DisplayingRebootMessage()) {
            fDisplayingRebootMessage = true;
            TfrmKGTrayNotifyMain::PostMessage(&fWindow, cWMDoRebootMessage);
        }
    };
    // Parented to the window, so it is deleted with it. Its only entry is the window's Ignore
    // action, which is offered on the failure notification.
    fFailureMenu = new QMenu(&fWindow);
    fFailureMenu->setObjectName(QStringLiteral("pmUpdateFailed"));
    fFailureMenu->addAction(fWindow.actIgnore);
    fFailureMenu->setDefaultAction(fWindow.actIgnore);
    // Only the running executable's file name is passed, without its folder; for example
    // "/opt/kg/kgtray" becomes "kgtray".
    ConfigureProductUpdate(update, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // The caller's hook runs last, so it can override any setting made above.
    if (configure)
        configure(update);
}

// Stops any running update and drops the callbacks before destroying the controller, so no late
// event reaches this workflow or its window.
TTrayUpdateWorkflow::~TTrayUpdateWorkflow()
{
    fWebUpdate->StopUpdate();
    fWebUpdate->OnUpdateDownloadComplete = nullptr;
    fWebUpdate->OnUpdateDownloadProgress = nullptr;
    fWebUpdate->OnUpdateLaunchComplete = nullptr;
    fWebUpdate.reset();
}

bool TTrayUpdateWorkflow::RegistryRebootFlag() const
{
    return fWebUpdate->RegistryRebootFlag();
}

bool TTrayUpdateWorkflow::DisplayingRebootMessage() const
{
    return fWebUpdate->DisplayingRebootMessage();
}

// Leaves the window open while the restart question is showing; the question's end callback closes
// the tray instead.
void TTrayUpdateWorkflow::CloseUnlessAsking()
{
    if (!fDisplayingRebootMessage)
        fWindow.CloseTray();
}

void TTrayUpdateWorkflow::DownloadAndInstall()
{
    // A second call during a run does nothing. CancelUpdate also reads fBusy, so it does not close
    // the window while the run unwinds.
    if (fBusy)
        return;
    fBusy = true;
    TovraWebUpdate& update = *fWebUpdate;
    TovraTrayIcon& icon = *fWindow.TrayIcon;
    // For the length of the run the icon animates and its menu offers to cancel.
    icon.SetIconList(&fWindow.ilBusy);
    icon.SetPopupMenu(fWindow.pmCancelDownloadandInstallUpdates);

    update.AdditionalStatusDisplay = WithProduct("%s is obtaining product updates");
    update.LoadOptions(cOptionsProductKey);
    // The check gets 5 retries and 10 resumes; the download below raises both to 500.
    update.SetRetryCount(5);
    update.SetResumeCount(10);
    update.CheckUpdate(true, false, false);
    // The controller stays silent for the tray; whatever ends the run early is told here, or the
    // user who asked for the update would see the tray simply vanish.
    bool failed = !update.IsCancelled() && !update.UpdateAvailable();

    // A cancelled run never counts as a failure. Each stage runs only while neither a cancel nor a
    // failure has happened, and every failure test excludes a cancel.
    if (!update.IsCancelled() && !failed) {
        update.SetRetryCount(500);
        update.SetResumeCount(500);
        // The progress window appears only when the window's Show Download Progress action is
        // checked.
        update.DownloadUpdate(QString(), true, fWindow.actShowDownloadProgress->isChecked(), false);
        // The download has failed when no installer path came back through
        // OnUpdateDownloadComplete, or when that file is gone from disk.
        failed = !update.IsCancelled() && (fWindow.DownloadedInstallFileName.isEmpty() ||
                                           !QFileInfo::exists(fWindow.DownloadedInstallFileName));
    }

    if (!update.IsCancelled() && !failed) {
        icon.SetHint(WithProduct("Installing %s update now."));
        icon.SetIconList(&fWindow.ilDormant);
        icon.SetPopupMenu(nullptr);
        update.SilentInstall = true;
        update.AddAdditionalLaunchParams(QStringLiteral("/CONFIRMLAUNCH"), false);
        // A false result from LaunchUpdate is a failure unless the run was cancelled in the
        // meantime.
        failed = !update.LaunchUpdate(QString(), false) && !update.IsCancelled();
    }
    fBusy = false;
    // When the failure went to a notification, the tray stays open for it. Otherwise the tray
    // closes after the failure window, just as it does after success.
    if (failed && ReportFailure(update.AdditionalInfo()))
        return;
    CloseUnlessAsking();
}

bool TTrayUpdateWorkflow::ReportFailure(const QString& reason)
{
    // An empty reason is replaced by a fixed sentence, so neither the log nor the window shows a
    // blank cause.
    const QString told = reason.isEmpty() ? QStringLiteral("The update server gave no answer.") : reason;
    const QString logPath = GetCommonLogPath();
    // Logging is skipped when no common log path is known, and the reason is escaped before it
    // goes into the log line.
    if (!logPath.isEmpty())
        WriteLogLine(logPath,
                     QStringLiteral("Tray update failed: %1").arg(kg::platform::EscapeForDisplay(told)));
    const QString headline = WithProduct("The %s update could not be installed.");
    TovraTrayIcon& icon = *fWindow.TrayIcon;
    if (icon.AlertPath() == TTrayAlertPath::tapNotification) {
        // Without a tray a window of its own would be the only thing left on screen; the
        // notification is the alert, and its end closes the tray as any alert's does.
        fWindow.ShowAlert(fWindow.ilDormant, fFailureMenu, headline, headline, told,
                          TBalloonHintIcon::bitError, cAlertTimeoutSecs);
        return true;
    }
    // From here on the failure window is modal, and the icon stops animating and loses its menu
    // while the window is shown.
    icon.SetIconList(&fWindow.ilDormant);
    icon.SetPopupMenu(nullptr);
    TfrmUpdateFailed window;
    // The picture named by the controller's UpdateFailedResName is used; an empty or unknown name
    // keeps the warning icon.
    window.LoadResource(fWebUpdate->UpdateFailedResName);
    window.UpdateMessage(headline);
    window.UpdateDetails(told);
    // The reason is the point of the window: it is shown, not kept behind "Details".
    window.SetShowDetails(true);
    window.exec();
    // Returning false tells DownloadAndInstall to close the tray now that the window has been
    // dismissed.
    return false;
}

// Launches an installer that was already downloaded, with its own installer windows, then closes
// the tray. With no installer on disk it only closes, and it does nothing at all while a run is
// busy.
void TTrayUpdateWorkflow::InstallWaitingUpdates()
{
    if (fBusy)
        return;
    TovraWebUpdate& update = *fWebUpdate;
    TovraTrayIcon& icon = *fWindow.TrayIcon;
    icon.SetIconList(&fWindow.ilBusy);
    update.SilentInstall = false;
    if (!fWindow.DownloadedInstallFileName.isEmpty() &&
        QFileInfo::exists(fWindow.DownloadedInstallFileName)) {
        icon.SetHint(WithProduct("Installing %s update now."));
        icon.SetIconList(&fWindow.ilDormant);
        icon.SetPopupMenu(nullptr);
        update.SilentInstall = false;
        update.LaunchUpdate(QString(), false);
    }
    CloseUnlessAsking();
}

void TTrayUpdateWorkflow::CancelUpdate()
{
    fWebUpdate->StopUpdate();
    // A running download notices the cancel and ends the run, which closes the tray; the window
    // must not go away under it.
    if (!fBusy)
        fWindow.CloseTray();
}

void TTrayUpdateWorkflow::RebootNow()
{
    // A restarter set on the controller takes precedence over the default SystemRestarter.
    ISystemRestarter& restarter = fWebUpdate->Restarter ? *fWebUpdate->Restarter : SystemRestarter();
    RestartSystem(true, true, restarter);
}

// Disables and hides the icon before asking, so the question is the only thing on screen. The end
// callback clears the flag set by the launch callback and closes the tray, whatever the answer.
void TTrayUpdateWorkflow::AskRestart()
{
    TovraTrayIcon& icon = *fWindow.TrayIcon;
    icon.SetEnabled(false);
    icon.SetPopupMenu(nullptr);
    icon.SetVisible(false);
    const QString message =
        QStringLiteral("In order to finish %1 installation or update, the system must be restarted.\n\n"
                       "Would you like to restart system now?")
            .arg(QString::fromLatin1(cTrayProductName));
    fWebUpdate->DisplayRebootMessage(message, QString::fromLatin1(cTrayProductName), false, [this] {
        fDisplayingRebootMessage = false;
        fWindow.CloseTray();
    });
}
