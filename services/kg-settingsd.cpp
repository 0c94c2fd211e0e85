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
    for (int i = 0; i < kSettingsGroupCount; ++i) {
        const auto group = static_cast<TSettingsGroup>(i);
        bus.registerObject(GroupObjectPath(group), new TovraSettingsGroupObject(group, store, &app),
                           exported);
    }
    bus.registerObject(QString::fromLatin1(kDefinitionsPath), new TovraDefinitionsObject(store, &app),
                       exported);
    if (!bus.registerService(QString::fromLatin1(kServiceName))) {
        std::fprintf(stderr, "kg-settingsd: cannot own %s: %s\n", kServiceName,
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
