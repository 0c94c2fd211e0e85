// The tray's update workflow against a loopback update server with a signed manifest, offscreen:
// the offer's "Download and install", cancelling, the progress window, the restart question, and
// the two dialogs of the web update.

#include "foundation/ovraMutexTools.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/TrayWindowFixture.h"
#include "tests/webupdate/WebUpdateControllerSupport.h"
#include "traynotify/TrayStatusMain.h"
#include "traynotify/TrayUpdateWorkflow.h"
#include "traynotify/ovraCheckUpdateForm.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <ostream>

using kg::test::ArtefactPath;
using kg::test::ProcessEventsFor;
using kg::test::TrayWindowFixture;
using kg::test::TRecordingLauncher;
using kg::test::TServedEntry;
using kg::test::TSignedUpdateServer;
using kg::test::WaitFor;

namespace {

// Runs the tray's download-and-install choice end to end against TSignedUpdateServer, with a
// recording launcher and a counting restarter injected through ConfigureWebUpdate, so tests see
// which installer command would run and whether a reboot was asked for without doing either. Each
// test publishes entries before Start, may add a rate fault to slow a download, then triggers the
// action. The trigger call returns only once the workflow has finished, so timers started before
// it act on the dialogs it opens, and TopLevel finds those dialogs. TRecordingPresenter stands in
// for the tray surface to pick the alert path, and the last tests check the two dialogs' layout
// and buttons directly.
class TCountingRestarter final : public ISystemRestarter
{
public:
    int Calls = 0;
    bool Reboot() override
    {
        ++Calls;
        return true;
    }
};

// Returns the first visible top-level widget of type T, also matching objectName when one is
// given, or null when none is up; the probes poll it to catch a dialog.
template <class T> T* TopLevel(const QString& objectName = QString())
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(widget)) {
            if (widget->isVisible() && (objectName.isEmpty() || widget->objectName() == objectName))
                return found;
        }
    }
    return nullptr;
}

class TrayWorkflowTest : public TrayWindowFixture
{
protected:
    // Fails every test early when the loopback server did not start, instead of letting the
    // workflow report a connection failure.
    void SetUp() override { ASSERT_TRUE(fServer.Server->Started()); }

    // controlFileURL: another address than the loopback server's manifest.
    TfrmKGTrayNotifyMain* Start(ITrayAlertPresenter* presenter = nullptr, const QString& controlFileURL = {})
    {
        TTrayNotifyContext context = Context({QStringLiteral("KGTN_DOWNLOADUPDATE")});
        context.AlertPresenter = presenter;
        // Runs while the window configures its update object: points it at the signed server,
        // replaces the control file address when one is given, and injects the launcher and
        // restarter; OurProcessName is what follows /FROMPROCESS= in launched commands.
        context.ConfigureWebUpdate = [this, controlFileURL](TovraWebUpdate& update) {
            fServer.Configure(update);
            if (!controlFileURL.isEmpty())
                update.SetControlFileURLEx(controlFileURL);
            update.Launcher = &fLauncher;
            update.Restarter = &fRestarter;
            update.OurProcessName = QStringLiteral("KGTrayNotify");
        };
        return Open(context);
    }

    // An installer entry of size bytes of 's' whose extra manifest parameters end up in the
    // command line on either side of /CONFIRMLAUNCH.
    TServedEntry Setup(int size = 4000)
    {
        TServedEntry setup;
        setup.Name = QStringLiteral("Setup");
        setup.FileName = QStringLiteral("setup.bin");
        setup.Content = QByteArray(size, 's');
        setup.Extra = QStringLiteral("<DownloadFileParams>/LANG=en</DownloadFileParams>"
                                     "<DownloadFileParamsSilent>/VERYSILENT</DownloadFileParamsSilent>");
        return setup;
    }

    TSignedUpdateServer fServer;
    TRecordingLauncher fLauncher;
    TCountingRestarter fRestarter;
};

TEST_F(TrayWorkflowTest, DownloadAndInstallStartsTheSignedInstallerAndClosesTheTray)
{
    fServer.Publish({Setup()}, 2);
    TfrmKGTrayNotifyMain* window = Start();
    ASSERT_EQ(window->TrayIcon->PopupMenu(), window->pmDownloadandInstallUpdates);
    window->actDownloadandinstallUpdates->trigger();
    // Exactly one command is recorded, ending with the quoted setup path, the process name, the
    // normal parameters, /CONFIRMLAUNCH and the silent parameters, in that order.
    ASSERT_EQ(fLauncher.Commands.size(), 1);
    EXPECT_TRUE(
        fLauncher.Commands[0].endsWith("setup.bin\" /FROMPROCESS=KGTrayNotify /LANG=en /CONFIRMLAUNCH "
                                       "/VERYSILENT"))
        << fLauncher.Commands[0].toStdString();
    EXPECT_FALSE(fLauncher.Waits[0]) << "the tray does not wait for its installers";
    EXPECT_TRUE(WaitFor([this] { return fWindow.isNull(); }));
    EXPECT_FALSE(GlobalAtomExists(QString::fromLatin1(cUpdateAlertAtomName)));
}

TEST_F(TrayWorkflowTest, CancellingTheDownloadStartsNothingAndClosesTheTray)
{
    // The 400000-byte file served at a rate of 50000 takes several seconds, so the download is
    // still running when the cancel fires at 1.5 s.
    fServer.Publish({Setup(400000)}, 2);
    fServer.Server->AddFault(QStringLiteral("path=/setup.bin&kind=rate&bps=50000"));
    TfrmKGTrayNotifyMain* window = Start();
    // Chosen from the cancel menu while the download runs.
    QTimer::singleShot(1500, window, [window] {
        EXPECT_EQ(window->TrayIcon->PopupMenu(), window->pmCancelDownloadandInstallUpdates);
        window->actCancelDownloadandInstallUpdates->trigger();
    });
    window->actDownloadandinstallUpdates->trigger();
    EXPECT_TRUE(fLauncher.Commands.isEmpty());
    EXPECT_TRUE(WaitFor([this] { return fWindow.isNull(); }));
}

TEST_F(TrayWorkflowTest, TheProgressWindowShowsWhenAskedForAndFollowsTheDownload)
{
    fServer.Publish({Setup(300000)}, 2);
    fServer.Server->AddFault(QStringLiteral("path=/setup.bin&kind=rate&bps=100000"));
    TfrmKGTrayNotifyMain* window = Start();
    // Checking the option before trigger makes the workflow show TfrmUpdateCheck; the probe reads
    // it every 100 ms from inside trigger's event loop.
    window->actShowDownloadProgress->setChecked(true);
    int seenPosition = -1;
    bool shot = false;
    QTimer probe;
    probe.setInterval(100);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        TfrmUpdateCheck* form = TopLevel<TfrmUpdateCheck>();
        if (!form)
            return;
        seenPosition = std::max(seenPosition, form->pbUpdateProgress->value());
        // Takes one screenshot once progress passes 20 and checks that the heading has moved to
        // the download state.
        if (!shot && form->pbUpdateProgress->value() > 20) {
            shot = form->grab().save(ArtefactPath(QStringLiteral("traynotify/update-progress.png")));
            EXPECT_EQ(form->lblHeading->text(), QStringLiteral("Downloading critical product updates"));
        }
    });
    probe.start();
    window->actDownloadandinstallUpdates->trigger();
    probe.stop();
    EXPECT_TRUE(shot);
    EXPECT_GT(seenPosition, 20);
    EXPECT_EQ(fLauncher.Commands.size(), 1);
}

TEST_F(TrayWorkflowTest, AFileReplacedWhileInUseBringsTheRestartQuestion)
{
    // A copy of sleep runs from the local folder under the name the manifest delivers, so
    // installing that file has to replace a file in use.
    const QString target = fServer.LocalFolder + QStringLiteral("kg-running");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), target));
    QProcess running;
    running.start(target, {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());
    TServedEntry file;
    file.Name = QStringLiteral("Runner");
    file.FileName = QStringLiteral("kg-running");
    file.Content = "#!/bin/sh\nexit 0\n";
    file.Installer = false;
    fServer.Publish({file}, 3);

    TfrmKGTrayNotifyMain* window = Start();
    window->actDownloadandinstallUpdates->trigger();
    QMessageBox* question = nullptr;
    ASSERT_TRUE(
        WaitFor([&question] { return (question = TopLevel<QMessageBox>("RestartQuestion")) != nullptr; }));
    EXPECT_TRUE(
        question->text().startsWith("In order to finish Keel Guard installation or update, the system "
                                    "must be restarted.\n\nWould you like to restart system now?"));
    // No is the default button; answering No ends the tray without calling the restarter and
    // deletes the question's atom.
    EXPECT_EQ(question->defaultButton(), question->button(QMessageBox::No));
    EXPECT_FALSE(window->TrayIcon->Visible());
    // While the question is asked the tray icon is hidden and the question atom is held, the atom
    // DisplayingRebootMessage looks for.
    EXPECT_TRUE(GlobalAtomExists(QString::fromLatin1(cRestartQuestionAtomName)));
    question->button(QMessageBox::No)->click();
    EXPECT_TRUE(WaitFor([this] { return fWindow.isNull(); }));
    EXPECT_EQ(fRestarter.Calls, 0);
    EXPECT_FALSE(GlobalAtomExists(QString::fromLatin1(cRestartQuestionAtomName)));
    running.kill();
    running.waitForFinished();
}

// A presenter that records what the window asks of it, on the path given.
class TRecordingPresenter final : public ITrayAlertPresenter
{
public:
    explicit TRecordingPresenter(TTrayAlertPath path) : fPath(path) {}
    TTrayAlertPath Path() const override { return fPath; }
    void SetIcon(const QIcon&) override {}
    void SetToolTip(const QString&) override {}
    void SetMenu(QMenu* menu) override { Menu = menu; }
    void SetVisible(bool visible) override { Visible = visible; }
    bool IsVisible() const override { return Visible; }
    // Keeps every balloon asked for, so the last one is the window's latest alert.
    void ShowMessage(const TBalloonHint& balloon, const QIcon&) override { Shown.append(balloon); }

    QMenu* Menu = nullptr;
    bool Visible = false;
    QList<TBalloonHint> Shown;

private:
    TTrayAlertPath fPath;
};

// A run that ends without installing says why: the failure window, with its reason in view.
struct TFailureCase
{
    const char* Name;
    // Sets the server up; answers the control-file address to use instead of the server's
    // (empty: the server's).
    QString (*Prepare)(TSignedUpdateServer& server, const TServedEntry& setup);
    // Text the failure details must contain.
    const char* Reason;
    // Whether the progress window is on for the run, so failures are covered both with and without
    // it.
    bool ShowProgress;
};

void PrintTo(const TFailureCase& c, std::ostream* out)
{
    *out << c.Name;
}

class TrayFailureTest : public TrayWorkflowTest, public ::testing::WithParamInterface<TFailureCase>
{
};

TEST_P(TrayFailureTest, ShowsTheFailureWindowWithTheReasonAndClosesTheTray)
{
    // Prepare runs before Start, so the server content or the replacement address is in place when
    // the window configures its update object.
    const QString controlFileURL = GetParam().Prepare(fServer, Setup());
    // On the XEmbed tray path a failure shows as the TfrmUpdateFailed window, unlike the
    // notification path tested below.
    TRecordingPresenter tray(TTrayAlertPath::tapXEmbedTray);
    TfrmKGTrayNotifyMain* window = Start(&tray, controlFileURL);
    window->actShowDownloadProgress->setChecked(GetParam().ShowProgress);
    QString message, details;
    bool detailsShown = false;
    QTimer probe;
    probe.setInterval(50);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        TfrmUpdateFailed* failed = TopLevel<TfrmUpdateFailed>();
        // Reads the window only once: after the first capture the message is non-empty and later
        // ticks return at once.
        if (!failed || !message.isEmpty())
            return;
        message = failed->lbMessage->text();
        details = failed->mmDetails->toPlainText();
        detailsShown = failed->mmDetails->isVisible();
        failed->grab().save(
            ArtefactPath(QStringLiteral("traynotify/update-failed-%1.png").arg(GetParam().Name)));
        // Clicking OK lets trigger return.
        failed->btOK->click();
    });
    probe.start();
    window->actDownloadandinstallUpdates->trigger();
    probe.stop();
    EXPECT_EQ(message, "The Keel Guard update could not be installed.");
    EXPECT_TRUE(details.contains(GetParam().Reason)) << details.toStdString();
    EXPECT_TRUE(detailsShown);
    EXPECT_TRUE(fLauncher.Commands.isEmpty());
    EXPECT_TRUE(WaitFor([this] { return fWindow.isNull(); }));
}

// Each case breaks a different step: the connection, the manifest's signature file, or the
// download, whose content is rewritten at the same size so that only its bytes differ from what
// the manifest signed.
INSTANTIATE_TEST_SUITE_P(Failures, TrayFailureTest,
                         ::testing::Values(
                             // Nothing listens on port 9.
                             TFailureCase{"UnreachableServer",
                                          [](TSignedUpdateServer&, const TServedEntry&) {
                                              return QStringLiteral("http://127.0.0.1:9/control.xml");
                                          },
                                          "127.0.0.1 port 9", true},
                             TFailureCase{"UnsignedManifest",
                                          [](TSignedUpdateServer& server, const TServedEntry& setup) {
                                              server.Publish({setup}, 2);
                                              QFile::remove(server.ServeFolder() + "/control.xml.sig");
                                              return QString();
                                          },
                                          "signature", false},
                             TFailureCase{"TamperedDownload",
                                          [](TSignedUpdateServer& server, const TServedEntry& setup) {
                                              server.Publish({setup}, 2);
                                              kg::test::WriteFile(server.ServeFolder() + "/setup.bin",
                                                                  QByteArray(setup.Content.size(), 'e'));
                                              return QString();
                                          },
                                          "does not match the signed manifest", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TrayWorkflowTest, WithoutATrayTheFailureIsANotificationThatEndsTheTray)
{
    // On the notification path the failure becomes an error balloon whose menu holds only Ignore,
    // and the window stays until the alert is withdrawn.
    TRecordingPresenter presenter(TTrayAlertPath::tapNotification);
    TfrmKGTrayNotifyMain* window = Start(&presenter, QStringLiteral("http://127.0.0.1:9/control.xml"));
    window->actDownloadandinstallUpdates->trigger();
    EXPECT_EQ(TopLevel<TfrmUpdateFailed>(), nullptr);
    ASSERT_FALSE(presenter.Shown.isEmpty());
    EXPECT_EQ(presenter.Shown.last().Title, "The Keel Guard update could not be installed.");
    EXPECT_TRUE(presenter.Shown.last().Text.contains("127.0.0.1 port 9"))
        << presenter.Shown.last().Text.toStdString();
    EXPECT_EQ(presenter.Shown.last().Icon, TBalloonHintIcon::bitError);
    ASSERT_NE(presenter.Menu, nullptr);
    EXPECT_EQ(presenter.Menu->actions(), QList<QAction*>{window->actIgnore});
    ProcessEventsFor(100);
    ASSERT_FALSE(fWindow.isNull()) << "the tray stays while its notification is up";
    // A dismissal of the notification ends the tray.
    emit presenter.AlertWithdrawn(TAlertWithdrawal::awDismissed);
    EXPECT_TRUE(WaitFor([this] { return fWindow.isNull(); }));
}

TEST(UpdateDialogs, TheProgressWindowsTextsFitTheirLabels)
{
    TfrmUpdateCheck form;
    // Lays out both states with a long status line; each label must fit its height and lie inside
    // the form, with the description above the progress bar and the status above Cancel.
    for (const TUpdateCheckState state : {ucsDownloading, ucsChecking}) {
        form.SetUpdateCheckState(state);
        form.UpdateStatusLabel(
            "Downloading setup.bin (1.2 MB of 3.4 MB) - Keel Guard is obtaining product updates");
        for (const QLabel* label : {form.lblHeading, form.lblGetUpdateDesc, form.lbStatus}) {
            const int needed =
                label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_LE(needed, label->height()) << label->text().toStdString();
            EXPECT_TRUE(form.rect().contains(label->geometry())) << label->text().toStdString();
        }
        EXPECT_LT(form.lblGetUpdateDesc->geometry().bottom(), form.pbUpdateProgress->geometry().top());
        EXPECT_LT(form.lbStatus->geometry().bottom(), form.btCancel->geometry().top());
        EXPECT_TRUE(form.rect().contains(form.btCancel->geometry()));
    }
    // The width stays fixed at 370, while the height may grow from 177.
    EXPECT_EQ(form.width(), 370);
    EXPECT_GE(form.height(), 177);
}

TEST(UpdateDialogs, TheProgressWindowKeepsCancelDisabledUntilItsDelayAndCancelsOnce)
{
    TfrmUpdateCheck form;
    EXPECT_EQ(form.windowTitle(), "Setup");
    EXPECT_EQ(form.size(), QSize(370, 177));
    EXPECT_EQ(form.lblHeading->text(), "Checking for critical product updates");
    EXPECT_EQ(form.lbStatus->text(), "Connecting.");
    EXPECT_EQ(form.pbUpdateProgress->value(), 50);
    int cancels = 0;
    form.SetOnCancelClick([&cancels] { ++cancels; }, false);
    // Cancel stays disabled for the 200 ms delay after ShowWindow: still off at 50 ms, and on
    // within 2000 ms.
    form.SetDelayShow(200);
    form.ShowWindow();
    EXPECT_FALSE(form.btCancel->isEnabled());
    ProcessEventsFor(50);
    EXPECT_FALSE(form.btCancel->isEnabled());
    EXPECT_TRUE(WaitFor([&form] { return form.btCancel->isEnabled(); }, 2000));
    // One click cancels once: the status switches to the cancelling text, Cancel is disabled
    // again, and later status updates are ignored.
    form.btCancel->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(form.lbStatus->text(), "Cancelling (please wait)...");
    EXPECT_FALSE(form.btCancel->isEnabled());
    form.UpdateStatusLabel("ignored after cancelling");
    EXPECT_EQ(form.lbStatus->text(), "Cancelling (please wait)...");
}

TEST(UpdateDialogs, TheFailureWindowGrowsForItsDetails)
{
    TfrmUpdateFailed form;
    EXPECT_EQ(form.windowTitle(), "Update is not available");
    EXPECT_EQ(form.height(), 133);
    form.UpdateMessage(" was unable to connect with the update server.  Click the 'Details' button for more "
                       "information.");
    form.UpdateDetails("The update signature is missing.");
    form.show();
    // Details toggles the window: opening adds 84 pixels (133 to 217) and shows the memo, closing
    // restores 133, and the caption flips between << and >>.
    form.btDetails->click();
    EXPECT_EQ(form.height(), 217);
    EXPECT_TRUE(form.mmDetails->isVisible());
    EXPECT_EQ(form.btDetails->text(), "<< &Details");
    form.grab().save(ArtefactPath(QStringLiteral("traynotify/update-failed.png")));
    form.btDetails->click();
    EXPECT_EQ(form.height(), 133);
    EXPECT_EQ(form.btDetails->text(), "&Details >>");
}

} // namespace
