/*
 * Reads a string property of a D-Bus service by calling org.freedesktop.DBus.Properties.Get on the
 * service's root object, with the service name used as both destination and interface. A reader
 * given a bus address opens a private named connection for its lifetime; without one it uses the
 * process session bus. Every failure gives nothing rather than an error: a bad name, no
 * connection, an error reply, a time-out or a non-text value.
 */
#include "webupdate/ovraDispatchProperty.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QVariant>

namespace {

// The counter gives each private connection a distinct name, even when readers are created on
// several threads.
QAtomicInt gConnectionCounter;

// A D-Bus name as the bus accepts it for both the service and the interface.
bool IsUsableName(const QString& name)
{
    // The pattern needs at least two dot-separated elements, none starting with a digit: "a.b"
    // matches, while "ab" and "a.1b" do not.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$"));
    return name.size() <= 255 && pattern.match(name).hasMatch();
}

} // namespace

TDBusDispatchPropertyReader::TDBusDispatchPropertyReader(const QString& busAddress, int timeoutMs)
    : fBusAddress(busAddress), fTimeoutMs(timeoutMs)
{
    if (!fBusAddress.isEmpty()) {
        fConnectionName = QStringLiteral("kg-dispatch-%1").arg(gConnectionCounter.fetchAndAddRelaxed(1));
        QDBusConnection::connectToBus(fBusAddress, fConnectionName);
    }
}

TDBusDispatchPropertyReader::~TDBusDispatchPropertyReader()
{
    // Qt keeps a named connection registered until it is disconnected, so each reader removes its
    // own.
    if (!fConnectionName.isEmpty())
        QDBusConnection::disconnectFromBus(fConnectionName);
}

std::optional<QString> TDBusDispatchPropertyReader::ReadProperty(const QString& progId,
                                                                 const QString& propertyName)
{
    if (!IsUsableName(progId) || propertyName.isEmpty())
        return std::nullopt;
    QDBusConnection bus =
        fConnectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(fConnectionName);
    if (!bus.isConnected())
        return std::nullopt;
    // The bus starts an activatable service that has no owner yet (the call's auto-start flag).
    QDBusMessage call = QDBusMessage::createMethodCall(progId, QStringLiteral("/"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << progId << propertyName;
    // The call blocks the calling thread for up to fTimeoutMs; a time-out arrives as an error
    // reply.
    const QDBusMessage reply = bus.call(call, QDBus::Block, fTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // Get answers with a variant, so it is unwrapped first. An inner integer 3 then converts to
    // the text "3".
    if (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (!value.canConvert<QString>())
        return std::nullopt;
    return value.toString();
}
