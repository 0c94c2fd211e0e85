#pragma once

// What an update may touch before any of it is downloaded: download names that stay inside the
// download folder, and local files the running user can actually replace. An ordinary user's
// run that would need to replace root's files is refused up front, so nothing half-installs
// and no restart is asked for a part that never went in.

#include <QString>

class TovraUpdateItem;
class TovraUpdatesFound;

// Why a download name is not a plain file name (it would lead out of the download folder);
// empty when it is one.
QString DownloadNameProblem(const QString& name);

extern const char* const kAdministratorInstallMessage;

// Why the running process cannot put a new file in place of path (renamed over it, or created
// with its missing folders); empty when it can.
QString TargetReplaceProblem(const QString& path);

// Empty when every local file of the entry and of its available sub-entries can be replaced;
// otherwise kAdministratorInstallMessage followed by the first reason.
QString AdministratorNeededFor(const TovraUpdateItem& entry);
// The same over every available entry of the catalogue.
QString AdministratorNeededFor(const TovraUpdatesFound& catalogue);
