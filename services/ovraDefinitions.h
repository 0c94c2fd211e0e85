#pragma once

#include "foundation/ovraDateTime.h"

#include <QMap>
#include <QString>
#include <QStringList>

// What the definitions object knows without running anything: the signature databases in the
// definitions folder, and the freshclam configuration a check for new definitions runs with.

// The signature databases of a folder: for .cvd/.cld files the build time from their header
// (libclamav's reader), for plain signature files their modification time.
struct TDefinitionsSnapshot
{
    QMap<QString, QString>
        Files;        // file name -> version or content digest, to see whether a check changed any
    QDateTime Newest; // invalid when the folder holds no database
};
TDefinitionsSnapshot ScanDefinitions(const QString& folder);

// dsNone, dsCurrent or dsOutOfDate for a snapshot at a given moment.
int DefinitionsStatus(const TDefinitionsSnapshot& snapshot, const QDateTime& now);

// The proxy part of the updates group, as the check needs it.
struct TDefinitionsProxy
{
    int Type = 0; // TovraUpdatesProxyType
    QString Server;
    qint32 Port = 0;
    bool Auth = false;
    QString Username;
    QString Password;
};

// Where the mirrors and extra signature addresses come from: a file only root can write, never a
// settings group. One freshclam directive per line: DatabaseMirror, PrivateMirror,
// DatabaseCustomURL, ExcludeDatabase, ScriptedUpdates, MaxAttempts, ConnectTimeout,
// ReceiveTimeout; '#' starts a comment. Missing file = the public mirror.
QString DefinitionsMirrorConfigPath(); // MachinePath("/etc/keelguard/definitions.conf")
bool ReadMirrorConfig(const QString& path, QStringList* directives, QString* error);

// The freshclam configuration for one run. Every value is checked before it becomes a line, since
// a line break in a value would add a directive of the caller's choosing; false with the reason
// when one is refused.
bool BuildFreshclamConfig(const QString& databaseFolder, const QString& databaseOwner,
                          const TDefinitionsProxy& proxy, const QStringList& mirrorDirectives,
                          QString* config, QString* error);
