/*
 * Provides the two windows the update controller shows: a progress window for checking and
 * downloading, and a failure window with a details box that can be expanded. Both are fixed-size
 * white dialogs that stay on top and are centred on the primary screen. On each show, the progress
 * window holds Cancel disabled until a delay timer fires. Cancel requests from the button, Escape
 * or the close box go to a callback the caller installs. Most setters call processEvents, so their
 * changes paint while the caller runs synchronously.
 */
#include "traynotify/ovraCheckUpdateForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace {

// Designed sizes in pixels. LayOut can make the progress window taller when fonts need more room,
// and the failure window's height switches with its details box.
constexpr int cCheckWidth = 370;
constexpr int cCheckHeight = 177;
constexpr int cFailedWidth = 412;
constexpr int cFailedHeightWithDetails = 217;
constexpr int cFailedHeightWithoutDetails = 133;

// CustomizeWindowHint with only WindowTitleHint leaves a title bar without the usual buttons. The
// window stays above others and paints a white background.
void MakeWhiteDialog(QDialog& dialog)
{
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint);
    QPalette palette = dialog.palette();
    palette.setColor(QPalette::Window, Qt::white);
    dialog.setPalette(palette);
    dialog.setAutoFillBackground(true);
}

// Uses the widget's current size, so it must run after the size is fixed. With no primary screen
// the position is left alone.
void CentreOnScreen(QWidget& widget)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        widget.move(area.center() - QPoint(widget.width() / 2, widget.height() / 2));
    }
}

} // namespace

TfrmUpdateCheck::TfrmUpdateCheck(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmUpdateCheck"));
    setWindowTitle(QStringLiteral("Setup"));
    MakeWhiteDialog(*this);
    setFixedSize(cCheckWidth, cCheckHeight);

    imgLogo = new QLabel(this);
    imgLogo->setGeometry(8, 8, 32, 32);
    // The first 32 x 32 frame of the dormant icon strip becomes the logo; if that resource cannot
    // be loaded, a standard style icon is shown instead.
    QPixmap logo(QStringLiteral(":/traynotify/ilDormant_32.png"));
    imgLogo->setPixmap(logo.isNull() ? style()->standardIcon(QStyle::SP_BrowserReload).pixmap(32, 32)
                                     : logo.copy(0, 0, 32, 32));

    lblHeading = new QLabel(QStringLiteral("Obtaining important product updates"), this);
    lblHeading->setGeometry(52, 8, 300, 18);
    QFont bold = lblHeading->font();
    bold.setBold(true);
    lblHeading->setFont(bold);

    lblGetUpdateDesc = new QLabel(this);
    lblGetUpdateDesc->setGeometry(52, 30, 300, 53);
    lblGetUpdateDesc->setWordWrap(true);
    lblGetUpdateDesc->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    pbUpdateProgress = new QProgressBar(this);
    pbUpdateProgress->setGeometry(12, 96, 345, 11);
    pbUpdateProgress->setRange(0, 100);
    pbUpdateProgress->setValue(50);
    pbUpdateProgress->setTextVisible(false);

    lbStatus = new QLabel(QStringLiteral("Connecting."), this);
    lbStatus->setGeometry(12, 112, 345, 18);
    lbStatus->setAlignment(Qt::AlignCenter);

    btCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btCancel->setGeometry(147, 140, 75, 25);
    connect(btCancel, &QPushButton::clicked, this, &TfrmUpdateCheck::btCancelClick);

    tmrDelayShow = new QTimer(this);
    // The default delay is 1 ms, which SetDelayShow can change; the timer restarts on every show.
    tmrDelayShow->setInterval(1);
    tmrDelayShow->setSingleShot(true);
    connect(tmrDelayShow, &QTimer::timeout, this, &TfrmUpdateCheck::tmrDelayShowTimer);

    SetUpdateCheckState(ucsDownloading);
    // Laid out once, for the longer downloading texts: the window never jumps while shown.
    LayOut();
    // After the layout has been sized for the longer downloading texts, the state goes back to
    // unknown, which shows the checking texts.
    SetUpdateCheckState(ucsUnknown);
    CentreOnScreen(*this);
}

TfrmUpdateCheck::~TfrmUpdateCheck() = default;

// Every state other than ucsDownloading shows the checking heading and description.
void TfrmUpdateCheck::SetUpdateCheckState(TUpdateCheckState state)
{
    fState = state;
    if (state == ucsDownloading) {
        lblHeading->setText(QStringLiteral("Downloading critical product updates"));
        lblGetUpdateDesc->setText(QStringLiteral(
            "Critical product updates are being downloaded. These updates are required for installation. "
            "Installation will automatically resume after the updates are fully downloaded."));
    } else {
        lblHeading->setText(QStringLiteral("Checking for critical product updates"));
        lblGetUpdateDesc->setText(QStringLiteral(
            "Setup is checking for available product updates which are required for installation."));
    }
}

void TfrmUpdateCheck::LayOut()
{
    // The designed positions hold for a small font; a larger one (or a longer text) moves what
    // follows down and makes the window taller, so that no line loses its descenders.
    const auto height = [](QLabel* label, int designed) {
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        return std::max(designed, needed);
    };
    // Growth first takes up the designed spacing, so the usual fonts keep the designed size.
    lblHeading->resize(lblHeading->width(), height(lblHeading, 18));
    // Each control starts at its designed top or just below the previous control, whichever is
    // lower. A heading of the designed 18 px ends at 25, giving 28, so the description stays at
    // 30; a heading that needs 22 px ends at 29 and moves the description to 32.
    const int descTop = std::max(30, lblHeading->geometry().bottom() + 3);
    lblGetUpdateDesc->setGeometry(52, descTop, 300, height(lblGetUpdateDesc, 53));
    const int barTop = std::max(96, lblGetUpdateDesc->geometry().bottom() + 7);
    pbUpdateProgress->move(12, barTop);
    // The status line always follows the bar directly and has no designed top.
    const int statusTop = pbUpdateProgress->geometry().bottom() + 6;
    lbStatus->setGeometry(12, statusTop, 345, height(lbStatus, 18));
    const int cancelTop = std::max(140, lbStatus->geometry().bottom() + 7);
    btCancel->move(147, cancelTop);
    // With the designed positions the button ends at 164, and 164 + 13 gives exactly the designed
    // 177.
    setFixedSize(cCheckWidth, std::max(cCheckHeight, btCancel->geometry().bottom() + 13));
}

// The maximum is set before the value, so a position above the old maximum is not rejected.
void TfrmUpdateCheck::UpdateProgress(int position, int maximum)
{
    pbUpdateProgress->setMaximum(maximum);
    pbUpdateProgress->setValue(position);
    QCoreApplication::processEvents();
}

// Once cancel has started, status texts are dropped so that the Cancelling text stays visible.
void TfrmUpdateCheck::UpdateStatusLabel(const QString& text)
{
    if (!fIsCancelled)
        lbStatus->setText(text);
    QCoreApplication::processEvents();
}

// ETA and info texts are not displayed; these calls only keep the window responsive.
void TfrmUpdateCheck::UpdateETA(const QString&)
{
    QCoreApplication::processEvents();
}

void TfrmUpdateCheck::UpdateInfo(const QString&)
{
    QCoreApplication::processEvents();
}

void TfrmUpdateCheck::SetETAVisible(bool) {}

// Remembers the requested state even while the show delay holds the button disabled;
// tmrDelayShowTimer applies it later.
void TfrmUpdateCheck::SetCancelEnabled(bool enabled)
{
    if (enabled == fCancelEnabled)
        return;
    fCancelEnabled = enabled;
    btCancel->setEnabled(enabled);
    QCoreApplication::processEvents();
}

void TfrmUpdateCheck::SetCancelVisible(bool visible)
{
    if (visible == fCancelVisible)
        return;
    fCancelVisible = visible;
    btCancel->setVisible(visible);
    QCoreApplication::processEvents();
}

void TfrmUpdateCheck::SetDelayShow(int ms)
{
    tmrDelayShow->setInterval(ms);
}

// alternative chooses what a click does locally: only disable the button, or also show the
// Cancelling status and mark the window cancelled.
void TfrmUpdateCheck::SetOnCancelClick(std::function<void()> onCancel, bool alternative)
{
    fOnCancelClick = std::move(onCancel);
    fAlternativeCancel = alternative;
}

void TfrmUpdateCheck::PerformCancelSteps()
{
    lbStatus->setText(QStringLiteral("Cancelling (please wait)..."));
    fIsCancelled = true;
    btCancel->setEnabled(false);
    QCoreApplication::processEvents();
}

void TfrmUpdateCheck::ShowWindow()
{
    show();
    raise();
}

// Each show disables Cancel and starts the delay timer; the button returns to its remembered state
// only when the timer fires.
void TfrmUpdateCheck::showEvent(QShowEvent* event)
{
    btCancel->setEnabled(false);
    tmrDelayShow->start();
    QDialog::showEvent(event);
}

void TfrmUpdateCheck::closeEvent(QCloseEvent* event)
{
    // Stopping the timer keeps a pending enable from firing after the window has closed.
    tmrDelayShow->stop();
    QDialog::closeEvent(event);
}

// Unlike QDialog's reject, this never closes the window. It acts only while the button could be
// clicked, so nothing happens during the show delay or after a cancel.
void TfrmUpdateCheck::reject()
{
    // Escape and the window's close box mean Cancel, never a silent close.
    if (btCancel->isEnabled() && btCancel->isVisible())
        btCancelClick();
}

void TfrmUpdateCheck::tmrDelayShowTimer()
{
    tmrDelayShow->stop();
    btCancel->setEnabled(fCancelEnabled);
}

// The callback runs after the local steps, so the window already shows the cancel when the
// controller reacts.
void TfrmUpdateCheck::btCancelClick()
{
    if (fAlternativeCancel) {
        btCancel->setEnabled(false);
    } else {
        PerformCancelSteps();
    }
    if (fOnCancelClick)
        fOnCancelClick();
}

// ---------------------------------------------------------------------------------------------

TfrmUpdateFailed::TfrmUpdateFailed(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmUpdateFailed"));
    setWindowTitle(QStringLiteral("Update is not available"));
    MakeWhiteDialog(*this);

    imgUpdateFailed = new QLabel(this);
    imgUpdateFailed->setGeometry(8, 8, 32, 32);

    lbMessage = new QLabel(this);
    lbMessage->setGeometry(56, 8, 345, 33);
    lbMessage->setWordWrap(true);
    lbMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    btDetails = new QPushButton(QStringLiteral("&Details >>"), this);
    btDetails->setGeometry(8, 58, 90, 25);
    // SetShowDetails also swaps the button label and resizes the window.
    connect(btDetails, &QPushButton::clicked, this, [this] { SetShowDetails(!fShowDetails); });

    btOK = new QPushButton(QStringLiteral("&OK"), this);
    // 412 - 83 places the 75 px button 8 px from the right edge.
    btOK->setGeometry(cFailedWidth - 83, 58, 75, 25);
    btOK->setDefault(true);
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);

    mmDetails = new QPlainTextEdit(this);
    mmDetails->setReadOnly(true);
    mmDetails->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The details box is 217 - 100 = 117 px high, starting at 92, so it fills the window's taller
    // height below the buttons.
    mmDetails->setGeometry(8, 92, cFailedWidth - 16, cFailedHeightWithDetails - 100);
    mmDetails->hide();

    // Starts with the warning icon; callers may load another picture later.
    LoadResource(QString());
    setFixedWidth(cFailedWidth);
    SetShowDetails(false);
    CentreOnScreen(*this);
}

void TfrmUpdateFailed::UpdateMessage(const QString& text)
{
    lbMessage->setText(text);
    QCoreApplication::processEvents();
}

void TfrmUpdateFailed::UpdateDetails(const QString& text)
{
    mmDetails->setPlainText(text);
    QCoreApplication::processEvents();
}

void TfrmUpdateFailed::LoadResource(const QString& resourceName)
{
    // A missing file, or one that fails to load, leaves the warning icon.
    const QString path = QStringLiteral(":/traynotify/%1.png").arg(resourceName);
    QPixmap picture;
    if (!resourceName.isEmpty() && QFile::exists(path))
        picture.load(path);
    if (picture.isNull())
        picture = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32);
    imgUpdateFailed->setPixmap(picture);
}

void TfrmUpdateFailed::SetShowDetails(bool value)
{
    fShowDetails = value;
    mmDetails->setVisible(value);
    btDetails->setText(value ? QStringLiteral("<< &Details") : QStringLiteral("&Details >>"));
    // Only the height changes: 217 with details and 133 without, while the width stays fixed.
    setFixedHeight(value ? cFailedHeightWithDetails : cFailedHeightWithoutDetails);
}
