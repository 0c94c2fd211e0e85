#include "tests/TestPaths.h"
#include "tests/scanrunner/ScanRunnerSetup.h"
#include "tests/services/SettingsBus.h"
#include "tests/services/backgroundcare/CareMachine.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QFile>
#include <QProcess>

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

// kg-backgroundcare with the real parts around it: a private X display (Xvfb) for the session,
// logind and UPower posed by python3-dbusmock, and the real scan runner with the settings server,
// the project's signatures and a drive of samples.

namespace {

// One window of the display, made active and full screen as a video player or a game makes it.
class TFullScreenWindow
{
public:
    explicit TFullScreenWindow(const QString& display)
    {
        fConnection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(fConnection))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(fConnection)).data;
        fRoot = screen->root;
        fWindow = xcb_generate_id(fConnection);
        xcb_create_window(fConnection, XCB_COPY_FROM_PARENT, fWindow, fRoot, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                          nullptr);
        xcb_map_window(fConnection, fWindow);
        xcb_change_property(fConnection, XCB_PROP_MODE_REPLACE, fRoot, Atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &fWindow);
        SetFullScreen(true);
    }
    ~TFullScreenWindow()
    {
        if (fConnection)
            xcb_disconnect(fConnection);
    }
    TFullScreenWindow(const TFullScreenWindow&) = delete;
    TFullScreenWindow& operator=(const TFullScreenWindow&) = delete;

    bool Valid() const { return fWindow != 0; }

    void SetFullScreen(bool on)
    {
        const xcb_atom_t states[] = {Atom("_NET_WM_STATE_ABOVE"), Atom("_NET_WM_STATE_FULLSCREEN")};
        xcb_change_property(fConnection, XCB_PROP_MODE_REPLACE, fWindow, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                            32, on ? 2 : 1, states);
        xcb_aux_sync();
    }

private:
    void xcb_aux_sync()
    {
        std::free(xcb_get_input_focus_reply(fConnection, xcb_get_input_focus(fConnection), nullptr));
    }

    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            fConnection, xcb_intern_atom(fConnection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    xcb_connection_t* fConnection = nullptr;
    xcb_window_t fRoot = 0;
    xcb_window_t fWindow = 0;
};

class BackgroundCareRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString error = fDisplay.Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_TRUE(fBus.Started());
        const QString mocks = fMachine.Start();
        ASSERT_TRUE(mocks.isEmpty()) << mocks.toStdString();
        // An idle X session on AC power; the CPU quiet.
        fMachine.PoseSession(QStringLiteral("x11"), true, 30);
        kg::test::WriteFile(QFile::decodeName(qgetenv("KG_PLATFORM_ROOT")) + QStringLiteral("/proc/stat"),
                            "cpu  500 0 0 9500 0 0 0 0 0 0\n");
    }

    static QString Said(const kg::test::TProgramRun& run) { return QString::fromUtf8(run.Errors); }

    kg::test::TTrayDisplay fDisplay{false};
    kg::test::TPrivateSettingsBus fBus;
    kg::test::TCareMachine fMachine;
};

// The active window of the session's display going full screen holds the scan back; once it
// leaves full screen the scan starts.
TEST_F(BackgroundCareRun, AFullScreenWindowHoldsTheScanBack)
{
    TFullScreenWindow window(fDisplay.Display());
    ASSERT_TRUE(window.Valid());
    const QString runner = fMachine.FakeRunner(false);
    kg::test::TProgramRun run = fMachine.Once(runner);
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: waiting: a window is full screen")))
        << Said(run).toStdString();
    EXPECT_TRUE(fMachine.RunnerStarts().isEmpty());

    window.SetFullScreen(false);
    run = fMachine.Once(runner);
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: starting the full scan")))
        << Said(run).toStdString();
    EXPECT_EQ(fMachine.RunnerStarts().size(), 1);
}

// On battery it waits and says why; on AC power it starts KGSysAnalyzer in the idle session,
// which scans and quarantines; a restarted daemon then keeps to once a day.
TEST_F(BackgroundCareRun, StartsTheScanRunnerWhichQuarantinesThenKeepsToOnceADay)
{
    ASSERT_TRUE(fBus.StartServer());
    kg::test::InstallProductForScans();
    const QList<kg::test::TSample> samples = kg::test::WriteSampleTree(kg::test::DriveFolder() + "/samples");
    const QString runner = QStringLiteral(KG_BIN_DIR "/KGSysAnalyzer");

    fMachine.SetOnBattery(true);
    kg::test::TProgramRun run = fMachine.Once(runner);
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: waiting: on battery power")))
        << Said(run).toStdString();
    EXPECT_TRUE(kg::test::QuarantineList().isEmpty());

    fMachine.SetOnBattery(false);
    run = fMachine.Once(runner);
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: the full scan started")))
        << Said(run).toStdString();
    EXPECT_TRUE(Said(run).contains(QLatin1String("background care: the full scan completed")))
        << Said(run).toStdString();
    for (const kg::test::TSample& sample : samples)
        EXPECT_NE(::access(sample.Path.constData(), F_OK), 0) << sample.Path.toStdString();
    EXPECT_EQ(kg::test::QuarantineList().size(), samples.size());

    run = fMachine.Once(runner);
    EXPECT_TRUE(
        Said(run).contains(QLatin1String("background care: waiting: the last full scan is recent; the next "
                                         "is due at")))
        << Said(run).toStdString();

    // A name that is not UTF-8 has no QString form, so the root's own clean-up cannot remove it.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), kg::test::DriveFolder(),
                                             QFile::decodeName(qgetenv("KG_PLATFORM_ROOT")) +
                                                 QStringLiteral("/var/lib/ovra/Keel Guard/Quarantined")});
}

} // namespace
