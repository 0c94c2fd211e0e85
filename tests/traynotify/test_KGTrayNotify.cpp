// KGTrayNotify as a person meets it: on a private X display with a real tray host, the program
// docks its animated icon, shows its balloon, opens its menu and ends when the alert is
// dismissed. Screenshots of the balloon and the menu are kept in the build tree.

#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraMutexTools.h"
#include "foundation/ovraProduct.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/NamedObjects.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>
#include <memory>

namespace {

using kg::test::ArtefactPath;
using kg::test::TTrayDisplay;
using kg::test::WaitUntil;
using kg::test::XdoTool;

const QString cUpdateAtom = QStringLiteral("{A54FD35A-B23A-42CD-B776-D0057456E462}");
const QString cCustomAtom = QStringLiteral("{E99E4694-DE9E-4BCB-B3B3-8F4DF7D6768F}");
const QString cOptionsKey = QStringLiteral("Software\\ovra\\Keel Guard\\TrayNotify");
constexpr int cWaitMs = 20000;
// An unreachable server is tried five times with a doubling pause (2 + 4 + 8 + 16 s) before the
// tray gives up.
constexpr int cFailedUpdateWaitMs = 60000;

QString ProgramPath()
{
    return QStringLiteral(KG_BIN_DIR "/KGTrayNotify");
}

class KGTrayNotifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString error = fDisplay.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    void TearDown() override
    {
        for (auto& process : fProcesses) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        // A killed instance leaves its atom; the next case in this process starts clean.
        for (const QString& name : {cUpdateAtom, cCustomAtom}) {
            while (const quint16 atom = kg::platform::GlobalAtomFind(name))
                kg::platform::GlobalAtomDelete(atom);
        }
    }

    QProcess* Launch(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Should an update check start, nothing of it may leave the machine.
        for (const char* name :
             {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            environment.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:9"));
        environment.remove(QStringLiteral("no_proxy"));
        environment.remove(QStringLiteral("NO_PROXY"));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(ProgramPath(), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        fProcesses.push_back(std::move(process));
        return fProcesses.back().get();
    }

    // The first viewable window of the process that the test accepts, re-read on every poll
    // (the icon's geometry changes when the tray host sizes it).
    TTrayDisplay::TWindow WaitForWindow(const QProcess* process,
                                        const std::function<bool(const TTrayDisplay::TWindow&)>& accept,
                                        int waitMs = cWaitMs)
    {
        TTrayDisplay::TWindow found;
        WaitUntil(
            [&]() {
                for (const auto& window : fDisplay.ProcessWindows(process->processId())) {
                    if (accept(window) && window.Geometry.width() > 1) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            waitMs);
        return found;
    }

    TTrayDisplay::TWindow WaitForIcon(const QProcess* process)
    {
        return WaitForWindow(process, [](const TTrayDisplay::TWindow& w) { return w.Embedded; });
    }

    TTrayDisplay::TWindow WaitForBalloon(const QProcess* process)
    {
        return WaitForWindow(process, [](const TTrayDisplay::TWindow& w) { return w.Type == "TOOLTIP"; });
    }

    TTrayDisplay::TWindow WaitForMenu(const QProcess* process)
    {
        // Qt's menus are override-redirect windows of the normal or popup-menu type.
        return WaitForWindow(process, [](const TTrayDisplay::TWindow& w) {
            return w.OverrideRedirect && !w.Embedded && w.Type != "TOOLTIP";
        });
    }

    // Runs an instance that must end at once; true when it ended with status 0 and never put a
    // window on the screen.
    bool EndsAtOnceShowingNothing(const QStringList& arguments)
    {
        QProcess* process = Launch(arguments);
        bool sawWindow = false;
        const bool ended = WaitUntil(
            [&]() {
                if (!fDisplay.ProcessWindows(process->processId()).isEmpty())
                    sawWindow = true;
                // QProcess learns of the end only while it waits.
                return process->waitForFinished(20) || process->state() == QProcess::NotRunning;
            },
            cWaitMs);
        process->waitForFinished(1000);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(sawWindow);
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
        return ended && !sawWindow && process->exitStatus() == QProcess::NormalExit &&
               process->exitCode() == 0;
    }

    bool IconAnimates(const TTrayDisplay::TWindow& icon)
    {
        const QImage first = fDisplay.Grab(icon.Geometry);
        return !first.isNull() && WaitUntil([&]() { return fDisplay.Grab(icon.Geometry) != first; }, 3000);
    }

    static bool LogHas(const QString& line)
    {
        return WaitUntil(
            [&line]() {
                QFile log(GetLogFilePath(QStringLiteral("Common.log")));
                return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(line);
            },
            cWaitMs);
    }

    // Opens the menu by a click on the icon (button 3) or the balloon (button 1), then walks the
    // menu with the keyboard and picks the item downPresses steps from the top.
    void ChooseFromMenu(QProcess* process, const QRect& clickArea, int button, int downPresses,
                        const QString& screenshot = QString())
    {
        const QPoint at = clickArea.center();
        ASSERT_TRUE(XdoTool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                             QString::number(button)}));
        const TTrayDisplay::TWindow menu = WaitForMenu(process);
        ASSERT_NE(menu.Id, 0u) << "no menu opened";
        // Let the menu take the keyboard and paint, as a person's pause would.
        QThread::msleep(200);
        if (!screenshot.isEmpty()) {
            fDisplay.Grab(menu.Geometry.united(QRect(at, QSize(1, 1))).adjusted(-40, -40, 40, 40))
                .save(ArtefactPath(QStringLiteral("traynotify/") + screenshot));
        }
        QStringList keys{"key", "--delay", "80"};
        for (int i = 0; i < downPresses; ++i)
            keys << "Down";
        keys << "Return";
        ASSERT_TRUE(XdoTool(keys));
    }

    static void ExpectEndedCleanly(QProcess* process)
    {
        EXPECT_TRUE(process->waitForFinished(cWaitMs));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
    }

    TTrayDisplay fDisplay;
    std::vector<std::unique_ptr<QProcess>> fProcesses;
};

TEST_F(KGTrayNotifyTest, UpdateOfferIsShownOnceAndDismissedWithIgnore)
{
    QProcess* first = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    const TTrayDisplay::TWindow icon = WaitForIcon(first);
    ASSERT_NE(icon.Id, 0u) << "the icon did not dock";
    const TTrayDisplay::TWindow balloon = WaitForBalloon(first);
    ASSERT_NE(balloon.Id, 0u) << "no balloon";
    EXPECT_TRUE(
        LogHas(QStringLiteral("Tray alert: An update is available for Keel Guard. | An important update "
                              "for Keel Guard is available for download.  Click here for options.")));
    EXPECT_TRUE(GlobalAtomExists(cUpdateAtom));
    EXPECT_EQ(RegistryReadString(HKEY_CURRENT_USER, cOptionsKey, false, QStringLiteral("KGTrayNotify.exe"),
                                 QString()),
              QFileInfo(ProgramPath()).absoluteFilePath());
    EXPECT_TRUE(IconAnimates(WaitForIcon(first)));
    QThread::msleep(300);
    fDisplay.Grab(balloon.Geometry.united(WaitForIcon(first).Geometry).adjusted(-8, -8, 8, 8))
        .save(ArtefactPath(QStringLiteral("traynotify/update-balloon.png")));

    EXPECT_TRUE(EndsAtOnceShowingNothing({QStringLiteral("KGTN_DOWNLOADUPDATE")}));
    EXPECT_EQ(first->state(), QProcess::Running);

    // A click on the balloon opens the offer's menu; "Ignore this alert" is two steps down.
    ChooseFromMenu(first, WaitForBalloon(first).Geometry, 1, 2, QStringLiteral("update-menu.png"));
    ExpectEndedCleanly(first);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));

    // Dismissed, the offer can come again; this time through the icon's own menu.
    QProcess* again = Launch({QStringLiteral("prefix-kgtn_downloadupdate")});
    ASSERT_NE(WaitForBalloon(again).Id, 0u);
    EXPECT_TRUE(GlobalAtomExists(cUpdateAtom));
    ChooseFromMenu(again, WaitForIcon(again).Geometry, 3, 2);
    ExpectEndedCleanly(again);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

TEST_F(KGTrayNotifyTest, AnUpdateThatCannotBeObtainedIsToldInTheFailureWindow)
{
    // The installation's control-file configuration names a loopback port where nothing listens.
    const QString folder = GetSharedLibraryFolder();
    QDir().mkpath(folder);
    const QString plain = folder + QStringLiteral("plain.xml");
    kg::test::WriteFile(plain, QStringLiteral("<ControlFileConfig><Product GUID=\"%1\"><Partner>"
                                              "<URL>http://127.0.0.1:9/control.xml</URL>"
                                              "</Partner></Product></ControlFileConfig>")
                                   .arg(GetKeelGuardProductCode())
                                   .toUtf8());
    ASSERT_EQ(QProcess::execute(QStringLiteral(KG_BIN_DIR "/kgwucf"),
                                {"encrypt", plain, folder + QStringLiteral("ovraWUCFConfig.xml")}),
              0);

    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    ASSERT_NE(WaitForBalloon(tray).Id, 0u);
    // "Download and install Keel Guard updates" is three steps down the icon's menu.
    ChooseFromMenu(tray, WaitForIcon(tray).Geometry, 3, 3);
    const TTrayDisplay::TWindow dialog = WaitForWindow(
        tray,
        [](const TTrayDisplay::TWindow& w) {
            return !w.Embedded && !w.OverrideRedirect && w.Type != "TOOLTIP" && w.Geometry.width() > 300;
        },
        cFailedUpdateWaitMs);
    ASSERT_NE(dialog.Id, 0u) << "no failure window; the log:\n"
                             <<
        [] {
            QFile log(GetLogFilePath(QStringLiteral("Common.log")));
            return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string("(none)");
        }();
    EXPECT_TRUE(LogHas(QStringLiteral("Tray update failed: ")));
    EXPECT_TRUE(LogHas(QStringLiteral("127.0.0.1 port 9")));
    QThread::msleep(300);
    fDisplay.Grab(dialog.Geometry).save(ArtefactPath(QStringLiteral("traynotify/update-failed-window.png")));
    // OK sits at the right of the window's button row.
    const QPoint ok = dialog.Geometry.topLeft() + QPoint(dialog.Geometry.width() - 46, 70);
    ASSERT_TRUE(XdoTool({"mousemove", QString::number(ok.x()), QString::number(ok.y()), "click", "1"}));
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

TEST_F(KGTrayNotifyTest, CustomAlertHoldsItsOwnAtomAndEndsByItsAction)
{
    const QString directive =
        QStringLiteral("KGTN_CUSTOM:Scan finished|No threats were found.|60|Keel Guard scan|Open report");
    QProcess* first = Launch({directive});
    const TTrayDisplay::TWindow balloon = WaitForBalloon(first);
    ASSERT_NE(balloon.Id, 0u);
    EXPECT_TRUE(LogHas(QStringLiteral("Tray alert: Scan finished | No threats were found.")));
    EXPECT_TRUE(GlobalAtomExists(cCustomAtom));
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
    fDisplay.Grab(balloon.Geometry.adjusted(-8, -8, 8, 8))
        .save(ArtefactPath(QStringLiteral("traynotify/custom-balloon.png")));

    EXPECT_TRUE(EndsAtOnceShowingNothing({QStringLiteral("kgtn_custom:Other|alert")}));

    ChooseFromMenu(first, WaitForIcon(first).Geometry, 3, 1, QStringLiteral("custom-menu.png"));
    ExpectEndedCleanly(first);
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));

    // A left click opens the menu too; with the balloon up it counts as a balloon click as well,
    // and the menu must still open only once for the keys to land on "Ignore this alert".
    QProcess* again = Launch({directive});
    ASSERT_NE(WaitForBalloon(again).Id, 0u);
    ChooseFromMenu(again, WaitForIcon(again).Geometry, 1, 2);
    ExpectEndedCleanly(again);
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
}

TEST_F(KGTrayNotifyTest, NothingToShowEndsAtOnce)
{
    EXPECT_TRUE(EndsAtOnceShowingNothing({}));
    EXPECT_TRUE(EndsAtOnceShowingNothing({QStringLiteral("KGTN_NOTHING")}));
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
    EXPECT_FALSE(GlobalAtomExists(cCustomAtom));
}

TEST_F(KGTrayNotifyTest, KilledInstanceLeavesItsAtomUntilDeleted)
{
    QProcess* first = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    ASSERT_NE(WaitForBalloon(first).Id, 0u);
    first->kill();
    first->waitForFinished(cWaitMs);
    EXPECT_TRUE(GlobalAtomExists(cUpdateAtom));
    EXPECT_TRUE(EndsAtOnceShowingNothing({QStringLiteral("KGTN_DOWNLOADUPDATE")}));

    EXPECT_EQ(QProcess::execute(QStringLiteral(KG_BIN_DIR "/kgobj"), {"atom", "delete", cUpdateAtom}), 0);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
    QProcess* again = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    EXPECT_NE(WaitForBalloon(again).Id, 0u);
}

TEST_F(KGTrayNotifyTest, PendingRestartOffersTheRestartMenu)
{
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE,
                                    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"),
                                    false, QStringLiteral("ovra WebUpdate Reboot"), QStringLiteral("1")));
    QProcess* tray = Launch({QStringLiteral("KGTN_DOWNLOADUPDATE")});
    const TTrayDisplay::TWindow balloon = WaitForBalloon(tray);
    ASSERT_NE(balloon.Id, 0u);
    EXPECT_TRUE(
        LogHas(QStringLiteral("Tray alert: Keel Guard update is waiting for a restart | Your system needs to "
                              "be restarted to complete an important update to Keel Guard. Click here for "
                              "options")));
    fDisplay.Grab(balloon.Geometry.adjusted(-8, -8, 8, 8))
        .save(ArtefactPath(QStringLiteral("traynotify/restart-balloon.png")));
    ChooseFromMenu(tray, WaitForIcon(tray).Geometry, 3, 2, QStringLiteral("restart-menu.png"));
    ExpectEndedCleanly(tray);
    EXPECT_FALSE(GlobalAtomExists(cUpdateAtom));
}

} // namespace
