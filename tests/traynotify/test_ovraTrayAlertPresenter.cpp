// How an alert reaches the user: the choice of path, the notification presenter against a
// notification service of our own on a private session bus, and the window ending its alert
// when the notification goes.

#include "foundation/ovraMutexTools.h"
#include "tests/traynotify/TrayWindowFixture.h"
#include "traynotify/TrayStatusMain.h"
#include "traynotify/ovraNotificationPresenter.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

// Readable test names for the withdrawal table (found by argument-dependent lookup).
static void PrintTo(TAlertWithdrawal how, std::ostream* os)
{
    *os << (how == TAlertWithdrawal::awTimedOut ? "TimedOut" : "Dismissed");
}

using kg::test::WaitFor;

namespace {

// One mix of desktop services and the path ChooseTrayAlertPath should take for it.
struct TPathCase
{
    const char* name;
    bool statusNotifierHost;
    bool xembedTray;
    bool notifications;
    TTrayAlertPath expected;
};

void PrintTo(const TPathCase& c, std::ostream* os)
{
    *os << c.name;
}

class AlertPathTest : public ::testing::TestWithParam<TPathCase>
{
};

// Only the three presence flags are set; everything else in TDesktopAlertServices keeps its
// default.
TEST_P(AlertPathTest, TakesTheFirstPathTheSessionOffers)
{
    const TPathCase& c = GetParam();
    TDesktopAlertServices services;
    services.StatusNotifierHost = c.statusNotifierHost;
    services.XEmbedTray = c.xembedTray;
    services.Notifications.Present = c.notifications;
    EXPECT_EQ(ChooseTrayAlertPath(services), c.expected);
}

// Preference runs status notifier host, then XEmbed tray, then plain notifications; with none of
// them the XEmbed tray path is still chosen.
INSTANTIATE_TEST_SUITE_P(
    Sessions, AlertPathTest,
    ::testing::Values(TPathCase{"Everything", true, true, true, TTrayAlertPath::tapStatusNotifier},
                      TPathCase{"XEmbedAndNotifications", false, true, true, TTrayAlertPath::tapXEmbedTray},
                      TPathCase{"NotificationsOnly", false, false, true, TTrayAlertPath::tapNotification},
                      TPathCase{"NothingWaitsForATray", false, false, false, TTrayAlertPath::tapXEmbedTray}),
    [](const ::testing::TestParamInfo<TPathCase>& info) { return std::string(info.param.name); });

// A notification service of our own, served on its own thread so the presenter's calls are
// answered while the test's thread waits.
class TFakeNotifications final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // What one Notify call carried; hint values are dropped and only their names kept, which is
    // enough to check which hints were sent.
    struct TNotifyCall
    {
        QString Summary;
        QString Body;
        QStringList Actions;
        QStringList HintNames;
        int Timeout = 0;
        uint Id = 0;
    };

    explicit TFakeNotifications(const QStringList& capabilities) : fCapabilities(capabilities) {}

    // Copies under the lock, because the slots append on the server thread while the test thread
    // reads.
    QList<TNotifyCall> Calls() const
    {
        QMutexLocker lock(&fLock);
        return fCalls;
    }
    QList<uint> Closed() const
    {
        QMutexLocker lock(&fLock);
        return fClosed;
    }

public slots:
    QStringList GetCapabilities() { return fCapabilities; }

    // Answers the presenter's Notify over the bus: a nonzero replacesId is reused, otherwise the
    // next id counting up from 1, so a new notification never gets 0 and Show can treat 0 as
    // failure.
    uint Notify(const QString& /*appName*/, uint replacesId, const QString& /*appIcon*/,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout)
    {
        QMutexLocker lock(&fLock);
        const uint id = replacesId != 0 ? replacesId : ++fLastId;
        fCalls.append(TNotifyCall{summary, body, actions, hints.keys(), timeout, id});
        return id;
    }

    // Only records the id and emits no NotificationClosed; tests that want that signal send it
    // themselves through Emit.
    void CloseNotification(uint id)
    {
        QMutexLocker lock(&fLock);
        fClosed.append(id);
    }

signals:
    // Exported with the slots in Serve; emitting them on the server thread sends them over the bus
    // to the presenter.
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);

private:
    // mutable so the const readers can lock it.
    mutable QMutex fLock;
    QStringList fCapabilities;
    QList<TNotifyCall> fCalls;
    QList<uint> fClosed;
    uint fLastId = 0;
};

// Each test gets its own dbus-daemon on a socket in a temporary folder, a thread for the fake
// service and a presenter on a separate client connection; Serve must run before any presenter
// call, and TearDown undoes all of it in reverse order.
class NotificationPresenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fDir.isValid());
        const QString config = fDir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The bus listens on a socket in the temporary folder, and its policy lets any connection
        // own names and send anywhere, so the fake can take the notification service name.
        file.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                           "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                .arg(fDir.path())
                .toUtf8());
        file.close();
        // --nofork keeps the daemon a child of this QProcess so kill ends it; --print-address
        // makes its first output line the address to connect to.
        fDaemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"),
                       QStringLiteral("--nofork")});
        ASSERT_TRUE(fDaemon.waitForStarted(10000));
        // Waits for a whole line, so the address is never read half written.
        while (!fDaemon.canReadLine())
            ASSERT_TRUE(fDaemon.waitForReadyRead(10000));
        fAddress = QString::fromUtf8(fDaemon.readLine()).trimmed();
        // Started before Serve moves the fake onto it, so calls queued there run at once.
        fServerThread.start();
    }

    void TearDown() override
    {
        // The presenter goes first, while the connection it uses is still open.
        fPresenter.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("kg-client"));
        if (fServer != nullptr) {
            // The server connection is closed and the fake deleted on the thread they belong to;
            // the blocking call makes both finish before the thread is stopped.
            QMetaObject::invokeMethod(
                fServer,
                [this]() {
                    QDBusConnection::disconnectFromBus(QStringLiteral("kg-server"));
                    delete fServer;
                },
                Qt::BlockingQueuedConnection);
        }
        fServerThread.quit();
        fServerThread.wait();
        // Killed rather than asked to stop; the wait bounds how long the test lingers.
        fDaemon.kill();
        fDaemon.waitForFinished(5000);
    }

    // Serves the fake with the capabilities, then makes a presenter that knows them.
    void Serve(const QStringList& capabilities)
    {
        // Created here and moved before registration, so its slots run on the server thread and
        // answer while the test thread is waiting.
        fServer = new TFakeNotifications(capabilities);
        fServer->moveToThread(&fServerThread);
        // Registered from the thread the service lives in, like a service of its own.
        bool served = false;
        const QString address = fAddress;
        TFakeNotifications* fake = fServer;
        // Blocking, so the reference to served is used only while this frame lives and the result
        // is ready when it is checked.
        QMetaObject::invokeMethod(
            fServer,
            [&served, address, fake]() {
                QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("kg-server"));
                served = server.registerObject(QString::fromLatin1(cNotificationsPath), fake,
                                               QDBusConnection::ExportAllSlots |
                                                   QDBusConnection::ExportAllSignals) &&
                         server.registerService(QString::fromLatin1(cNotificationsService));
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(served);
        // A separate named connection for the presenter, so its calls pass through the daemon to
        // the fake as they would from another process.
        const QDBusConnection client = QDBusConnection::connectToBus(fAddress, QStringLiteral("kg-client"));
        ASSERT_TRUE(client.isConnected());
        // Given the same capabilities the fake reports, which shape what the presenter sends.
        fPresenter =
            std::make_unique<TNotificationPresenter>(client, capabilities, QStringLiteral("Keel Guard"));
        // Records each withdrawal in order, so tests can check both its kind and that it came just
        // once.
        QObject::connect(fPresenter.get(), &ITrayAlertPresenter::AlertWithdrawn,
                         [this](TAlertWithdrawal how) { fWithdrawals.append(how); });
        // The presenter listens for the service's signals once its match rules are in place.
        QThread::msleep(100);
    }

    // Shows the balloon and waits for the service to have it; its id.
    uint Show(const TBalloonHint& balloon)
    {
        // Counting first means a call left over from an earlier Show cannot satisfy the wait.
        const qsizetype before = fServer->Calls().size();
        fPresenter->ShowMessage(balloon, QIcon());
        // Both conditions are needed: the fake has the call and the presenter has its reply id; 0
        // is returned on timeout and is never an id the fake hands out.
        if (!WaitFor([&]() { return fServer->Calls().size() > before && fPresenter->NotificationId() != 0; }))
            return 0;
        return fServer->Calls().last().Id;
    }

    void Emit(const std::function<void(TFakeNotifications*)>& emitSignal)
    {
        TFakeNotifications* server = fServer;
        // Queued to the fake's thread and not awaited, so the signal leaves from the connection
        // the fake was registered on, and several Emit calls run in the order made.
        QMetaObject::invokeMethod(server, [server, emitSignal]() { emitSignal(server); });
    }

    QTemporaryDir fDir;
    QProcess fDaemon;
    QString fAddress;
    QThread fServerThread;
    TFakeNotifications* fServer = nullptr;
    std::unique_ptr<TNotificationPresenter> fPresenter;
    QList<TAlertWithdrawal> fWithdrawals;
};

TEST_F(NotificationPresenterTest, OffersTheMenuAsActionsAndTakesTheChoice)
{
    Serve({QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")});
    QMenu menu;
    QAction* progress = menu.addAction(QStringLiteral("Show download progress"));
    progress->setCheckable(true);
    menu.addSeparator();
    QAction* ignore = menu.addAction(QStringLiteral("Ignore this alert"));
    // '&&' is a literal ampersand and the single '&' marks a mnemonic; the action label must come
    // out as 'Save & close'.
    QAction* save = menu.addAction(QStringLiteral("Save && &close"));
    // The hidden and disabled entries, the separator and the checkable entry are all left out of
    // the actions checked below.
    menu.addAction(QStringLiteral("Hidden"))->setVisible(false);
    menu.addAction(QStringLiteral("Disabled"))->setEnabled(false);
    int saved = 0;
    int ignored = 0;
    QObject::connect(save, &QAction::triggered, [&saved]() { ++saved; });
    QObject::connect(ignore, &QAction::triggered, [&ignored]() { ++ignored; });
    fPresenter->SetMenu(&menu);
    fPresenter->SetVisible(true);

    // Timeout 30 is in seconds; the notification must carry 30000 ms.
    const uint id =
        Show(TBalloonHint{QStringLiteral("Scan <i>done</i>"), QStringLiteral("<b>No</b> threats & more"),
                          TBalloonHintIcon::bitInfo, 30});
    ASSERT_NE(id, 0u);
    const TFakeNotifications::TNotifyCall call = fServer->Calls().last();
    EXPECT_EQ(call.Summary, QStringLiteral("Scan <i>done</i>"));
    // The service reads markup in bodies: the text is escaped to stay as it stands.
    EXPECT_EQ(call.Body, QStringLiteral("&lt;b&gt;No&lt;/b&gt; threats &amp; more"));
    // Actions alternate key and label, the key being the item's place among the offered entries:
    // Ignore is 0, Save is 1.
    EXPECT_EQ(call.Actions, (QStringList{"0", "Ignore this alert", "1", "Save & close"}));
    EXPECT_EQ(call.Timeout, 30000);
    EXPECT_TRUE(call.HintNames.contains(QStringLiteral("urgency")));

    // Invoking key 1 must trigger the Save action and nothing else.
    Emit([id](TFakeNotifications* server) { emit server->ActionInvoked(id, QStringLiteral("1")); });
    ASSERT_TRUE(WaitFor([&saved]() { return saved == 1; }));
    // The service closes the notification after the choice; that is no dismissal.
    Emit([id](TFakeNotifications* server) { emit server->NotificationClosed(id, 2); });
    // No event marks that nothing happened, so the test sleeps, then lets events run for 200 ms
    // before checking the counts.
    QThread::msleep(100);
    WaitFor([]() { return false; }, 200);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(ignored, 0);
    EXPECT_TRUE(fWithdrawals.isEmpty());
    // The presenter itself asked the service to close this notification.
    EXPECT_TRUE(fServer->Closed().contains(id));
}

// One close reason the service sends and the withdrawal kind it must map to.
struct TClosedCase
{
    const char* name;
    uint reason;
    TAlertWithdrawal how;
};

void PrintTo(const TClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotificationClosedTest : public NotificationPresenterTest,
                               public ::testing::WithParamInterface<TClosedCase>
{
};

TEST_P(NotificationClosedTest, WithdrawsTheAlertOnce)
{
    const TClosedCase& c = GetParam();
    Serve({QStringLiteral("actions"), QStringLiteral("body")});
    fPresenter->SetVisible(true);
    const uint id =
        Show(TBalloonHint{QStringLiteral("Title"), QStringLiteral("a < b"), TBalloonHintIcon::bitInfo, 60});
    ASSERT_NE(id, 0u);
    // No markup read: the text goes as it is.
    EXPECT_EQ(fServer->Calls().last().Body, QStringLiteral("a < b"));
    const uint reason = c.reason;
    // Another notification's end is not this alert's.
    Emit([id](TFakeNotifications* server) { emit server->NotificationClosed(id + 100, 2); });
    Emit([id, reason](TFakeNotifications* server) { emit server->NotificationClosed(id, reason); });
    // A second close of the same id must not withdraw the alert again.
    Emit([id](TFakeNotifications* server) { emit server->NotificationClosed(id, 2); });
    // Waits for the first withdrawal, then gives a late duplicate time to arrive before comparing
    // the whole list.
    ASSERT_TRUE(WaitFor([this]() { return !fWithdrawals.isEmpty(); }));
    WaitFor([]() { return false; }, 200);
    EXPECT_EQ(fWithdrawals, QList<TAlertWithdrawal>{c.how});
}

// Reasons 1 and 3 count as timed out, 2 and 4 as dismissed.
INSTANTIATE_TEST_SUITE_P(
    Reasons, NotificationClosedTest,
    ::testing::Values(TClosedCase{"Expired", 1, TAlertWithdrawal::awTimedOut},
                      TClosedCase{"DismissedByTheUser", 2, TAlertWithdrawal::awDismissed},
                      TClosedCase{"ClosedByAnotherCall", 3, TAlertWithdrawal::awTimedOut},
                      TClosedCase{"Undefined", 4, TAlertWithdrawal::awDismissed}),
    [](const ::testing::TestParamInfo<TClosedCase>& info) { return std::string(info.param.name); });

TEST_F(NotificationPresenterTest, WithoutActionsTheTextShowsAndTheTimeOutEndsIt)
{
    Serve({QStringLiteral("body")});
    QMenu menu;
    // A menu is given, but the service lacks the actions capability, so no actions may be sent.
    menu.addAction(QStringLiteral("Ignore this alert"));
    fPresenter->SetMenu(&menu);
    fPresenter->SetVisible(true);
    // A one-second time-out, so the presenter's own timer fires well within the 5 s wait below.
    const uint id =
        Show(TBalloonHint{QStringLiteral("Title"), QStringLiteral("Body"), TBalloonHintIcon::bitWarning, 1});
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(fServer->Calls().last().Actions.isEmpty());
    // The service never closes it here: the alert's own time-out does.
    ASSERT_TRUE(WaitFor([this]() { return !fWithdrawals.isEmpty(); }, 5000));
    EXPECT_EQ(fWithdrawals, QList<TAlertWithdrawal>{TAlertWithdrawal::awTimedOut});
    // After its own time-out the presenter also closes the notification at the service.
    EXPECT_TRUE(WaitFor([this, id]() { return fServer->Closed().contains(id); }));
}

TEST_F(NotificationPresenterTest, HidingClosesTheNotificationWithoutWithdrawingTheAlert)
{
    Serve({QStringLiteral("actions"), QStringLiteral("body")});
    fPresenter->SetVisible(true);
    const uint id =
        Show(TBalloonHint{QStringLiteral("Title"), QStringLiteral("Body"), TBalloonHintIcon::bitInfo, 60});
    ASSERT_NE(id, 0u);
    // Hiding alone must ask the service to close the notification.
    fPresenter->SetVisible(false);
    EXPECT_FALSE(fPresenter->IsVisible());
    EXPECT_TRUE(WaitFor([this, id]() { return fServer->Closed().contains(id); }));
    // The close the service reports afterwards, with reason 3, must not turn into a withdrawal.
    Emit([id](TFakeNotifications* server) { emit server->NotificationClosed(id, 3); });
    WaitFor([]() { return false; }, 300);
    EXPECT_TRUE(fWithdrawals.isEmpty());
}

// A presenter that records what the window asks of it.
class TFakePresenter final : public ITrayAlertPresenter
{
public:
    // Reports the notification path, which the window's tray icon is expected to pass on through
    // AlertPath.
    TTrayAlertPath Path() const override { return TTrayAlertPath::tapNotification; }
    void SetIcon(const QIcon& /*icon*/) override {}
    void SetToolTip(const QString& /*toolTip*/) override {}
    void SetMenu(QMenu* menu) override { Menu = menu; }
    void SetVisible(bool visible) override { Visible = visible; }
    bool IsVisible() const override { return Visible; }
    // Keeps each balloon, so a nonempty Shown shows the window raised its alert.
    void ShowMessage(const TBalloonHint& balloon, const QIcon& /*image*/) override { Shown.append(balloon); }

    QMenu* Menu = nullptr;
    bool Visible = false;
    QList<TBalloonHint> Shown;
};

class TNoRestart final : public ITrayRestartState
{
public:
    bool RegistryRebootFlag() const override { return false; }
    bool DisplayingRebootMessage() const override { return false; }
};

class WindowWithdrawalTest : public ::testing::TestWithParam<TAlertWithdrawal>
{
};

TEST_P(WindowWithdrawalTest, EndsTheAlertThroughTheClosingSequence)
{
    TFakePresenter presenter;
    TNoRestart restart;
    TTrayNotifyContext context;
    // With this argument the window raises the update alert with pmDownloadandInstallUpdates as
    // its menu, as checked below.
    context.Arguments = QStringList{QStringLiteral("KGTN_DOWNLOADUPDATE")};
    context.RestartState = &restart;
    context.AlertPresenter = &presenter;
    // Not owned here; the QPointer turns null once the window deletes itself.
    QPointer<TfrmKGTrayNotifyMain> window = new TfrmKGTrayNotifyMain(context);
    ASSERT_TRUE(WaitFor([&presenter]() { return !presenter.Shown.isEmpty(); }));
    EXPECT_EQ(presenter.Menu, window->pmDownloadandInstallUpdates);
    EXPECT_TRUE(presenter.Visible);
    EXPECT_EQ(window->TrayIcon->AlertPath(), TTrayAlertPath::tapNotification);
    // The global atom named cUpdateAlertAtomName exists while the alert is up.
    ASSERT_TRUE(GlobalAtomExists(QString::fromLatin1(cUpdateAlertAtomName)));

    // Emitted on this thread, so the window handles the withdrawal before emit returns, which the
    // two checks right after rely on.
    emit presenter.AlertWithdrawn(GetParam());
    EXPECT_FALSE(GlobalAtomExists(QString::fromLatin1(cUpdateAlertAtomName)));
    EXPECT_FALSE(presenter.Visible);
    // The window then goes away by itself; only its deletion is awaited.
    EXPECT_TRUE(WaitFor([&window]() { return window.isNull(); }));
}

// Both withdrawal kinds must end the window the same way.
INSTANTIATE_TEST_SUITE_P(Withdrawals, WindowWithdrawalTest,
                         ::testing::Values(TAlertWithdrawal::awTimedOut, TAlertWithdrawal::awDismissed),
                         [](const ::testing::TestParamInfo<TAlertWithdrawal>& info) {
                             return std::string(info.param == TAlertWithdrawal::awTimedOut ? "TimedOut"
                                                                                           : "Dismissed");
                         });

} // namespace

#include "test_ovraTrayAlertPresenter.moc"
