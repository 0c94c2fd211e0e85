/*
 * Shows a small frameless, always-on-top window near the bottom-right of the primary screen that
 * reports an on-demand scan's progress and lets the user cancel the scan or hide the window. The
 * scanner callbacks update the action text and the compacted file path, while tmrCylon keeps the
 * image progress bar cycling whatever the real progress. Showing the window starts tmrAlphaBlend,
 * whose single tick runs the blocking FadeIn. Cancel and Hide fade the window out first and then
 * report to the IAVAMProgressInterface callback. The most recently created window is reachable
 * through gInstance, which CreateAMProgressForm sets and the destructor clears.
 */
#include "scanrunner/KGScanProgress.h"

#include "avengine/vsecapi.h"
#include "controls/ovraGraphics.h"
#include "foundation/EventWaitingHelper.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>

namespace {

// Window returned by Instance(); each CreateAMProgressForm call overwrites it, and the destructor
// resets it only if it still points at the dying window.
TfrmScanProgress* gInstance = nullptr;

// 12412975 as a 0x00BBGGRR number.
constexpr quint32 kButtonColour = 12412975;

// Labels paint no background of their own, so the form's background picture drawn in paintEvent
// shows through; plain text keeps file names with angle brackets from being read as rich text.
QLabel* MakeLabel(QWidget* parent, const QRect& geometry, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// All four state colours get the same value, so the button does not change colour on hover or
// press; the white caption is meant to sit on the glyph picture.
TovraAdvToolButton* MakeButton(QWidget* parent, const QRect& geometry, const QString& caption,
                               const QString& glyph)
{
    auto* button = new TovraAdvToolButton(parent);
    button->setGeometry(geometry);
    button->SetCaption(caption);
    button->setCursor(Qt::PointingHandCursor);
    button->SetFlat(true);
    button->SetLayout(blGlyphTop);
    button->SetMargin(0);
    button->SetSpacing(-17);
    button->SetGlyph(LoadGraphicsPicture(glyph));
    button->SetNumGlyphs(5);
    button->GlyphTransparent = true;
    const QColor colour = ColorFromBGR(kButtonColour);
    button->ButtonBackgroundColor = colour;
    button->ButtonUpColor = colour;
    button->ButtonDownColor = colour;
    button->ButtonHotColor = colour;
    const QColor scrollBar = SystemColor(button->palette(), TSystemColor::scScrollBar);
    const QColor grayText = SystemColor(button->palette(), TSystemColor::scGrayText);
    button->DormantUpBorders = {scrollBar, scrollBar, grayText, grayText};
    button->DormantDownBorders = button->DormantUpBorders;
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    return button;
}

} // namespace

// Right-aligns the window one pixel inside the work area and puts its bottom one pixel above the
// taskbar or work-area bottom; e.g. screen 1920x1080 with work area 1920x1040 at 0,0 and a 270x138
// window gives left 1920-270-1 = 1649 and top 1040-138-1 = 901.
QPoint ScanProgressPlacement(const QRect& screen, const QRect& workArea, QSize window)
{
    const int left = workArea.x() + workArea.width() - window.width() - 1;
    // The taskbar: what the work area leaves of the screen, taken as a band at the bottom when
    // the work area ends above the screen's bottom edge.
    const bool taskbarAtBottom =
        workArea.y() + workArea.height() < screen.y() + screen.height() && workArea.width() == screen.width();
    if (taskbarAtBottom) {
        const int taskbarTop = workArea.y() + workArea.height();
        return QPoint(left, taskbarTop - window.height() - 1);
    }
    // No taskbar, or one at the top, left or right: stay inside the work area.
    return QPoint(left, workArea.y() + workArea.height() - window.height() - 1);
}

// Returns the path unchanged if it fits in room pixels, else shortens it; a room of 8 pixels or
// less yields a single space, and input beyond 259 characters is cut first.
QString CompactPath(const QString& path, const QFontMetrics& metrics, int room)
{
    if (room <= 8)
        return QStringLiteral(" ");
    const QString text = path.left(259);
    if (metrics.horizontalAdvance(text) <= room)
        return text;
    // Drop inner folders one by one, nearest the root first, keeping the first folder and the name.
    QStringList parts = text.split(QLatin1Char('/'));
    const QString ellipsis = QStringLiteral("...");
    const int first = parts.size() > 0 && parts[0].isEmpty() ? 1 : 0; // an absolute path's root
    // For "/home/user/docs/a/b.txt" parts are "", home, user, docs, a, b.txt with first = 1, so
    // the candidates tried are "/home/.../docs/a/b.txt", "/home/.../a/b.txt" and
    // "/home/.../b.txt"; the folder right after the first one is always dropped.
    for (int keepFrom = first + 2; keepFrom < parts.size(); ++keepFrom) {
        QStringList shown = parts.mid(0, first + 1);
        shown << ellipsis;
        shown << parts.mid(keepFrom);
        const QString candidate = shown.join(QLatin1Char('/'));
        if (metrics.horizontalAdvance(candidate) <= room)
            return candidate;
    }
    // When no shortened path fits, only the last component is kept, elided in its middle to the
    // room.
    const QString name = parts.isEmpty() ? text : parts.last();
    return metrics.elidedText(name, Qt::ElideMiddle, room);
}

// Tool, frameless and stay-on-top flags make this a borderless floating panel; FormCreate runs
// last because it needs every child widget built here.
TfrmScanProgress::TfrmScanProgress(QWidget* owner, IAVAMProgressInterface* callback)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), fProgressIntf(callback)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Scan progress"));
    // The design's Tahoma is not a Debian font, and fontconfig would stand the wider DejaVu Sans in
    // for it; Liberation Sans keeps the design captions inside their glyph buttons.
    QFont form(QStringLiteral("Liberation Sans"));
    form.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    form.setPointSize(8);
    setFont(form);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);
    setFixedSize(270, 138);
    // Starts fully transparent so FadeIn can bring it up after the first show.
    setWindowOpacity(0.0);

    lblTitle = MakeLabel(this, QRect(32, 5, 113, 13), QStringLiteral("ovra Keel Guard\u00AE"));
    QFont bold = form;
    bold.setBold(true);
    lblTitle->setFont(bold);
    QPalette white = lblTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lblTitle->setPalette(white);
    lblCurAction = MakeLabel(this, QRect(16, 32, 242, 26), QStringLiteral("[Current action]"));
    lblCurAction->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    lblCurAction->setWordWrap(true);
    pbTotal = new TImageProgressBar(this);
    pbTotal->setGeometry(16, 61, 238, 15);
    pbTotal->SetMin(0);
    pbTotal->SetMax(100);
    pbTotal->SetPosition(0);
    pbTotal->SetStep(10);
    pbTotal->SetTickWidth(40);
    pbTotal->SetFakeProgress(true);
    lblFilename = MakeLabel(this, QRect(16, 75, 238, 14), QStringLiteral("C:\\"));
    lblFilename->setWordWrap(false);
    btnCancel = MakeButton(this, QRect(65, 101, 74, 22), QStringLiteral("Cancel"),
                           QStringLiteral("SCANPROGRESS_CANCEL"));
    btnHide = MakeButton(this, QRect(151, 101, 103, 22), QStringLiteral("Hide this window"),
                         QStringLiteral("SCANPROGRESS_HIDE"));
    btnCancel->OnClick = [this](TovraSpeedButton*) { CancelPath(); };
    btnHide->OnClick = [this](TovraSpeedButton*) { HidePath(); };

    tmrAlphaBlend = new QTimer(this);
    // The timer stops itself on its first timeout, so each show runs FadeIn once.
    tmrAlphaBlend->setInterval(1);
    connect(tmrAlphaBlend, &QTimer::timeout, this, [this] {
        tmrAlphaBlend->stop();
        FadeIn();
    });
    tmrCylon = new QTimer(this);
    // Advancing the bar one step every 15 ms over 0..100 makes one sweep take about 1.5 s.
    tmrCylon->setInterval(15);
    connect(tmrCylon, &QTimer::timeout, this, [this] { CylonTick(); });

    FormCreate();
}

TfrmScanProgress::~TfrmScanProgress()
{
    // Clearing the global keeps Instance() from handing out a deleted window.
    if (gInstance == this)
        gInstance = nullptr;
    fProgressIntf = nullptr;
    StopFading();
}

void TfrmScanProgress::StopFading()
{
    // The flag blocks any later FadeIn and any fade timer restart in showEvent.
    fFadingStopped = true;
    tmrAlphaBlend->stop();
    tmrCylon->stop();
}

bool TfrmScanProgress::CreateAMProgressForm(QWidget* owner, IAVAMProgressInterface* callback)
{
    // A previous window held in gInstance is not closed or deleted here; only the pointer is
    // replaced.
    gInstance = new TfrmScanProgress(owner, callback);
    return gInstance != nullptr;
}

TfrmScanProgress* TfrmScanProgress::Instance()
{
    return gInstance;
}

void TfrmScanProgress::FormCreate()
{
    pbTotal->SetPicContainerEmpty(LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINEREMPTY")));
    pbTotal->SetPicContainerLeftEdgeEmpty(
        LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINERLEFTEDGEEMPTY")));
    pbTotal->SetPicContainerRightEdgeEmpty(
        LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINERRIGHTEDGEEMPTY")));
    pbTotal->SetPicContainerFilled(LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINERFILLED")));
    pbTotal->SetPicContainerLeftEdgeFilled(
        LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINERLEFTEDGEFILLED")));
    pbTotal->SetPicContainerRightEdgeFilled(
        LoadGraphicsPicture(QStringLiteral("PROGRESSS_CONTAINERRIGHTEDGEFILLED")));
    pbTotal->SetPicBarRightEdge(LoadGraphicsPicture(QStringLiteral("PROGRESSS_BARRIGHTEDGE")));
    fBackground = LoadGraphicsPicture(QStringLiteral("SCANPROGRESS_BACKGROUND"));

    // Falls back to a 1024x768 screen with no taskbar when Qt reports no primary screen.
    QRect screen(0, 0, 1024, 768);
    QRect workArea = screen;
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        screen = primary->geometry();
        workArea = primary->availableGeometry();
    }
    // The taskbar is what the work area leaves of the screen at the bottom, if anything.
    if (workArea.bottom() < screen.bottom()) {
        // QRect::bottom() is the last row (y + height - 1), hence the +1; a 1080-high screen with
        // a 1040-high work area gives FTBTop 1040 and FTBBottom 1080.
        FTBTop = workArea.bottom() + 1;
        FTBBottom = screen.bottom() + 1;
    }
    lblTitle->setText(QStringLiteral("ovra Keel Guard\u00AE"));
    move(ScanProgressPlacement(screen, workArea, size()));
    LayOutButtons();
    tmrCylon->start();
    lblFilename->clear();
    lblCurAction->setText(QStringLiteral("Initializing scan engine... (please wait)"));
    // Cancel stays disabled until OnScanBegin reports the boot or MBR stage.
    btnCancel->setEnabled(false);
}

void TfrmScanProgress::LayOutButtons()
{
    const QFontMetrics metrics(font());
    const int cancelWidth = metrics.horizontalAdvance(btnCancel->Caption()) + 10;
    const int hideWidth = metrics.horizontalAdvance(btnHide->Caption()) + 10;
    // If a caption plus 10 pixels does not fit its design width, both buttons drop their glyphs
    // and shrink or grow to their captions, so the two keep a matching look.
    if (cancelWidth >= btnCancel->width() || hideWidth >= btnHide->width()) {
        btnCancel->SetGlyph(QImage());
        btnHide->SetGlyph(QImage());
        btnCancel->resize(cancelWidth, btnCancel->height());
        btnHide->resize(hideWidth, btnHide->height());
        btnCancel->FixLocalizedButton();
        btnHide->FixLocalizedButton();
        // The white captions belong on the glyphs' blue; the plain buttons are light grey.
        for (TovraAdvToolButton* button : {btnCancel, btnHide}) {
            QPalette palette = button->palette();
            palette.setColor(QPalette::ButtonText, Qt::black);
            button->setPalette(palette);
        }
    }
    // Hide is right-aligned with the progress bar's right edge (16 + 238 = 254) and Cancel sits 8
    // pixels to its left; at design widths Hide lands at x 151 and Cancel at 151 - 74 - 8 = 69.
    btnHide->move(pbTotal->x() + pbTotal->width() - btnHide->width(), btnHide->y());
    btnCancel->move(btnHide->x() - btnCancel->width() - 8, btnCancel->y());
}

void TfrmScanProgress::SetFileLabel(const QString& path)
{
    // The label's own width is the room for CompactPath, so a path wider than the label is
    // shortened rather than clipped.
    lblFilename->setText(CompactPath(path, lblFilename->fontMetrics(), lblFilename->width()));
}

void TfrmScanProgress::OnScanBegin(TCVSEScanner* /*sender*/, IVSEObject* /*object*/,
                                   TovraAV2OnDemandItems* /*detectedItems*/, TovraAV2ScanState state,
                                   TovraItemAction& /*actionRef*/)
{
    // Only the boot/MBR stage enables Cancel; the other stages leave it as it is, and unlisted
    // states change nothing.
    switch (state) {
    case tssScanningBoot:
    case tssScanningMBR:
        lblFilename->clear();
        lblCurAction->setText(QStringLiteral("Scanning boot records"));
        btnCancel->setEnabled(true);
        break;
    case tssScanningMemory:
        lblFilename->clear();
        lblCurAction->setText(QStringLiteral("Scanning memory"));
        break;
    case tssScanningFiles:
    case tssScanningFilesFull:
        lblCurAction->setText(QStringLiteral("Scanning files"));
        lblFilename->clear();
        break;
    default:
        break;
    }
}

void TfrmScanProgress::OnScanBeginInObject(TCVSEScanner* /*sender*/, IVSEObject* /*object*/)
{
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanBeginObject(TCVSEScanner* /*sender*/, IVSEObject* object)
{
    // A null object leaves the previous file name shown.
    if (object)
        SetFileLabel(object->Name());
    // Each scanner callback calls ProcessPendingMessages so the window stays responsive while the
    // scan runs on this thread.
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanDetect(TCVSEScanner* /*sender*/, IAV2StatisticsInterface* /*currentStats*/)
{
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanEnd(TCVSEScanner* /*sender*/, IAV2StatisticsInterface* /*currentStats*/,
                                 TovraAV2ScanState /*state*/)
{
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanEndInObject(TCVSEScanner* /*sender*/, IVSEObject* /*object*/,
                                         IAV2StatisticsInterface* /*currentStats*/)
{
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanEndObject(TCVSEScanner* /*sender*/, IVSEObject* /*object*/,
                                       IVSEDetection* /*detection*/)
{
    ProcessPendingMessages();
}

void TfrmScanProgress::OnScanFinished(TovraAV2ScanToolBase* /*scanTool*/, TovraAV2ScanState /*state*/)
{
    // The callback may already be cleared by the destructor, so it is checked before use.
    if (fProgressIntf)
        fProgressIntf->ProgressFinished(this);
}

bool TfrmScanProgress::event(QEvent* event)
{
    // A posted event of type WM_SCANPROGRESS_CANCEL cancels exactly as the Cancel button does,
    // including the fade-out.
    if (event->type() == static_cast<QEvent::Type>(WM_SCANPROGRESS_CANCEL)) {
        CancelPath();
        return true;
    }
    return QWidget::event(event);
}

void TfrmScanProgress::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // No fade is started once StopFading has run.
    if (!fFadingStopped)
        tmrAlphaBlend->start();
}

void TfrmScanProgress::closeEvent(QCloseEvent* event)
{
    // Closed, the window is deleted (WA_DeleteOnClose) once the events are handled.
    StopFading();
    event->accept();
}

void TfrmScanProgress::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // A plain light fill stands in when the background picture failed to load.
    if (fBackground.isNull())
        painter.fillRect(rect(), QColor(0xF4, 0xF7, 0xFB));
    else
        painter.drawImage(QPoint(0, 0), fBackground);
}

// Without a compositor the window manager ignores the opacity and the window simply shows opaque.
void TfrmScanProgress::FadeIn()
{
    // Opacity climbs in steps of 2 from 0 to 254, so 127 steps of 7 ms block the thread for about
    // 0.9 s and the window ends at 254/255 rather than fully opaque.
    if (fFadingStopped)
        return;
    int opacity = 0;
    setWindowOpacity(0.0);
    repaint();
    // The events handled here may end the run and take the window down.
    const QPointer<TfrmScanProgress> alive(this);
    ProcessPendingMessages();
    // The QPointer becomes null if the window was deleted while events were handled, so no member
    // is touched after that.
    if (!alive || fFadingStopped)
        return;
    while (opacity + 2 <= 255) {
        opacity += 2;
        setWindowOpacity(opacity / 255.0);
        repaint();
        QThread::msleep(7);
    }
}

void TfrmScanProgress::FadeOut()
{
    // The fade starts from the current opacity, so a window still mid fade-in fades from where it
    // is; from 255 it drops by 5 to 5, about 50 steps of 4 ms.
    int opacity = qRound(windowOpacity() * 255.0);
    repaint();
    const QPointer<TfrmScanProgress> alive(this);
    ProcessPendingMessages();
    if (!alive)
        return;
    while (opacity >= 10) {
        opacity -= 5;
        setWindowOpacity(opacity / 255.0);
        repaint();
        QThread::msleep(4);
    }
}

void TfrmScanProgress::CancelPath()
{
    // The window is faded but neither hidden nor closed here; what happens next is left to the
    // callback's CancelScan.
    FadeOut();
    if (fProgressIntf)
        fProgressIntf->CancelScan(this);
}

void TfrmScanProgress::HidePath()
{
    // Hiding comes before the callback is told, so the callback sees the window already hidden.
    FadeOut();
    hide();
    if (fProgressIntf)
        fProgressIntf->ProgressHidden(this);
}

void TfrmScanProgress::CylonTick()
{
    // Wraps from Max back to Min, so the bar keeps sweeping instead of stopping full.
    pbTotal->SetPosition(pbTotal->Position() == pbTotal->Max() ? pbTotal->Min() : pbTotal->Position() + 1);
}
