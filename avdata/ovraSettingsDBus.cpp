/*
 * Implements the client side of the settings server over D-Bus. TDBusSettingsGroup sends GetXml,
 * PutXml and GetDefaultXml as blocking calls to one group's object and forwards its Changed signal
 * to a stored callback. TDBusDefinitions calls the definitions object the same way, and while a
 * sink is advised it connects the seven signals to slots that pass them on. Both take their
 * connection from PermittedSystemBus when constructed, so building either throws inside a private
 * root without a bus address. Every failed call surfaces as an ESettingsServerError.
 */
#include "avdata/ovraSettingsDBus.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

using namespace kg::settings;

namespace {

// A put or get is a file read or write on the server; a long wait means it is stuck.
constexpr int kCallTimeoutMs = 25000;

// Checked before systemBus() is touched, so inside a private root without a bus address the
// machine's bus is never connected.
QDBusConnection PermittedSystemBus()
{
    if (!MayUseSystemBus())
        throw ESettingsServerError(PrivateBusMissingMessage());
    return QDBusConnection::systemBus();
}

} // namespace

// The bus is taken in the initializer list, so a forbidden bus throws before the object exists; a
// connection that merely failed is reported later, by Call.
TDBusSettingsGroup::TDBusSettingsGroup(TSettingsGroup group) : fGroup(group), fBus(PermittedSystemBus()) {}

TDBusSettingsGroup::~TDBusSettingsGroup()
{
    // Only a subscription that ConnectChanged actually made is removed, with the same arguments
    // the connect used.
    if (fConnected)
        fBus.disconnect(QString::fromLatin1(kServiceName), GroupObjectPath(fGroup),
                        QString::fromLatin1(kGroupInterface), QStringLiteral("Changed"), this,
                        SLOT(ServerChanged()));
}

QVariantList TDBusSettingsGroup::Call(const char* method, const QVariantList& arguments)
{
    // Checked first so a dead connection reports the bus's own error message.
    if (!fBus.isConnected())
        throw ESettingsServerError(
            QStringLiteral("The settings server cannot be reached: %1").arg(fBus.lastError().message()));
    QDBusMessage message =
        QDBusMessage::createMethodCall(QString::fromLatin1(kServiceName), GroupObjectPath(fGroup),
                                       QString::fromLatin1(kGroupInterface), QString::fromLatin1(method));
    message.setArguments(arguments);
    // QDBus::Block waits without running the event loop, so no signals reach this thread during
    // the call; after 25 seconds the reply is an error.
    const QDBusMessage reply = fBus.call(message, QDBus::Block, kCallTimeoutMs);
    // Any error reply, a timeout included, becomes an exception naming the method and the group,
    // e.g. "PutXml of the email settings".
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw ESettingsServerError(
            QStringLiteral("The settings server refused %1 of the %2 settings: %3")
                .arg(QLatin1String(method), GroupKeyName(fGroup), reply.errorMessage()));
    return reply.arguments();
}

QString TDBusSettingsGroup::GetXml()
{
    const QVariantList out = Call("GetXml", {});
    // A reply without arguments reads as an empty document, not as an error.
    return out.isEmpty() ? QString() : out.first().toString();
}

void TDBusSettingsGroup::PutXml(const QString& xml)
{
    Call("PutXml", {xml});
}

QString TDBusSettingsGroup::GetDefaultXml()
{
    const QVariantList out = Call("GetDefaultXml", {});
    return out.isEmpty() ? QString() : out.first().toString();
}

void TDBusSettingsGroup::ConnectChanged(std::function<void()> onChanged)
{
    fOnChanged = std::move(onChanged);
    // Calling again replaces the callback but subscribes at most once; while the bus is not
    // connected, the callback is only stored and a later call can subscribe.
    if (!fConnected && fBus.isConnected())
        fConnected = fBus.connect(QString::fromLatin1(kServiceName), GroupObjectPath(fGroup),
                                  QString::fromLatin1(kGroupInterface), QStringLiteral("Changed"), this,
                                  SLOT(ServerChanged()));
}

void TDBusSettingsGroup::ServerChanged()
{
    if (fOnChanged)
        fOnChanged();
}

std::unique_ptr<IAVSettings> DBusSettingsServer(TSettingsGroup group)
{
    return std::make_unique<TDBusSettingsGroup>(group);
}

// --- Definitions ----------------------------------------------------------------------------

namespace {

struct TDefsSignal
{
    const char* Name;
    const char* Slot;
};

// Each Slot string comes from SLOT, so it carries the signature that connect matches against the
// slot; the signal's D-Bus arguments must fit those parameters.
const TDefsSignal kDefsSignals[] = {
    {"UpdateCheckStarted", SLOT(OnUpdateCheckStarted())},
    {"UpdateProgress", SLOT(OnUpdateProgress(int))},
    {"UpdateFailed", SLOT(OnUpdateFailed())},
    {"UpToDate", SLOT(OnUpToDate())},
    {"DefinitionsInstalled", SLOT(OnDefinitionsInstalled())},
    {"StatusChanged", SLOT(OnStatusChanged(int))},
    {"UpdateCheckFinished", SLOT(OnUpdateCheckFinished(int))},
};

} // namespace

TDBusDefinitions::TDBusDefinitions() : fBus(PermittedSystemBus())
{
    const QString service = QString::fromLatin1(kServiceName);
    // interface() is asked only of a connected bus; either failure ends construction with an
    // exception.
    QDBusConnectionInterface* bus = fBus.isConnected() ? fBus.interface() : nullptr;
    if (!bus)
        throw ESettingsServerError(QStringLiteral("The settings server cannot be reached: no system bus."));
    // "Create or attach": a running server, or one the bus can start for us.
    if (!bus->isServiceRegistered(service).value()) {
        // Asks the bus to activate the service; the recheck decides, so a failed activation ends
        // construction with an exception.
        bus->startService(service);
        if (!bus->isServiceRegistered(service).value())
            throw ESettingsServerError(QStringLiteral("The settings server is not running."));
    }
}

TDBusDefinitions::~TDBusDefinitions()
{
    // Drops the signal connections so no slot is invoked on the destroyed object.
    Unadvise();
}

QVariantList TDBusDefinitions::Call(const char* method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kServiceName), QString::fromLatin1(kDefinitionsPath),
        QString::fromLatin1(kDefinitionsInterface), QString::fromLatin1(method));
    const QDBusMessage reply = fBus.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw ESettingsServerError(QStringLiteral("The definitions object refused %1: %2")
                                       .arg(QLatin1String(method), reply.errorMessage()));
    return reply.arguments();
}

qint32 TDBusDefinitions::Status()
{
    const QVariantList out = Call("Status");
    // An empty reply reads as 0, which is dsNone.
    return out.isEmpty() ? 0 : out.first().toInt();
}

TDateTime TDBusDefinitions::TimeStamp()
{
    const QVariantList out = Call("TimeStamp");
    // An empty reply gives a time stamp of 0.
    return out.isEmpty() ? 0 : out.first().toDouble();
}

void TDBusDefinitions::CheckForUpdate()
{
    Call("CheckForUpdate");
}

void TDBusDefinitions::RefreshStatus()
{
    Call("RefreshStatus");
}

QString TDBusDefinitions::LastError()
{
    const QVariantList out = Call("LastError");
    return out.isEmpty() ? QString() : out.first().toString();
}

bool TDBusDefinitions::Subscribe(bool on)
{
    // Every signal is attempted even after one fails; all ends false if any connect or disconnect
    // failed.
    bool all = true;
    for (const TDefsSignal& signal : kDefsSignals) {
        const QString service = QString::fromLatin1(kServiceName);
        const QString path = QString::fromLatin1(kDefinitionsPath);
        const QString interface = QString::fromLatin1(kDefinitionsInterface);
        const QString name = QString::fromLatin1(signal.Name);
        all &= on ? fBus.connect(service, path, interface, name, this, signal.Slot)
                  : fBus.disconnect(service, path, interface, name, this, signal.Slot);
    }
    return all;
}

void TDBusDefinitions::Advise(IAVDefsEvent* sink)
{
    // A second Advise first removes the existing subscriptions, so connections never double up.
    if (fSink)
        Unadvise();
    fSink = sink;
    // A null sink leaves nothing advised. When subscribing fails fSink stays set, so a later
    // Unadvise still disconnects whatever did connect.
    if (fSink && !Subscribe(true))
        throw ESettingsServerError(QStringLiteral("The definitions events cannot be subscribed to."));
}

void TDBusDefinitions::Unadvise()
{
    // With no sink nothing was subscribed, since Subscribe(true) runs only for a sink.
    if (!fSink)
        return;
    Subscribe(false);
    fSink = nullptr;
}

void TDBusDefinitions::OnUpdateCheckStarted()
{
    // Each slot forwards only while a sink is set.
    if (fSink)
        fSink->UpdateCheckStarted();
}

void TDBusDefinitions::OnUpdateProgress(int percent)
{
    if (fSink)
        fSink->UpdateProgress(percent);
}

void TDBusDefinitions::OnUpdateFailed()
{
    if (fSink)
        fSink->UpdateFailed();
}

void TDBusDefinitions::OnUpToDate()
{
    if (fSink)
        fSink->UpToDate();
}

void TDBusDefinitions::OnDefinitionsInstalled()
{
    if (fSink)
        fSink->DefinitionsInstalled();
}

void TDBusDefinitions::OnStatusChanged(int status)
{
    if (fSink)
        fSink->StatusChanged(status);
}

void TDBusDefinitions::OnUpdateCheckFinished(int result)
{
    if (fSink)
        fSink->UpdateCheckFinished(result);
}

std::unique_ptr<IAVDefs> DBusDefinitionsServer()
{
    return std::make_unique<TDBusDefinitions>();
}
