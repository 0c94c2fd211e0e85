// kg-settingsd: the settings server. Owns net.keelguard.Settings on the system bus (a private
// bus when DBUS_SYSTEM_BUS_ADDRESS points at one) and serves the settings groups and the
// definitions object. Prints "ready" once it owns the name.

#include "foundation/ovraCommonPaths.h"
#include "services/ovraSettingsServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <clamav.h>
#include <cstdio>

using namespace kg::settings;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // Any argument ends the run. Exactly one `--help` or `-h` prints the usage to stdout and
    // returns 0; anything else prints it to stderr and returns 2.
    if (!args.isEmpty()) {
        const bool help =
            (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h")));
        std::fprintf(help ? stdout : stderr,
                     "usage: kg-settingsd\n"
                     "The settings server: owns %s on the system bus (D-Bus activation starts it\n"
                     "through kg-settingsd.service); takes no arguments.\n",
                     kServiceName);
        return help ? 0 : 2;
    }
    // libclamav is initialised before any object that reads database headers through it is
    // created; if it cannot be initialised the server exits with 1.
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) {
        std::fprintf(stderr, "kg-settingsd: libclamav cannot be initialised\n");
        return 1;
    }
    InitializeCommonPaths();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "kg-settingsd: no system bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    TovraSettingsStore store;
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
    // One group object per TSettingsGroup value from 0 to kSettingsGroupCount-1, all sharing the
    // one store. They are parented to app, so they live until exec returns.
    for (int i = 0; i < kSettingsGroupCount; ++i) {
        const auto group = static_cast<TSettingsGroup>(i);
        bus.registerObject(GroupObjectPath(group), new TovraSettingsGroupObject(group, store, &app),
                           exported);
    }
    bus.registerObject(QString::fromLatin1(kDefinitionsPath), new TovraDefinitionsObject(store, &app),
                       exported);
    // The name is claimed only after every object is registered, so a client started by activation
    // finds them in place. "ready" follows only then, and is flushed because stdout may be a pipe.
    if (!bus.registerService(QString::fromLatin1(kServiceName))) {
        std::fprintf(stderr, "kg-settingsd: cannot own %s: %s\n", kServiceName,
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
