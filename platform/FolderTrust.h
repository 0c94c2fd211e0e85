#pragma once

#include <QString>

#include <sys/types.h>
#include <vector>

// The folders the product shares between users (named-object base, broker socket folder, machine
// hive folder, common data and log folders, engine lock folder) are checked before use, the way
// OpenSSH's StrictModes checks a user's files: a folder another user could have made or could
// still change is refused with a message naming it and what was expected, never used silently.
//
//   owner   root or the running user
//   others  may not write, unless the folder is sticky and owned by root (inside a private
//           platform root: or by the running user, who stands in for root there)
//   group   may write only when the group is the product group "keelguard"
//   kind    a real folder, not a link to one
//
// The same rules apply to every folder above it, up to "/" (inside a private root: up to and
// including the root), since whoever may rename a parent may swap the folder itself.
namespace kg::platform {

// "keelguard".
QString ProductGroupName();

// The product group's id, when the machine has the group. Inside a private root only a group
// file at "<root>/etc/group" stands for the machine's group database (without one there is no
// product group), so tests can pose the group and never see the machine's.
bool ProductGroupId(gid_t* gid);

// Whether a process with these credentials belongs to the product group: its group or one of
// its supplementary groups is the product group, or the group database lists its user. False
// when the machine has no product group.
bool IsProductGroupMember(uid_t uid, gid_t gid, const std::vector<gid_t>& supplementaryGroups);

// A shared folder and the modes it is created with: groupMode when the product group exists
// (the folder then belongs to that group), plainMode otherwise.
struct TSharedFolder
{
    QString path;
    mode_t groupMode = 02770;
    mode_t plainMode = 0755;
    // A folder for the running user alone (root's engine lock folder): it must belong to that
    // user, and neither it nor any folder above it may be writable by a group or by others
    // (unless sticky and root's, like /tmp), since a member who may rename a folder above could
    // put another in its place.
    bool ownerOnly = false;
};

// Empty when the folder may be used; otherwise the reason, naming the folder, its owner and
// mode, and the owner and mode expected. A missing folder is a reason too.
QString SharedFolderProblem(const TSharedFolder& folder);

// Creates a missing folder (missing parents as ordinary 0755 folders) with its mode and, when the
// product group exists, that group; then checks it. A refused folder is reported as a notice
// (once per process and reason) and gives false, with the reason in *problem when asked.
//
// An ordinary user outside a private root never creates a folder others may write to: without
// the group, a folder meant to be world-writable and sticky would then be refused by every other
// user anyway, so it is made 0755 and stays that user's own.
bool EnsureSharedFolder(const TSharedFolder& folder, QString* problem = nullptr);

// Empty when nobody but root and the given users can change the folder: it belongs to one of
// them and no group or other may write to it, and every folder above it (up to "/", or the
// private root) belongs to one of them and may be written by a group or others only when sticky
// and root's. Otherwise the reason, naming the folder at fault, its owner and mode. The folder
// itself must not be a link.
QString FolderWritableByOthers(const QString& path, const std::vector<uid_t>& trustedOwners);

// Checks an existing folder (see SharedFolderProblem); reports and answers as EnsureSharedFolder,
// except that a missing folder gives false without a notice.
bool CheckSharedFolder(const TSharedFolder& folder, QString* problem = nullptr);

} // namespace kg::platform
