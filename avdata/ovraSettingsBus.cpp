/*
 * Maps each settings group to its D-Bus object path and its short key name through one table
 * indexed by the enum value. It also decides whether the system bus may be used, names the
 * definitions status codes, and builds the data folder paths.
 */
#include "avdata/ovraSettingsBus.h"

#include "foundation/ovraCommonPaths.h"
#include "platform/PlatformRoot.h"

namespace kg::settings {

namespace {

struct TGroupNames
{
    const char* Key;
    const char* Object;
};

// Indexed by TSettingsGroup, so the rows must stay in the enum's order; Object is appended to the
// settings path and Key is what GroupFromKeyName matches.
constexpr TGroupNames kGroupNames[kSettingsGroupCount] = {
    {"ondemand", "OnDemand"}, {"onaccess", "OnAccess"}, {"email", "Email"},
    {"general", "General"},   {"updates", "Updates"},
};

} // namespace

QString GroupObjectPath(TSettingsGroup group)
{
    return QStringLiteral("/net/keelguard/Settings/") + QLatin1String(kGroupNames[group].Object);
}

QString GroupKeyName(TSettingsGroup group)
{
    return QLatin1String(kGroupNames[group].Key);
}

bool GroupFromKeyName(const QString& name, TSettingsGroup& group)
{
    // Exact, case-sensitive comparison; on no match the false result leaves group unchanged.
    for (int i = 0; i < kSettingsGroupCount; ++i)
        if (name == QLatin1String(kGroupNames[i].Key)) {
            group = static_cast<TSettingsGroup>(i);
            return true;
        }
    return false;
}

bool MayUseSystemBus()
{
    // Outside a private platform root the system bus is always allowed; inside one, only when the
    // bus address variable is set.
    return !kg::platform::HasPrivateRoot() || qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
}

QString PrivateBusMissingMessage()
{
    return QStringLiteral("The settings server cannot be reached: inside a private platform root it is "
                          "reached on a private bus only, and DBUS_SYSTEM_BUS_ADDRESS is not set.");
}

QString DefsStatusName(int status)
{
    switch (status) {
    case dsNone:
        return QStringLiteral("none");
    case dsCurrent:
        return QStringLiteral("current");
    case dsOutOfDate:
        return QStringLiteral("out of date");
    case dsUpdating:
        return QStringLiteral("updating");
    case dsFailed:
        return QStringLiteral("failed");
    default:
        // A value outside the enum keeps its number, e.g. 7 gives "unknown (7)".
        return QStringLiteral("unknown (%1)").arg(status);
    }
}

} // namespace kg::settings

QString DefinitionsFolder()
{
    // The subfolder is appended with no separator inserted between the two parts.
    return GetCommonDataFolder() + QStringLiteral("Keel Guard/Definitions/");
}

QString SettingsFolder()
{
    return GetCommonDataFolder() + QStringLiteral("Settings/");
}
