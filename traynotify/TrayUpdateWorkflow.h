#pragma once

// The tray's update workflow after the offer: download and install through the web update
// controller, cancel, install a waiting update, and the restart question.
//
//   "Download and install" --> check (synchronous) --> download all (synchronous, progress
//        window when asked for) --> launch all (asynchronous, "/CONFIRMLAUNCH") --> close
//   controller's launch end with a reboot --> 2034 --> restart question --> close
//   any step failing --> the reason logged and shown (failure window, or the notification
//        where the session has no tray) --> close
//
// The window owns the workflow, the workflow owns the controller; the window's restart-state
// questions are answered by the controller.

#include "traynotify/TrayStatusMain.h"
#include "webupdate/ovraWebUpdate.h"

#include <QObject>

#include <functional>
#include <memory>

// The windows of the web update, shown by the tray.
class TTrayUpdateDialogs final : public IUpdateDialogs
{
public:
    explicit TTrayUpdateDialogs(QWidget* owner);
    std::unique_ptr<IUpdateProgressWindow> CreateProgressWindow() override;
    void ShowUpdateFailed(const QString& resourceName, const QString& message,
                          const QString& details) override;
    void ShowInformation(const QString& caption, const QString& text) override;
    bool AskRestart(const QString& message, const QString& caption, bool topMost) override;
    void AskRestartAsync(const QString& message, const QString& caption,
                         std::function<void(bool restart)> done) override;

private:
    QWidget* fOwner;
};

class TTrayUpdateWorkflow final : public ITrayRestartState
{
public:
    TTrayUpdateWorkflow(TfrmKGTrayNotifyMain& window, const std::function<void(TovraWebUpdate&)>& configure);
    ~TTrayUpdateWorkflow() override;
    TTrayUpdateWorkflow(const TTrayUpdateWorkflow&) = delete;
    TTrayUpdateWorkflow& operator=(const TTrayUpdateWorkflow&) = delete;

    TovraWebUpdate& WebUpdate() { return *fWebUpdate; }
    bool Busy() const { return fBusy; }
    bool DisplayingRebootQuestion() const { return fDisplayingRebootMessage; }

    // ITrayRestartState, answered by the controller.
    bool RegistryRebootFlag() const override;
    bool DisplayingRebootMessage() const override;

    void DownloadAndInstall();
    void InstallWaitingUpdates();
    void CancelUpdate();
    void RebootNow();
    void AskRestart();

private:
    void CloseUnlessAsking();
    // Tells the user why the run ended without installing and logs it; true when the tray stays
    // open for the notification saying so.
    bool ReportFailure(const QString& reason);

    TfrmKGTrayNotifyMain& fWindow;
    TTrayUpdateDialogs fDialogs;
    QMenu* fFailureMenu = nullptr;
    std::unique_ptr<TovraWebUpdate> fWebUpdate;
    bool fDisplayingRebootMessage = false;
    bool fBusy = false;
    bool fCloseRequested = false;
};
