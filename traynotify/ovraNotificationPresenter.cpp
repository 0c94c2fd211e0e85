/*
 * Shows an alert as a desktop notification over D-Bus and turns the service's signals into the
 * alert's end. ShowMessage offers enabled menu items as actions, adds urgency and raw-image hints,
 * sends Notify asynchronously and starts a local timer, and NotifyAnswered then records the id. A
 * closing signal, an action choice or the timer each clear fId, and only Withdraw emits
 * AlertWithdrawn, at most once per message because it sets fWithdrawn first. SetVisible(false) and
 * a chosen action set fWithdrawn without emitting, so the closing they cause is never reported.
 */
#include "traynotify/ovraNotificationPresenter.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QMenu>
#include <QVariantMap>

namespace {

// Side in pixels of the pixmap taken for the image hint.
constexpr int cImageSize = 48;

// The notification protocol's raw image: width, height, row stride, alpha, bits per sample,
// channels, bytes.
struct TNotificationImage
{
    int Width = 0;
    int Height = 0;
    int RowStride = 0;
    bool HasAlpha = true;
    // The defaults describe Format_RGBA8888, the format ShowMessage converts to; only size, stride
    // and data are set per image.
    int BitsPerSample = 8;
    int Channels = 4;
    QByteArray Data;
};

// The reasons of NotificationClosed.
constexpr uint cClosedExpired = 1;
// Reasons 1 and 3 count as a time-out; any other reason counts as a dismissal.
constexpr uint cClosedByCall = 3;

// A caption's "&&" is an ampersand and a lone "&" marks an accelerator; a notification shows
// neither mark.
QString ActionLabel(const QString& caption)
{
    QString label;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // "Save && &Exit" becomes "Save & Exit": each "&" consumes the next character as literal,
        // and a trailing lone "&" is dropped.
        if (caption.at(i) == QLatin1Char('&') && i + 1 < caption.size()) {
            ++i;
            label.append(caption.at(i));
        } else if (caption.at(i) != QLatin1Char('&')) {
            label.append(caption.at(i));
        }
    }
    return label;
}

} // namespace

// With the two operators below and qDBusRegisterMetaType, the struct is marshalled as
// "(iiibiiay)", the order of its fields.
Q_DECLARE_METATYPE(TNotificationImage)

QDBusArgument& operator<<(QDBusArgument& argument, const TNotificationImage& image)
{
    argument.beginStructure();
    argument << image.Width << image.Height << image.RowStride << image.HasAlpha << image.BitsPerSample
             << image.Channels << image.Data;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TNotificationImage& image)
{
    argument.beginStructure();
    argument >> image.Width >> image.Height >> image.RowStride >> image.HasAlpha >> image.BitsPerSample >>
        image.Channels >> image.Data;
    argument.endStructure();
    return argument;
}

TNotificationPresenter::TNotificationPresenter(const QDBusConnection& bus, const QStringList& capabilities,
                                               const QString& appName)
    : fBus(bus), fCapabilities(capabilities), fAppName(appName)
{
    // Registration has to come before the first Notify that carries image-data.
    qDBusRegisterMetaType<TNotificationImage>();
    fTimeout.setSingleShot(true);
    connect(&fTimeout, &QTimer::timeout, this, &TNotificationPresenter::TimedOut);
    const QString service = QString::fromLatin1(cNotificationsService);
    const QString path = QString::fromLatin1(cNotificationsPath);
    // Signals arrive for every notification of the service, other programs' too; the handlers
    // filter them by fId.
    fBus.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                 SLOT(NotificationClosed(uint, uint)));
    fBus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                 SLOT(ActionInvoked(uint, QString)));
}

TNotificationPresenter::~TNotificationPresenter()
{
    // A notification still open is closed without any signal being emitted.
    CloseNotification(fId);
}

void TNotificationPresenter::SetIcon(const QIcon& /*icon*/)
{
    // The notification carries the picture given with the message; the animation stays with trays.
}

void TNotificationPresenter::SetToolTip(const QString& /*toolTip*/) {}

void TNotificationPresenter::SetMenu(QMenu* menu)
{
    fMenu = menu;
}

void TNotificationPresenter::SetVisible(bool visible)
{
    fVisible = visible;
    if (!visible) {
        // The alert is closing: nothing of it may stay on screen, and its end is no withdrawal.
        fWithdrawn = true;
        fTimeout.stop();
        CloseNotification(fId);
        fId = 0;
    }
}

void TNotificationPresenter::ShowMessage(const TBalloonHint& balloon, const QIcon& image)
{
    // Each action's key is its index in fOffered as text, e.g. ["0", "Open", "1", "Exit"].
    const bool actions = fCapabilities.contains(QStringLiteral("actions"));
    // Cleared on each message, so keys always index the latest message's actions.
    fOffered.clear();
    QStringList actionList;
    if (actions && fMenu != nullptr) {
        for (QAction* action : fMenu->actions()) {
            if (action->isSeparator() || !action->isVisible() || !action->isEnabled() ||
                action->isCheckable())
                continue;
            actionList << QString::number(fOffered.size()) << ActionLabel(action->text());
            fOffered.append(action);
        }
    }

    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(static_cast<uchar>(balloon.Icon == TBalloonHintIcon::bitInfo ? 1 : 2)));
    // A null icon gives a null image, and the hint is then left out.
    const QImage picture =
        image.pixmap(cImageSize, cImageSize).toImage().convertToFormat(QImage::Format_RGBA8888);
    if (!picture.isNull()) {
        TNotificationImage raw;
        raw.Width = picture.width();
        raw.Height = picture.height();
        raw.RowStride = static_cast<int>(picture.bytesPerLine());
        raw.Data = QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                              static_cast<qsizetype>(picture.sizeInBytes()));
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(raw));
    }

    const QString body = fCapabilities.contains(QStringLiteral("body-markup"))
                             ? EscapeNotificationMarkup(balloon.Text)
                             : balloon.Text;
    // A time-out of 0 seconds sends 0, which the protocol treats as never expiring, and no local
    // timer starts.
    const int timeoutMs = balloon.TimeoutSecs * 1000;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QString::fromLatin1(cNotificationsService), QString::fromLatin1(cNotificationsPath),
        QString::fromLatin1(cNotificationsService), QStringLiteral("Notify"));
    // Passing fId as the replaces id makes a new message replace a still-open notification instead
    // of adding another.
    notify << fAppName << fId << QString() << balloon.Title << body << actionList << hints << timeoutMs;
    // Reset before sending, so a withdrawal while the reply is pending is noticed in
    // NotifyAnswered.
    fWithdrawn = false;
    auto* watcher = new QDBusPendingCallWatcher(fBus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &TNotificationPresenter::NotifyAnswered);
    if (timeoutMs > 0)
        fTimeout.start(timeoutMs);
}

void TNotificationPresenter::NotifyAnswered(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    const QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        // Nothing reached the screen: the alert ends as its time-out would end it.
        fId = 0;
        // If fWithdrawn was already set, Withdraw does nothing and no signal is emitted.
        Withdraw(TAlertWithdrawal::awTimedOut);
        return;
    }
    fId = reply.value();
    // SetVisible(false) or the timer ran before the reply: the notification that just appeared is
    // closed at once.
    if (fWithdrawn) {
        CloseNotification(fId);
        fId = 0;
    }
}

void TNotificationPresenter::NotificationClosed(uint id, uint reason)
{
    // fId is 0 while nothing is open or the reply is pending, so no signal can match then.
    if (id == 0 || id != fId)
        return;
    fId = 0;
    Withdraw(reason == cClosedExpired || reason == cClosedByCall ? TAlertWithdrawal::awTimedOut
                                                                 : TAlertWithdrawal::awDismissed);
}

void TNotificationPresenter::ActionInvoked(uint id, const QString& key)
{
    if (id == 0 || id != fId)
        return;
    bool ok = false;
    const int index = key.toInt(&ok);
    // Non-numeric or stale keys and actions deleted since being offered are ignored.
    if (!ok || index < 0 || index >= fOffered.size() || fOffered.at(index).isNull())
        return;
    // The choice is made: the notification's closing that follows is not a dismissal.
    fId = 0;
    fWithdrawn = true;
    fTimeout.stop();
    CloseNotification(id);
    const QPointer<QAction> action = fOffered.at(index);
    // Queued, so the action runs after this handler returns; the QPointer detects an action
    // deleted in between.
    QMetaObject::invokeMethod(
        this,
        [action]() {
            if (action != nullptr)
                action->trigger();
        },
        Qt::QueuedConnection);
}

void TNotificationPresenter::TimedOut()
{
    if (fWithdrawn)
        return;
    // With the reply still pending, id is 0 and nothing is closed here; NotifyAnswered closes it
    // later because Withdraw has set fWithdrawn.
    const uint id = fId;
    fId = 0;
    CloseNotification(id);
    Withdraw(TAlertWithdrawal::awTimedOut);
}

void TNotificationPresenter::CloseNotification(uint id)
{
    if (id == 0)
        return;
    QDBusMessage close = QDBusMessage::createMethodCall(
        QString::fromLatin1(cNotificationsService), QString::fromLatin1(cNotificationsPath),
        QString::fromLatin1(cNotificationsService), QStringLiteral("CloseNotification"));
    close << id;
    // Sent without waiting for a reply; the result is not checked.
    fBus.asyncCall(close);
}

void TNotificationPresenter::Withdraw(TAlertWithdrawal how)
{
    if (fWithdrawn)
        return;
    fWithdrawn = true;
    fTimeout.stop();
    emit AlertWithdrawn(how);
}
