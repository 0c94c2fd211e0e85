// KGTrayNotify on the desktops people use, each on a private X display: a desktop with only a
// notification service (dunst on a private session bus, no tray), one whose tray is a
// StatusNotifierItem host, and the XEmbed tray when the program is told to stop or has no
// display at all. Screenshots are kept in the build tree.

#include "foundation/ovraMutexTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/DesktopSession.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

using kg::test::ArtefactPath;
using kg::test::TDesktopSession;
using kg::test::TTrayDisplay;
using kg::test::WaitUntil;

// The global atoms the program holds while an update offer or a custom alert is up; the tests read
// them to follow an alert's lifetime.
const QString cUpdateAtom = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
const QString cCustomAtom = QStringLiteral("{E99E4694-DE9E-4BCB-B3B3-8F4DF7D6768F}");
constexpr int cWaitMs = 20000;
// The exit status NoDisplayTest expects when the program finds no display it can use.
constexpr int cExitNoDisplay = 3;

QString ProgramPath()
{
    return QStringLiteral(KG_BIN_DIR "/KGTrayNotify");
}

// Re-reads the whole log on every poll, so a line written late still counts; false when the file
// never opens or the line never appears within cWaitMs.
bool LogHas(const QString& line)
{
    return WaitUntil(
        [&line]() {
            QFile log(GetLogFilePath(QStringLiteral("Common.log")));
            return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(line);
        },
        cWaitMs);
}

// Runs the program on whatever desktop the fixture has set up and cleans up after it.
class DesktopTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Kills any instance still running so the next case starts without it; an instance killed
        // this way leaves its atom behind, so each name is then deleted until it is no longer
        // found.
        for (auto& process : fProcesses) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        for (const QString& name : {cUpdateAtom, cCustomAtom}) {
            while (const quint16 atom = kg::platform::GlobalAtomFind(name))
                kg::platform::GlobalAtomDelete(atom);
        }
    }

    // fProcesses owns every QProcess so TearDown can stop it. Standard output is discarded, while
    // standard error stays readable for ExpectEndedCleanly and NoDisplayTest.
    QProcess* Launch(const QStringList& arguments, const QProcessEnvironment& environment = Environment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(ProgramPath(), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        fProcesses.push_back(std::move(process));
        return fProcesses.back().get();
    }

    // Forces Qt's X11 platform plugin, so the program uses the fixture's DISPLAY even when the
    // host session also offers Wayland.
    static QProcessEnvironment Environment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return environment;
    }

    static void ExpectEndedCleanly(QProcess* process)
    {
        EXPECT_TRUE(process->waitForFinished(cWaitMs));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        // On a non-zero code, the program's standard error is printed to show why.
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }

    std::vector<std::unique_ptr<QProcess>> fProcesses;
};

// A display without an XEmbed tray and a private session bus with a notification service.
class SessionDesktopTest : public DesktopTest
{
protected:
    // statusNotifierHost picks between the two session desktops; either way the display runs
    // without the XEmbed tray host (fDisplay{false}).
    explicit SessionDesktopTest(bool statusNotifierHost) : fSession(statusNotifierHost) {}

    // If either start fails, the case stops with that error text.
    void SetUp() override
    {
        QString error = fDisplay.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        error = fSession.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // True once the service shows exactly count notifications; the tests pass 1 after a launch and
    // 0 to see the alert withdrawn.
    bool WaitForNotifications(int count)
    {
        return WaitUntil([this, count]() { return fSession.DisplayedNotifications() == count; }, cWaitMs);
    }

    // false: no XEmbed tray host, so the program has to turn to the session bus.
    TTrayDisplay fDisplay{false};
    TDesktopSession fSession;
};

// A desktop with a notification service and no tray at all, as a stock GNOME desktop is.
class NotificationDesktopTest : public SessionDesktopTest
{
protected:
    NotificationDesktopTest() : SessionDesktopTest(false) {}
};

TEST_F(NotificationDesktopTest, UpdateOfferIsANotificationWithItsChoices)
{
    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    // With neither a tray host nor a status-notifier watcher, the log must name the notification
    // path.
    EXPECT_TRUE(LogHas(QStringLiteral("Tray alert path: notification")));
    ASSERT_TRUE(WaitForNotifications(1));
    EXPECT_TRUE(GlobalAtomExists(cUpdateAtom));
    QThread::msleep(300);
    // The 460x140 strip at the top right of the 1024-pixel-wide screen, starting at x 564, where
    // the notification is drawn.
    fDisplay.Grab(QRect(1024 - 460, 0, 460, 140))
        .save(ArtefactPath(QStringLiteral("traynotify/notification-update-offer.png")));

    ASSERT_TRUE(fSession.InvokeAction(QStringLiteral("Ignore this alert")));
    // The checkable "Show download progress" is no choice of its own; dunst lists in its order.
    QStringList offered = fSession.OfferedActions();
    offered.sort();
    EXPECT_EQ(offered, (QStringList{"Download and install Keel Guard updates", "Ignore this alert"}));
    // Ignoring must end the process with status 0, release the update atom and withdraw the
    // notification.
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
    EXPECT_TRUE(WaitForNotifications(0));
}

// One way a custom alert shown as a notification can end: a picked action, a timeout, or the user
// closing it. In the timeout case pick is null and dismiss is false.
struct TEndingCase
{
    const char* name;
    const char* directive;
    const char* pick; // the action chosen in the notification's menu, or null
    bool dismiss;     // closed by the user instead
};

// Lets gtest print a case by its name rather than its raw bytes.
void PrintTo(const TEndingCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotificationEndingTest : public NotificationDesktopTest,
                               public ::testing::WithParamInterface<TEndingCase>
{
};

TEST_P(NotificationEndingTest, EndsTheAlertThroughTheClosingSequence)
{
    const TEndingCase& c = GetParam();
    QProcess* tray = Launch({QString::fromUtf8(c.directive)});
    ASSERT_TRUE(WaitForNotifications(1));
    EXPECT_TRUE(GlobalAtomExists(cCustomAtom));
    // An action is invoked first; the close below runs only for the Dismissed case.
    if (c.pick != nullptr) {
        ASSERT_TRUE(fSession.InvokeAction(QString::fromUtf8(c.pick)));
    }
    if (c.dismiss) {
        ASSERT_EQ(QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("close")}), 0);
    }
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
    EXPECT_TRUE(WaitForNotifications(0));
}

// The third field of the directive is 2 in TimeOut and 60 in the others. TimeOut passes only if
// the alert ends by itself within cWaitMs, since nothing is picked and nothing is closed. The last
// lambda gives each case its name.
INSTANTIATE_TEST_SUITE_P(
    Custom, NotificationEndingTest,
    ::testing::Values(TEndingCase{"ItsAction", "KGTN_CUSTOM:Scan finished|No threats.|60||Open report",
                                  "Open report", false},
                      TEndingCase{"Ignore", "KGTN_CUSTOM:Scan finished|No threats.|60||Open report",
                                  "Ignore this alert", false},
                      TEndingCase{"TimeOut", "KGTN_CUSTOM:Scan finished|No threats.|2", nullptr, false},
                      TEndingCase{"Dismissed", "KGTN_CUSTOM:Scan finished|No threats.|60", nullptr, true}),
    [](const ::testing::TestParamInfo<TEndingCase>& info) { return std::string(info.param.name); });

TEST_F(NotificationDesktopTest, CustomTextIsShownAsItStands)
{
    // Markup and an ampersand are passed in the text; only the screenshot shows how the service
    // renders them, and the text itself is not checked.
    QProcess* tray = Launch(
        {QStringLiteral("KGTN_CUSTOM:Scan finished|<b>No</b> threats & nothing to do.|60||Open report")});
    ASSERT_TRUE(WaitForNotifications(1));
    QThread::msleep(300);
    fDisplay.Grab(QRect(1024 - 460, 0, 460, 140))
        .save(ArtefactPath(QStringLiteral("traynotify/notification-custom.png")));
    // On Unix terminate sends SIGTERM; the program must catch it, end with status 0 and withdraw
    // its notification.
    tray->terminate();
    ExpectEndedCleanly(tray);
    EXPECT_TRUE(WaitForNotifications(0));
}

// A desktop whose tray is a StatusNotifierItem host, as KDE Plasma's is.
class StatusNotifierDesktopTest : public SessionDesktopTest
{
protected:
    StatusNotifierDesktopTest() : SessionDesktopTest(true) {}
};

struct TMenuItem
{
    // The id is what the dbusmenu Event call needs in order to click the item.
    int Id = 0;
    QString Label;
};

// A dbusmenu layout node: (id, properties, children as variants of nodes).
void ReadLayout(const QDBusArgument& argument, QList<TMenuItem>& items)
{
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    // Nodes without a label are walked but not listed.
    if (properties.contains(QStringLiteral("label")))
        items.append(TMenuItem{id, properties.value(QStringLiteral("label")).toString()});
    // Each child is wrapped in a variant, so it is unwrapped and read depth-first; items therefore
    // end up in preorder.
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        ReadLayout(child.variant().value<QDBusArgument>(), items);
    }
    argument.endArray();
    argument.endStructure();
}

TEST_F(StatusNotifierDesktopTest, UpdateOfferRegistersItsItemWithTheMenuOverDBus)
{
    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    EXPECT_TRUE(LogHas(QStringLiteral("Tray alert path: status-notifier")));
    const QDBusConnection bus = fSession.Bus();

    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    QStringList items;
    ASSERT_TRUE(WaitUntil(
        [&]() {
            // Polled until the program's item has registered with the watcher.
            items = watcher.property("RegisteredStatusNotifierItems").toStringList();
            return !items.isEmpty();
        },
        cWaitMs));
    const QString item = items.first();
    // A registration reads "service/path" or is a bare service name, in which case the default
    // object path is used. For example ":1.42/StatusNotifierItem" splits at the slash into ":1.42"
    // and "/StatusNotifierItem".
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    const QString service = slash < 0 ? item : item.left(slash);
    const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    QDBusInterface sni(service, path, QStringLiteral("org.kde.StatusNotifierItem"), bus);
    const QDBusObjectPath menuPath = sni.property("Menu").value<QDBusObjectPath>();
    ASSERT_FALSE(menuPath.path().isEmpty());

    QDBusInterface menu(service, menuPath.path(), QStringLiteral("com.canonical.dbusmenu"), bus);
    // GetLayout(parent 0, depth -1 for the whole tree, an empty list for all properties) replies
    // with (revision, layout), so the layout is the second argument.
    const QDBusMessage layout = menu.call(QStringLiteral("GetLayout"), 0, -1, QStringList());
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    ASSERT_EQ(layout.arguments().size(), 2);
    QList<TMenuItem> menuItems;
    ReadLayout(layout.arguments().at(1).value<QDBusArgument>(), menuItems);
    QStringList labels;
    // -1 marks "not found"; the ASSERT_GE below accepts any real id, 0 included.
    int ignoreId = -1;
    for (const TMenuItem& menuItem : menuItems) {
        labels << menuItem.Label;
        if (menuItem.Label == QStringLiteral("Ignore this alert"))
            ignoreId = menuItem.Id;
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("Download and install Keel Guard updates")))
        << labels.join(", ").toStdString();
    ASSERT_GE(ignoreId, 0) << labels.join(", ").toStdString();

    // The balloon arrives as a desktop notification.
    EXPECT_TRUE(WaitUntil([this]() { return fSession.DisplayedNotifications() >= 1; }, cWaitMs));
    // Gives the notification time to paint before the whole 1024x768 screen is saved.
    QThread::msleep(500);
    fDisplay.Grab(QRect(0, 0, 1024, 768))
        .save(ArtefactPath(QStringLiteral("traynotify/status-notifier-desktop.png")));

    // Choosing "Ignore this alert" from the host's menu ends the alert.
    menu.call(QStringLiteral("Event"), ignoreId, QStringLiteral("clicked"),
              QVariant::fromValue(QDBusVariant(QVariant(0))), 0u);
    // The Event reply is not checked; the click counts as handled only when the process ends
    // cleanly and releases its atom.
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

// The XEmbed tray, for a program told to stop.
class StoppedTrayTest : public DesktopTest, public ::testing::WithParamInterface<int>
{
protected:
    // Unlike SessionDesktopTest, this display has the XEmbed tray host.
    void SetUp() override
    {
        const QString error = fDisplay.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    TTrayDisplay fDisplay;
};

TEST_P(StoppedTrayTest, PoliteTerminationClosesTheAlertAndItsAtom)
{
    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    // The handlers are in place before the directive takes its atom.
    ASSERT_TRUE(WaitUntil([]() { return GlobalAtomExists(cUpdateAtom); }, cWaitMs));
    QThread::msleep(500);
    // Sends the case's signal, SIGTERM or SIGINT, straight to the process; ::kill returns 0 once
    // the signal is delivered.
    ASSERT_EQ(::kill(static_cast<pid_t>(tray->processId()), GetParam()), 0);
    // A normal exit with status 0 shows the signal was caught and the program closed down, rather
    // than being ended by the signal itself.
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedTrayTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names each case after its signal.
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A setting in which no display can be opened: no DISPLAY at all, a display number with no server
// behind it, or a platform plugin Qt does not have.
struct TNoDisplayCase
{
    const char* name;
    const char* display; // null: unset
    const char* platform;
};

void PrintTo(const TNoDisplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoDisplayTest : public DesktopTest, public ::testing::WithParamInterface<TNoDisplayCase>
{
};

TEST_P(NoDisplayTest, EndsWithAClearMessageAndItsStatus)
{
    const TNoDisplayCase& c = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removing the Wayland and session-bus variables leaves the program no other route to a
    // desktop.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (c.display == nullptr)
        environment.remove(QStringLiteral("DISPLAY"));
    else
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")}, environment);
    // It must end by itself; TearDown would only kill an instance that hangs.
    ASSERT_TRUE(tray->waitForFinished(cWaitMs));
    EXPECT_EQ(tray->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tray->exitCode(), cExitNoDisplay);
    // Told before Qt starts: none of Qt's own lines come first.
    const QByteArray errors = tray->readAllStandardError();
    EXPECT_TRUE(errors.startsWith("KGTrayNotify: no usable display")) << errors.toStdString();
    // The program ends before it takes the update atom.
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

INSTANTIATE_TEST_SUITE_P(Environments, NoDisplayTest,
                         ::testing::Values(TNoDisplayCase{"NoDisplayVariable", nullptr, "xcb"},
                                           TNoDisplayCase{"NoXServer", ":4093", "xcb"},
                                           TNoDisplayCase{"PluginMissing", ":4093", "kg-no-such-platform"}),
                         [](const ::testing::TestParamInfo<TNoDisplayCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
