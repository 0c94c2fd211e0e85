/*
 * Unit tests for the scan progress window TfrmScanProgress and its helpers ScanProgressPlacement
 * and CompactPath. The fake owner counts the callbacks the window makes, and the fake object
 * supplies the name the window shows. Each test drives the window directly, by calling its scan
 * callbacks, posting its cancel message or clicking its buttons, and then checks the labels, the
 * button states, the opacity and the geometry.
 */
#include "avengine/vsecapi.h"
#include "scanrunner/KGScanProgress.h"

#include <QApplication>
#include <QFontMetrics>

#include <gtest/gtest.h>

namespace {

// One placement case: a work area on a 1024x768 screen and the top-left corner that the 270x138
// window should get in it.
struct TPlacementCase
{
    const char* Name;
    QRect WorkArea;
    QPoint Expected;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const TPlacementCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Placement : public ::testing::TestWithParam<TPlacementCase>
{
};

TEST_P(Placement, SitsInTheLowerRightCorner)
{
    const QRect screen(0, 0, 1024, 768);
    // x is the work area's right edge minus 270 minus 1: 1024 - 270 - 1 = 753, and a right edge at
    // 974 gives 703. y is the bottom minus 138 minus 1: 768 gives 629. A taskbar at the top or on
    // the left leaves the corner where it is.
    EXPECT_EQ(ScanProgressPlacement(screen, GetParam().WorkArea, QSize(270, 138)), GetParam().Expected);
}

// The name generator makes each case's test name its Name, for example Cases/Placement.NoTaskbar.
INSTANTIATE_TEST_SUITE_P(Cases, Placement,
                         ::testing::Values(
                             // Bottom edge (599 + 138 = 737) one pixel above the taskbar's top (738).
                             TPlacementCase{"TaskbarAtTheBottom", QRect(0, 0, 1024, 738), QPoint(753, 599)},
                             TPlacementCase{"NoTaskbar", QRect(0, 0, 1024, 768), QPoint(753, 629)},
                             TPlacementCase{"TaskbarAtTheTop", QRect(0, 30, 1024, 738), QPoint(753, 629)},
                             TPlacementCase{"TaskbarAtTheLeft", QRect(50, 0, 974, 768), QPoint(753, 629)},
                             TPlacementCase{"TaskbarAtTheRight", QRect(0, 0, 974, 768), QPoint(703, 629)}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Counts each callback so tests can check how often the window called its owner; the interface
// argument is ignored.
class TFakeOwner final : public IAVAMProgressInterface
{
public:
    void CancelScan(IInterface*) override { ++Cancels; }
    void ProgressHidden(IInterface*) override { ++Hidden; }
    void ProgressFinished(IInterface*) override { ++Finished; }
    int Cancels = 0;
    int Hidden = 0;
    int Finished = 0;
};

// Minimal scanned object: only Name carries data, and that is the value the window shows.
class TFakeObject final : public IVSEObject
{
public:
    explicit TFakeObject(QString name) : fName(std::move(name)) {}
    QString Name() const override { return fName; }
    void SetName(const QString& name) override { fName = name; }
    QString ArchiveName() const override { return {}; }
    int Type() const override { return 0; }
    void SetType(int) override {}
    QString NotFullyScanned() const override { return {}; }

private:
    QString fName;
};

TEST(ScanProgress, StartsWithItsTextsAndTheCancelButtonDisabled)
{
    TFakeOwner owner;
    // Creates the single form that Instance returns. The test then takes ownership of it, so
    // destroying it must clear Instance, as the last check confirms.
    ASSERT_TRUE(TfrmScanProgress::CreateAMProgressForm(nullptr, &owner));
    std::unique_ptr<TfrmScanProgress> window(TfrmScanProgress::Instance());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Scan progress"));
    EXPECT_EQ(window->size(), QSize(270, 138));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->lblTitle->text(), QStringLiteral("ovra Keel Guard\u00AE"));
    EXPECT_EQ(window->lblCurAction->text(), QStringLiteral("Initializing scan engine... (please wait)"));
    EXPECT_TRUE(window->lblFilename->text().isEmpty());
    EXPECT_FALSE(window->btnCancel->isEnabled());
    EXPECT_TRUE(window->tmrCylon->isActive());
    // Both the timer and the bar's fake progress are running before any real progress arrives.
    EXPECT_TRUE(window->pbTotal->FakeProgress());
    // The window starts fully transparent.
    EXPECT_EQ(window->windowOpacity(), 0.0);
    window.reset();
    EXPECT_EQ(TfrmScanProgress::Instance(), nullptr);
}

TEST(ScanProgress, ScanPhasesSetTheActionText)
{
    TFakeOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    const struct
    {
        TovraAV2ScanState state;
        const char* text;
        bool cancelEnabled;
    } rows[] = {
        {tssInitializing, "Initializing scan engine... (please wait)", false},
        {tssScanningMemory, "Scanning memory", false},
        {tssScanningBoot, "Scanning boot records", true},
        {tssScanningMBR, "Scanning boot records", true},
        {tssScanningFiles, "Scanning files", true},
        {tssScanningFilesFull, "Scanning files", true},
        {tssCompleteFull, "Scanning files", true},
    };
    // Zero-initialised action; none of the checks look at its contents.
    TovraItemAction action{};
    for (const auto& row : rows) {
        window.lblFilename->setText(QStringLiteral("x"));
        // All rows go through one window in order, so each row also checks that a later phase
        // switches Cancel back on or off: it is off while initializing and scanning memory, and on
        // from boot records onward, while tssCompleteFull keeps the files text.
        window.OnScanBegin(nullptr, nullptr, nullptr, row.state, action);
        EXPECT_EQ(window.lblCurAction->text(), QString::fromUtf8(row.text)) << int(row.state);
        EXPECT_EQ(window.btnCancel->isEnabled(), row.cancelEnabled) << int(row.state);
    }
    TFakeObject file(QStringLiteral("/srv/data/report.pdf"));
    window.OnScanBeginObject(nullptr, &file);
    EXPECT_EQ(window.lblFilename->text(), QStringLiteral("/srv/data/report.pdf"));
    // Finishing must call ProgressFinished exactly once.
    window.OnScanFinished(nullptr, tssCompleteFull);
    EXPECT_EQ(owner.Finished, 1);
}

TEST(ScanProgress, LongPathsAreShortenedInTheMiddleOnOneLine)
{
    TFakeOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    const QString path = QStringLiteral("/home/someone/projects/a-rather-long-folder-name/another-level/"
                                        "yet-another-level/final-document.txt");
    TFakeObject file(path);
    window.OnScanBeginObject(nullptr, &file);
    const QString shown = window.lblFilename->text();
    // The first folder and the file name are kept and the middle folders are replaced by "...".
    // The result must also fit the label's width on a single line.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/.../"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("final-document.txt"))) << shown.toStdString();
    EXPECT_LE(window.lblFilename->fontMetrics().horizontalAdvance(shown), window.lblFilename->width());
    EXPECT_FALSE(window.lblFilename->wordWrap());

    // A name too long even alone is elided in its middle; a tiny room shows a blank.
    const QFontMetrics metrics(window.font());
    const QString huge = QStringLiteral("/a/") + QString(200, QLatin1Char('n')) + QStringLiteral(".txt");
    // 120 pixels is narrower than the file name alone, so the name itself is cut with the ellipsis
    // character U+2026 while its extension is kept.
    const QString elided = CompactPath(huge, metrics, 120);
    EXPECT_TRUE(elided.endsWith(QStringLiteral(".txt")));
    EXPECT_TRUE(elided.contains(QChar(0x2026)));
    // With only 8 pixels of room, the result is a single space.
    EXPECT_EQ(CompactPath(huge, metrics, 8), QStringLiteral(" "));
}

TEST(ScanProgress, WideCaptionsTurnTheButtonsIntoTextButtons)
{
    TFakeOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    // The design captions fit their glyph buttons; Cancel moves to 8 pixels left of Hide.
    EXPECT_EQ(window.btnCancel->geometry(), QRect(69, 101, 74, 22));
    EXPECT_EQ(window.btnHide->geometry(), QRect(151, 101, 103, 22));
    window.btnCancel->SetCaption(QStringLiteral("Suchlauf abbrechen"));
    window.btnHide->SetCaption(QStringLiteral("Dieses Fenster ausblenden"));
    // The layout is recomputed explicitly once both captions have changed.
    window.LayOutButtons();
    const QFontMetrics metrics(window.font());
    EXPECT_TRUE(window.btnCancel->Glyph().isNull());
    EXPECT_TRUE(window.btnHide->Glyph().isNull());
    // A text button is as wide as its caption plus 12 pixels. Hide's right edge lines up with the
    // progress bar's right edge, and Cancel ends 8 pixels before Hide.
    EXPECT_EQ(window.btnCancel->width(),
              metrics.horizontalAdvance(QStringLiteral("Suchlauf abbrechen")) + 12);
    EXPECT_EQ(window.btnHide->x() + window.btnHide->width(), window.pbTotal->x() + window.pbTotal->width());
    EXPECT_EQ(window.btnCancel->x() + window.btnCancel->width() + 8, window.btnHide->x());
}

TEST(ScanProgress, CancelMessageWorksEvenWhileTheButtonIsDisabled)
{
    TFakeOwner owner;
    TfrmScanProgress window(nullptr, &owner);
    ASSERT_FALSE(window.btnCancel->isEnabled());
    // The message is posted as a custom event type and delivered by processEvents; it must reach
    // the owner even though the button is still disabled.
    QCoreApplication::postEvent(&window, new QEvent(static_cast<QEvent::Type>(WM_SCANPROGRESS_CANCEL)));
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.Cancels, 1);
    // After a cancel the window is almost transparent: opacity at most 10/255, with a small
    // tolerance for floating-point rounding.
    EXPECT_LT(window.windowOpacity(), 10 / 255.0 + 1e-9);

    window.show();
    // Hide tells the owner once and hides the window.
    window.btnHide->Click();
    EXPECT_EQ(owner.Hidden, 1);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
