// A small automation object for the dispatch tests: owns the bus name given as first argument
// and answers org.freedesktop.DBus.Properties.Get on "/" for interface = that name with the
// name=value pairs that follow. Prints "ready" once the name is owned; ends when the bus goes.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QTimer>

#include <cstdio>

namespace {

class TPropertyObject final : public QDBusVirtualObject
{
public:
    TPropertyObject(QString name, QMap<QString, QString> values)
        : fName(std::move(name)), fValues(std::move(values))
    {
    }

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QList<QVariant> args = message.arguments();
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") ||
            message.member() != QLatin1String("Get") || args.size() != 2)
            return false;
        const QString interface = args.at(0).toString();
        const QString property = args.at(1).toString();
        if (interface != fName || !fValues.contains(property)) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                         QStringLiteral("No such property")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(fValues.value(property)))));
        return true;
    }

private:
    QString fName;
    QMap<QString, QString> fValues;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    QMap<QString, QString> values;
    for (int i = 2; i < args.size(); ++i)
        values.insert(args.at(i).section(QLatin1Char('='), 0, 0), args.at(i).section(QLatin1Char('='), 1));
    QDBusConnection bus = QDBusConnection::sessionBus();
    TPropertyObject object(args.at(1), values);
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/"), &object) ||
        !bus.registerService(args.at(1)))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!QDBusConnection::sessionBus().isConnected())
            app.quit();
    });
    watch.start(200);
    // Never outlive a test run that forgot it.
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}
