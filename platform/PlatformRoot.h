#pragma once

#include <QString>

#include <sys/types.h>

// Where the platform stand-ins keep their state. With KG_PLATFORM_ROOT set, every machine and
// user location (hives, named-object namespaces, system and user folders, the broker socket)
// lives under that folder, so tests and the demo never touch the real machine. The variable is
// read on every call: a test may switch roots between cases.
namespace kg::platform {

// The private root from KG_PLATFORM_ROOT (absolute, without trailing separator), or empty.
QString PrivateRoot();
bool HasPrivateRoot();

// An absolute machine path ("/var/lib/keelguard") as seen through the private root.
QString MachinePath(const QString& absolutePath);

// A user's entry in the password database; found is false for a uid it does not list.
struct TUserEntry
{
    bool found = false;
    QString name;
    QString home;
    gid_t gid = 0;
};

TUserEntry LookupUserEntry(uid_t uid);

// The login name and home folder of a user (the caller when uid is omitted). Inside a private
// root every home is "<root>/home/<name>".
QString UserName(uid_t uid);
QString UserName();
QString HomeFolder(uid_t uid);
QString HomeFolder();

// XDG base folders of the calling user; inside a private root the environment is ignored and
// the defaults under the private home are used.
QString ConfigHome();
QString DataHome();

// The machine's temporary folder: $TMPDIR or /tmp, or "<root>/tmp" inside a private root.
QString TempFolder();

// Creates a folder with all missing parents; true when it exists afterwards.
bool EnsureFolder(const QString& path, mode_t mode = 0755);

} // namespace kg::platform
