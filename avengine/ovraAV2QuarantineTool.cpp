#include "avengine/ovraAV2QuarantineTool.h"

#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "foundation/ovraCommonPaths.h"
#include "foundation/ovraDateTime.h"
#include "platform/Locations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kg::platform::TActionFile;
using kg::platform::TFileFacts;

namespace {

const char* const cContext = "ovraAV2QuarantineTool";

struct TFieldDesc
{
    const char* Name;
    TFieldType Type;
    int Size;
};

const TFieldDesc cInfoFields[] = {
    {"Hash", ftWideString, 64},  {"Mode", ftInteger, 4},          {"OwnerId", ftLargeint, 8},
    {"GroupId", ftLargeint, 8},  {"AccessTimeNs", ftLargeint, 8}, {"ModifyTimeNs", ftLargeint, 8},
    {"FileSize", ftLargeint, 8}, {"Sha256", ftWideString, 64},
};
constexpr int cInfoFieldCount = int(sizeof cInfoFields / sizeof cInfoFields[0]);

qint64 ToNs(const timespec& t)
{
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

timespec FromNs(qint64 ns)
{
    timespec t{};
    t.tv_sec = time_t(ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}

QString NativeText(const QByteArray& path)
{
    return QFile::decodeName(path);
}

bool IsRegularFile(const QByteArray& path)
{
    struct stat info
    {
    };
    return ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The mount point holding a path exists as a folder.
bool DriveValid(const QByteArray& path)
{
    const QString drive = kg::platform::DriveOfPath(NativeText(path));
    return !drive.isEmpty() && QFileInfo(drive).isDir();
}

bool ValidFileName(const QByteArray& path)
{
    if (path.isEmpty() || !path.startsWith('/') || path.contains('\0') || path.endsWith('/'))
        return false;
    for (const QByteArray& part : path.split('/')) {
        if (part.size() > 255 || part == "." || part == "..")
            return false;
    }
    return true;
}

// Whether files can be put into the folder: missing folders are created for the test and removed
// again, and a probe file named by a new GUID is written and deleted.
bool CanWriteInto(const QByteArray& folder)
{
    QList<QByteArray> created;
    QByteArray path = folder;
    while (path.size() > 1 && !QFileInfo::exists(NativeText(path))) {
        created.prepend(path);
        path = path.left(path.lastIndexOf('/'));
        if (path.isEmpty())
            path = "/";
    }
    bool ok = true;
    for (const QByteArray& part : created) {
        if (::mkdir(part.constData(), 0755) != 0) {
            ok = false;
            break;
        }
    }
    if (ok) {
        const QByteArray probe = folder + '/' + QUuid::createUuid().toByteArray();
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ok = fd >= 0;
        if (ok) {
            ok = ::write(fd, "0", 1) == 1;
            ::close(fd);
            ok = ::unlink(probe.constData()) == 0 && ok;
        }
    }
    for (auto it = created.crbegin(); it != created.crend(); ++it)
        ::rmdir(it->constData());
    return ok;
}

bool MakeFolders(const QByteArray& folder)
{
    for (int i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder.at(i) == '/') {
            if (::mkdir(folder.left(i).constData(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// The stored fields of an entry, as a new row of rows.
void AddRowOf(const TovraAV2QuarantineItem& item, TovraAV2QuarantineItems& rows)
{
    TovraAV2QuarantineItem* copy = rows.Add();
    copy->SetFileName(item.FileName());
    copy->QuarPath = item.QuarPath;
    copy->InfectionName = item.InfectionName;
    copy->ItemDate = item.ItemDate;
    copy->ComponentType = item.ComponentType;
    copy->DetectionType = item.DetectionType;
}

// One row of the quarantine list, stored alone.
bool SaveQuarantineRow(const TovraAV2QuarantineItem& item)
{
    TovraAV2QuarantineItems one;
    AddRowOf(item, one);
    try {
        return TKGDBManager::SaveCollection(&one, QString(), false) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// Removes a quarantined copy, which is kept read-only.
bool RemoveCopy(const QByteArray& copy)
{
    TActionFile file;
    return file.Open(copy) == 0 && (file.SetMode(S_IRUSR | S_IWUSR), file.Remove() == 0);
}

bool SaveFileInfo(const TovraQuarantineFileInfo& info)
{
    TovraAV2QuarantineFileInfoRows rows;
    rows.Rows.push_back(info);
    try {
        return TKGDBManager::SaveCollection(&rows, QString(), false) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString TovraAV2QuarantineFileInfoRows::TableName() const
{
    return QStringLiteral("QuarantineFileInfo");
}

int TovraAV2QuarantineFileInfoRows::FieldCount() const
{
    return cInfoFieldCount;
}

void TovraAV2QuarantineFileInfoRows::CheckField(int index) const
{
    if (index < 0 || index >= cInfoFieldCount)
        throw ECollectionError(QStringLiteral("Collection field index out of bounds (%1)").arg(index));
}

QString TovraAV2QuarantineFileInfoRows::FieldName(int index) const
{
    CheckField(index);
    return QString::fromLatin1(cInfoFields[index].Name);
}

TFieldType TovraAV2QuarantineFileInfoRows::FieldType(int index) const
{
    CheckField(index);
    return cInfoFields[index].Type;
}

int TovraAV2QuarantineFileInfoRows::FieldSize(int index) const
{
    CheckField(index);
    return cInfoFields[index].Size;
}

TovraQuarantineFileInfo& TovraAV2QuarantineFileInfoRows::Current() const
{
    if (fRecNo < 0 || fRecNo >= RecordCount())
        throw ECollectionError(
            QStringLiteral("Collection current item index out of bounds (%1)").arg(fRecNo));
    return const_cast<TovraQuarantineFileInfo&>(Rows[size_t(fRecNo)]);
}

QVariant TovraAV2QuarantineFileInfoRows::GetFieldValue(int index) const
{
    CheckField(index);
    const TovraQuarantineFileInfo& row = Current();
    switch (index) {
    case 0:
        return row.Hash;
    case 1:
        return row.Mode;
    case 2:
        return row.Owner;
    case 3:
        return row.Group;
    case 4:
        return row.AccessTimeNs;
    case 5:
        return row.ModifyTimeNs;
    case 6:
        return row.Size;
    default:
        return row.Sha256;
    }
}

void TovraAV2QuarantineFileInfoRows::SetFieldValue(int index, const QVariant& value)
{
    CheckField(index);
    TovraQuarantineFileInfo& row = Current();
    switch (index) {
    case 0:
        row.Hash = value.toString();
        break;
    case 1:
        row.Mode = value.toInt();
        break;
    case 2:
        row.Owner = value.toLongLong();
        break;
    case 3:
        row.Group = value.toLongLong();
        break;
    case 4:
        row.AccessTimeNs = value.toLongLong();
        break;
    case 5:
        row.ModifyTimeNs = value.toLongLong();
        break;
    case 6:
        row.Size = value.toLongLong();
        break;
    default:
        row.Sha256 = value.toString();
        break;
    }
}

void TovraAV2QuarantineFileInfoRows::GoToRecord(int n)
{
    fEof = n >= RecordCount();
    fRecNo = qBound(-1, n, RecordCount() - 1);
}

void TovraAV2QuarantineFileInfoRows::ClearRecords()
{
    Rows.clear();
    fRecNo = -1;
    fEof = true;
}

void TovraAV2QuarantineFileInfoRows::Append()
{
    Rows.emplace_back();
    GoToRecord(RecordCount() - 1);
}

// ---------------------------------------------------------------------------------------------

QString RestoreCheckMessage(TovraRestoreCheck code, const QString& fileName)
{
    const char* text = nullptr;
    switch (code) {
    case rcInsufficientSpace:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine due to insufficient space on its "
                              "original drive.");
        break;
    case rcSourceDriveInvalid:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because the source file's drive is "
                              "invalid.");
        break;
    case rcTargetDriveInvalid:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because its original drive is no "
                              "longer valid.");
        break;
    case rcQuarantinedFileMissing:
        text = QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                                 "\"%s\" can not be restored from quarantine because the quarantined file no "
                                 "longer exists or was moved.");
        break;
    case rcInvalidFileName:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because the original file name is "
                              "invalid.");
        break;
    case rcNoRights:
        text =
            QT_TRANSLATE_NOOP("ovraAV2QuarantineTool",
                              "\"%s\" can not be restored from quarantine because you do not have sufficient "
                              "rights to move files to its original location.");
        break;
    case rcUnexpected:
        text = QT_TRANSLATE_NOOP(
            "ovraAV2QuarantineTool",
            "\"%s\" can not be restored from quarantine due to an unexpected problem with the "
            "file.");
        break;
    case rcOK:
        return QString();
    }
    return QCoreApplication::translate(cContext, text).replace(u"%s"_qs, fileName);
}

QString RestoreReplaceMessage(const QString& fileName)
{
    return QCoreApplication::translate(
               cContext, "The quarantined file \"%s\" was unable to be restored to its original "
                         "location because a file with the same name exists that was unable to be "
                         "replaced.")
        .replace(u"%s"_qs, fileName);
}

QString QuarantineFolder(QString* error)
{
    const QString base = ::geteuid() == 0 ? GetCommonDataFolder() : GetUserDataFolder();
    const QString folder = base + QStringLiteral("Keel Guard/Quarantined/");
    if (!kg::platform::EnsurePrivateFolder(QFile::encodeName(folder), 0700)) {
        if (error)
            *error = QCoreApplication::translate(
                         cContext, "The quarantine folder \"%1\" must be a folder of its own owner "
                                   "with mode 0700.")
                         .arg(folder);
        return QString();
    }
    return folder;
}

QByteArray UniqueFileName(const QByteArray& target)
{
    if (!kg::platform::IsFileOrLink(target))
        return target;
    QByteArray folder, name;
    kg::platform::SplitPath(target, folder, name);
    const int dot = int(name.lastIndexOf('.'));
    const QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray extension = dot > 0 ? name.mid(dot) : QByteArray();
    for (int n = 1;; ++n) {
        const QByteArray candidate = (folder == "/" ? QByteArray() : folder) + '/' + stem + '(' +
                                     QByteArray::number(n) + ')' + extension;
        if (!kg::platform::IsFileOrLink(candidate))
            return candidate;
    }
}

// ---------------------------------------------------------------------------------------------

TovraAV2QuarantineTool::TovraAV2QuarantineTool(IAVQuarantineExclusions* exclusions)
    : fQuarItems(new TovraAV2QuarantineItems()), fOwnsObjects(true), fExclusions(exclusions)
{
}

TovraAV2QuarantineTool::TovraAV2QuarantineTool(TovraAV2QuarantineItems* items)
    : fQuarItems(items), fOwnsObjects(false)
{
}

TovraAV2QuarantineTool::~TovraAV2QuarantineTool()
{
    if (fOwnsObjects)
        delete fQuarItems;
}

void TovraAV2QuarantineTool::SelfMove(bool moving)
{
    if (OnSelfMove)
        OnSelfMove(moving);
}

void TovraAV2QuarantineTool::LoadQuarItems(IInterface* callback)
{
    TKGDBManager::LoadCollection(fQuarItems, true, callback);
    DropUnfinishedEntries();
    fStoredKeys.clear();
    for (int i = 0; i < fQuarItems->Count(); ++i)
        fStoredKeys.insert(fQuarItems->Item(i)->Hash());
    if (auto* load = Supports<IAVQuarantineLoadInterface>(callback)) {
        TovraItemAction action;
        load->QuarantineLoaded(this, fQuarItems, action);
        fQuarItems->SetAction(0, action);
    }
}

void TovraAV2QuarantineTool::SaveQuarItems(IInterface* callback)
{
    TovraAV2QuarantineItems pending;
    for (int i = 0; i < fQuarItems->Count(); ++i) {
        const TovraAV2QuarantineItem* item = fQuarItems->Item(i);
        if (!fStoredKeys.contains(item->Hash()))
            AddRowOf(*item, pending);
    }
    if (pending.Count() == 0)
        return;
    if (TKGDBManager::SaveCollection(&pending, QString(), false, callback) >= 0) {
        for (int i = 0; i < pending.Count(); ++i)
            fStoredKeys.insert(pending.Item(i)->Hash());
    }
}

TovraAV2QuarantineItem*
TovraAV2QuarantineTool::QuarantineFile(const QString& fileName, const TFileFacts* expected,
                                       const QString& infectionName, TovraAVComponentType component,
                                       TovraAV2MalwareType detectionType, const QString& quarantineFolder,
                                       int* errorCode)
{
    auto fail = [&](int error) -> TovraAV2QuarantineItem* {
        if (errorCode)
            *errorCode = error;
        return nullptr;
    };
    if (quarantineFolder.isEmpty())
        return fail(ENOENT);
    const QByteArray source = TextToPath(fileName);
    TActionFile file;
    if (const int error = file.Open(source, expected))
        return fail(error);

    QByteArray folder, name;
    kg::platform::SplitPath(source, folder, name);
    // The name is taken by an empty placeholder before the rows point at it, so a row left by a
    // crash before the move never names a later file's copy.
    QByteArray target;
    for (int attempt = 0; attempt < 100 && target.isEmpty(); ++attempt) {
        const QByteArray candidate = UniqueFileName(TextToPath(quarantineFolder) + name + ".INFECTED");
        const int fd =
            ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
        if (fd >= 0) {
            ::close(fd);
            target = candidate;
        } else if (errno != EEXIST) {
            return fail(errno);
        }
    }
    if (target.isEmpty())
        return fail(EEXIST);
    auto dropPlaceholder = [&] { ::unlink(target.constData()); };

    TovraQuarantineFileInfo info;
    info.Mode = qint32(file.Facts().mode & 07777);
    info.Owner = file.Facts().owner;
    info.Group = file.Facts().group;
    info.AccessTimeNs = ToNs(file.Facts().accessTime);
    info.ModifyTimeNs = ToNs(file.Facts().modifyTime);
    info.Size = file.Facts().size;
    info.Sha256 = QString::fromLatin1(file.Sha256());
    if (info.Sha256.isEmpty()) {
        dropPlaceholder();
        return fail(EIO);
    }

    TovraAV2QuarantineItem* item = fQuarItems->Add();
    item->SetFileName(fileName);
    item->QuarPath = PathToText(target);
    item->InfectionName = infectionName;
    item->ItemDate = Now();
    item->ComponentType = component;
    item->DetectionType = detectionType;
    info.Hash = item->Hash();

    auto undo = [&](int error) {
        RemoveEntry(item);
        dropPlaceholder();
        return fail(error);
    };
    // The rows go first: a crash after the move must still find where the file came from.
    if (!SaveFileInfo(info) || !SaveQuarantineRow(*item))
        return undo(EIO);
    if (OnQuarantineStep)
        OnQuarantineStep(0);
    if (const int error = file.ReplaceTo(target, true))
        return undo(error);
    fStoredKeys.insert(info.Hash);
    if (OnQuarantineStep)
        OnQuarantineStep(1);
    return item;
}

bool TovraAV2QuarantineTool::LoadFileInfo(const QString& hash, TovraQuarantineFileInfo& info)
{
    TovraAV2QuarantineFileInfoRows rows;
    try {
        TKGDBManager::LoadCollection(&rows, true);
    } catch (const std::exception&) {
        return false;
    }
    for (const TovraQuarantineFileInfo& row : rows.Rows) {
        if (row.Hash == hash) {
            info = row;
            return true;
        }
    }
    return false;
}

// An entry whose copy is still the empty placeholder while the file it names is in place, with
// the recorded digest, was left by a process that stopped between recording and moving.
void TovraAV2QuarantineTool::DropUnfinishedEntries()
{
    TovraAV2QuarantineFileInfoRows rows;
    bool loaded = false;
    for (int i = fQuarItems->Count() - 1; i >= 0; --i) {
        TovraAV2QuarantineItem* item = fQuarItems->Item(i);
        const QByteArray copy = TextToPath(item->QuarPath);
        TFileFacts copyFacts;
        if (!kg::platform::FileFactsOf(copy, copyFacts) || !S_ISREG(copyFacts.mode) || copyFacts.size != 0)
            continue;
        if (!loaded) {
            try {
                TKGDBManager::LoadCollection(&rows, true);
            } catch (const std::exception&) {
                return;
            }
            loaded = true;
        }
        const QString hash = item->Hash();
        auto info = std::find_if(rows.Rows.begin(), rows.Rows.end(),
                                 [&](const TovraQuarantineFileInfo& row) { return row.Hash == hash; });
        if (info == rows.Rows.end() || info->Size == 0)
            continue;
        TActionFile original;
        if (original.Open(TextToPath(item->FileName())) != 0 ||
            QString::fromLatin1(original.Sha256()) != info->Sha256)
            continue;
        DeleteRecord(item);
        ::unlink(copy.constData());
        fQuarItems->Delete(i);
    }
}

void TovraAV2QuarantineTool::DeleteRecord(TovraAV2QuarantineItem* item)
{
    if (!item)
        return;
    const QString hash = item->Hash();
    TKGDBManager::DeleteCollectionItem(fQuarItems, hash);
    TovraAV2QuarantineFileInfoRows rows;
    TKGDBManager::DeleteCollectionItem(&rows, hash);
    fStoredKeys.remove(hash);
}

void TovraAV2QuarantineTool::RemoveEntry(TovraAV2QuarantineItem* item)
{
    DeleteRecord(item);
    fQuarItems->Delete(item->Index());
}

bool TovraAV2QuarantineTool::QuarantinedCopyExists(const TovraAV2QuarantineItem& item) const
{
    return IsRegularFile(TextToPath(item.QuarPath));
}

bool TovraAV2QuarantineTool::FormerPathOccupied(const TovraAV2QuarantineItem& item) const
{
    return kg::platform::IsFileOrLink(TextToPath(item.FileName()));
}

bool TovraAV2QuarantineTool::PurgeSelectedItem(TovraAV2QuarantineItem* item)
{
    if (!item || !RemoveCopy(TextToPath(item->QuarPath)))
        return false;
    DeleteRecord(item);
    return true;
}

bool TovraAV2QuarantineTool::PurgeCheckedItems(IInterface* callback)
{
    auto* purge = Supports<IAVQuarantinePurgeInterface>(callback);
    fOverwriteAll = false;
    if (purge)
        purge->PurgeBegin(this);
    bool cancel = false;
    int index = 0;
    while (!cancel && index < fQuarItems->Count()) {
        TovraAV2QuarantineItem* item = fQuarItems->Item(index);
        if (!item->GetChecked()) {
            ++index;
            continue;
        }
        if (purge)
            purge->ConfirmPurge(this, item, cancel);
        if (cancel)
            break;
        const QByteArray copy = TextToPath(item->QuarPath);
        if (!IsRegularFile(copy) || RemoveCopy(copy)) {
            RemoveEntry(item);
            continue;
        }
        bool continuePurge = true;
        if (purge)
            purge->PurgeFailed(this, item, continuePurge);
        if (!continuePurge)
            break;
        ++index;
    }
    if (purge)
        purge->PurgeEnd(this);
    return true;
}

TovraRestoreCheck TovraAV2QuarantineTool::CheckRestore(const TovraAV2QuarantineItem& item)
{
    const QByteArray copy = TextToPath(item.QuarPath);
    const QByteArray former = TextToPath(item.FileName());
    if (!IsRegularFile(copy))
        return rcQuarantinedFileMissing;
    if (!DriveValid(copy))
        return rcSourceDriveInvalid;
    if (!DriveValid(former))
        return rcTargetDriveInvalid;
    TFileFacts facts;
    kg::platform::FileFactsOf(copy, facts);
    kg::platform::TDiskSpace space;
    if (kg::platform::DiskSpace(kg::platform::DriveOfPath(NativeText(former)), space) &&
        space.availableBytes < quint64(facts.size))
        return rcInsufficientSpace;
    if (!ValidFileName(former))
        return rcInvalidFileName;
    QByteArray folder, name;
    kg::platform::SplitPath(former, folder, name);
    try {
        if (!CanWriteInto(folder))
            return rcNoRights;
    } catch (const std::exception&) {
        return rcNoRights;
    }
    return rcOK;
}

bool TovraAV2QuarantineTool::RestoreItem(TovraAV2QuarantineItem* item, bool singleItem, qint32& answer,
                                         bool& failed, IAVQuarantineRestoreInterface* callback)
{
    const QByteArray former = TextToPath(item->FileName());
    const QString shownName = item->FileName();

    // 1. An existing file at the former path must be a plain file nobody has in use.
    bool hadFile = false;
    bool wasReadOnly = false;
    bool prepared = true;
    struct stat existing
    {
    };
    if (::lstat(former.constData(), &existing) == 0) {
        hadFile = true;
        if (!S_ISREG(existing.st_mode)) {
            prepared = false;
        } else {
            wasReadOnly = (existing.st_mode & S_IWUSR) == 0;
            const int fd = ::open(former.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                prepared = false;
            } else {
                if (wasReadOnly && ::fchmod(fd, (existing.st_mode & 07777) | S_IWUSR) != 0)
                    prepared = false;
                ::close(fd);
            }
        }
    }
    // Refused before the user is asked: for a single item that is the whole answer.
    auto refuse = [&](const QString& message) {
        if (callback) {
            if (singleItem)
                failed = true;
            callback->ShowRestoreError(this, message);
        }
        return false;
    };
    if (!prepared)
        return refuse(RestoreReplaceMessage(shownName));

    // 3. The checks.
    const TovraRestoreCheck check = CheckRestore(*item);
    if (check != rcOK)
        return refuse(RestoreCheckMessage(check, shownName));

    // 4. The user's word.
    bool skip = false;
    if (callback)
        callback->ConfirmRestore(this, item, singleItem, answer, skip);
    if (skip)
        return false;

    // 5. The copy must be the one that was quarantined; then it goes back with its facts.
    TovraQuarantineFileInfo info;
    const bool haveInfo = LoadFileInfo(item->Hash(), info);
    TActionFile file;
    if (file.Open(TextToPath(item->QuarPath)) != 0 ||
        (haveInfo && QString::fromLatin1(file.Sha256()) != info.Sha256)) {
        if (callback) {
            failed = true;
            callback->ShowRestoreError(this, RestoreCheckMessage(rcUnexpected, shownName));
        }
        return false;
    }
    QByteArray folder, name;
    kg::platform::SplitPath(former, folder, name);
    int error = MakeFolders(folder) ? 0 : errno;
    if (!error)
        error = hadFile ? file.ReplaceTo(former) : file.MoveTo(former, false);
    if (error) {
        failed = true;
        return false;
    }
    mode_t mode = haveInfo ? mode_t(info.Mode) : mode_t(S_IRUSR | S_IWUSR);
    if (hadFile && wasReadOnly)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (hadFile)
        mode |= S_IWUSR;
    if (haveInfo) {
        if (::geteuid() == 0)
            file.SetOwner(uid_t(info.Owner), gid_t(info.Group));
        file.SetTimes(FromNs(info.AccessTimeNs), FromNs(info.ModifyTimeNs));
    }
    file.SetMode(mode);
    return true;
}

void TovraAV2QuarantineTool::AfterRestore(TovraAV2QuarantineItem* item, qint32 answer, int& count)
{
    if (answer == 6 || answer == 10) {
        if (fExclusions)
            fExclusions->AddExcludedFile(item->FileName());
        ++count;
    }
    RemoveEntry(item);
}

void TovraAV2QuarantineTool::RestoreRun(IAVQuarantineRestoreInterface* restore,
                                        const std::function<void(int& count)>& body)
{
    int count = 0;
    if (restore) {
        restore->RestoreBegin(this);
        restore->GetParentWindow();
    }
    SelfMove(true);
    try {
        body(count);
    } catch (...) {
        SelfMove(false);
        if (restore)
            restore->RestoreEnd(this, count);
        throw;
    }
    SelfMove(false);
    if (restore)
        restore->RestoreEnd(this, count);
}

bool TovraAV2QuarantineTool::RestoreCheckedItems(IInterface* callback)
{
    auto* restore = Supports<IAVQuarantineRestoreInterface>(callback);
    fOverwriteAll = false;
    RestoreRun(restore, [&](int& count) {
        qint32 answer = 0;
        bool cancel = false;
        int checked = 0;
        for (int i = 0; i < fQuarItems->Count(); ++i)
            checked += fQuarItems->Item(i)->GetChecked() ? 1 : 0;
        const bool single = checked == 1;
        int index = 0;
        while (!cancel && index < fQuarItems->Count()) {
            TovraAV2QuarantineItem* item = fQuarItems->Item(index);
            if (!item->GetChecked()) {
                ++index;
                continue;
            }
            if (!QuarantinedCopyExists(*item)) {
                // Without anyone to ask, an entry is never dropped: it is passed over.
                bool remove = restore != nullptr;
                if (restore)
                    restore->QuarantinedFileMissing(this, item, remove);
                if (remove) {
                    RemoveEntry(item);
                } else if (restore) {
                    cancel = true;
                } else {
                    ++index;
                }
                continue;
            }
            bool doRestore = !FormerPathOccupied(*item) || fOverwriteAll;
            if (!doRestore) {
                // Without anyone to ask, an existing file is never replaced.
                bool overwrite = restore != nullptr;
                bool overwriteAll = false;
                if (restore)
                    restore->ConfirmOverwrite(this, item, cancel, overwrite, overwriteAll);
                if (cancel)
                    break;
                if (overwrite)
                    fOverwriteAll = overwriteAll;
                doRestore = overwrite;
            }
            if (doRestore) {
                bool failed = false;
                if (RestoreItem(item, single, answer, failed, restore)) {
                    AfterRestore(item, answer, count);
                    continue;
                }
                if (!failed && restore) {
                    bool continueRestore = true;
                    restore->RestoreFailed(this, item, continueRestore);
                    cancel = !continueRestore;
                }
            }
            ++index;
        }
    });
    return true;
}

bool TovraAV2QuarantineTool::RestoreSelectedItem(TovraAV2QuarantineItem* item, IInterface* callback)
{
    auto* restore = Supports<IAVQuarantineRestoreInterface>(callback);
    if (!restore || !item)
        return true;
    RestoreRun(restore, [&](int& count) {
        qint32 answer = 0;
        if (QuarantinedCopyExists(*item)) {
            bool proceed = true;
            if (FormerPathOccupied(*item)) {
                bool cancel = false;
                bool overwrite = true;
                restore->ConfirmOverwriteSingle(this, item, cancel, overwrite);
                proceed = !cancel && overwrite;
            }
            if (proceed) {
                bool failed = false;
                if (RestoreItem(item, true, answer, failed, restore)) {
                    AfterRestore(item, answer, count);
                } else if (!failed) {
                    bool continueRestore = true;
                    restore->RestoreFailed(this, item, continueRestore);
                }
            }
        } else {
            bool remove = true;
            restore->QuarantinedFileMissing(this, item, remove);
            if (remove)
                RemoveEntry(item);
        }
    });
    return true;
}
