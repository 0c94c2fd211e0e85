/*
 * Runs the progress window on a private X display started in main and compares the geometry the
 * server reports with the expected position. ShowOnScreen finds the window among this process's
 * windows by its fixed 270x138 size, then gives it time to paint. gDisplay serves both for the
 * lookups and for the screenshots. It is set only when the display started, and each test asserts
 * it first.
 */
#include "avengine/vsecapi.h"
#include "scanrunner/KGScanProgress.h"
#include "tests/TestPaths.h"
#include "tests/scanrunner/ScanRunnerSetup.h"
#include "tests/support/TestSupport.h"
#include "tests/traynotify/TrayDisplay.h"

#include <QApplication>
#include <QFontMetrics>
#include <QResource>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

// The progress window on a real X server (Xvfb, no window manager, a work area that leaves a
// 24-pixel taskbar at the bottom): where it lands, and how long paths and long captions look.
// Screenshots go to the test artefacts.

namespace {

// Stays null unless main started the display, which it skips when tests are only being listed.
kg::test::TTrayDisplay* gDisplay = nullptr;

// Owner whose callbacks do nothing; these tests look only at what the window shows.
class TOwner final : public IAVAMProgressInterface
{
public:
    void CancelScan(IInterface*) override {}
    void ProgressHidden(IInterface*) override {}
    void ProgressFinished(IInterface*) override {}
};

class TObject final : public IVSEObject
{
public:
    explicit TObject(QString name) : fName(std::move(name)) {}
    QString Name() const override { return fName; }
    void SetName(const QString& name) override { fName = name; }
    QString ArchiveName() const override { return {}; }
    int Type() const override { return 0; }
    void SetType(int) override {}
    QString NotFullyScanned() const override { return {}; }

private:
    QString fName;
};

// Shows the window and waits until the X server has it on screen.
QRect ShowOnScreen(TfrmScanProgress& window)
{
    window.show();
    QRect geometry;
    kg::test::WaitUntil(
        [&] {
            QApplication::processEvents();
            // Matches by size alone, so any other 270x138 window of this process would match too,
            // and the last match wins.
            const auto windows = gDisplay->ProcessWindows(::getpid());
            for (const auto& shown : windows)
                if (shown.Geometry.size() == QSize(270, 138))
                    geometry = shown.Geometry;
            // The condition holds once a matching window was seen; 10000 is the limit handed to
            // WaitUntil.
            return !geometry.isEmpty();
        },
        10000);
    // Let the fade-in and the first paints finish before a screenshot.
    for (int i = 0; i < 20; ++i) {
        // About 400 ms in all: 20 rounds, each handling pending events and then sleeping 20 ms.
        QApplication::processEvents();
        ::usleep(20000);
    }
    return geometry;
}

TEST(ScanProgressOnScreen, SitsAboveTheTaskbarAndShortensLongPathsInTheMiddle)
{
    ASSERT_NE(gDisplay, nullptr);
    TOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    TovraItemAction action{};
    window.OnScanBegin(nullptr, nullptr, nullptr, tssScanningFilesFull, action);
    const QString path = QStringLiteral("/srv/archive/customers/north-east-region/2026/quarterly-reports/"
                                        "final-versions/signed/contract-renewal-summary.pdf");
    TObject object(path);
    window.OnScanBeginObject(nullptr, &object);
    const QRect geometry = ShowOnScreen(window);
    // x = 1024 - 270 - 1 = 753 and y = 768 - 24 - 1 - 138 = 605, which leaves one pixel of space
    // to the screen's right edge and to the 24-pixel taskbar.
    EXPECT_EQ(geometry, QRect(1024 - 270 - 1, 768 - 24 - 1 - 138, 270, 138));
    const QString shown = window.lblFilename->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/srv/.../"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/contract-renewal-summary.pdf"))) << shown.toStdString();
    // The grab takes a 10-pixel margin around the window and 24 extra pixels below it, so the
    // taskbar strip is included; a failed save fails the test.
    EXPECT_TRUE(gDisplay->Grab(geometry.adjusted(-10, -10, 10, 24))
                    .save(kg::test::ArtefactPath(QStringLiteral("scanrunner/progress-long-path.png"))));
}

TEST(ScanProgressOnScreen, LongCaptionsBecomeTextButtonsLinedUpWithTheBar)
{
    ASSERT_NE(gDisplay, nullptr);
    TOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    window.btnCancel->SetCaption(QStringLiteral("Suchlauf abbrechen"));
    window.btnHide->SetCaption(QStringLiteral("Fenster ausblenden"));
    window.LayOutButtons();
    const QRect geometry = ShowOnScreen(window);
    EXPECT_TRUE(window.btnCancel->Glyph().isNull());
    EXPECT_EQ(window.btnHide->geometry().right(), window.pbTotal->geometry().right());
    // geometry().right() is x + width - 1, hence the + 1 before the 8-pixel gap.
    EXPECT_EQ(window.btnCancel->geometry().right() + 1 + 8, window.btnHide->x());
    EXPECT_TRUE(gDisplay->Grab(geometry.adjusted(-10, -10, 10, 24))
                    .save(kg::test::ArtefactPath(QStringLiteral("scanrunner/progress-long-captions.png"))));
}

} // namespace

int main(int argc, char** argv)
{
    kg::test::TPrivatePlatformRoot root;
    bool listing = false;
    // Listing tests needs no display, so this flag decides between starting the private X server
    // and using the offscreen platform.
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    kg::test::TTrayDisplay display(false);
    if (!listing) {
        const QString error = display.Start();
        if (!error.isEmpty()) {
            std::fprintf(stderr, "no private X display: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        // QT_QPA_PLATFORM is set before QApplication is constructed, so Qt connects to the private
        // display.
        gDisplay = &display;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Constructed only after the platform variable and the private root are in place, because Qt
    // reads the variable when it starts.
    QApplication app(argc, argv);
    // The program's picture bundle, as the program loads it at start-up.
    QResource::registerResource(QStringLiteral(KG_BIN_DIR "/Wrenby.rcc"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
