#pragma once

// The quarantine list and the files behind it.
//
//   scan tool ──QuarantineFile──> TovraAV2QuarantineTool ──rows first──> "Quarantined"
//                                        │                          └──> "QuarantineFileInfo"
//                                        │                               (mode, owner, times, SHA-256)
//                                        └──then the move──> quarantine folder (0700, copy 0400)
//   front end ──Load/Restore/Purge (callbacks below)──> the same tool, owning its list
//
// A file is at every moment either where it was or in quarantine with its rows: the rows are
// written before the move and removed again when the move fails, and a restore or purge removes
// them only after the file action succeeded.
//
// Who may do what: a stored copy is only ever reached as a plain name inside this process's own
// quarantine folder (held open), so a row naming anything else is refused, never acted on. Only
// root or the entry's owner (the quarantined file's recorded owner) may restore or purge it. A
// restore opens the target's folders one by one without following links, refuses a folder that
// belongs to anyone but root or the owner or that others may write to, and root does the final
// steps with the owner's rights, so a restore never writes where the owner could not.
// The names of one file (hard links) share one copy; restoring or purging one of them does the
// same for all.

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraDBEnumerator.h"
#include "foundation/ovraInterfaces.h"
#include "platform/FileActions.h"

#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class TovraAV2QuarantineTool;

class IAVQuarantineLoadInterface : public virtual IInterface
{
public:
    virtual void QuarantineLoaded(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItems* items,
                                  TovraItemAction& actionRef) = 0;
};

// The questions and reports of a restore; a front end (or a test) answers them.
class IAVQuarantineRestoreInterface : public virtual IInterface
{
public:
    virtual void RestoreBegin(TovraAV2QuarantineTool* tool) = 0;
    // Asked just before a file is moved back. An answer of 6 or 10 adds the restored file to the
    // exclusions; the answer keeps its value from one item to the next within one restore.
    virtual void ConfirmRestore(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item, bool singleItem,
                                qint32& answer, bool& skip) = 0;
    virtual void ConfirmOverwrite(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item, bool& cancel,
                                  bool& overwrite, bool& overwriteAll) = 0;
    virtual void ConfirmOverwriteSingle(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item,
                                        bool& cancel, bool& overwrite) = 0;
    virtual void QuarantinedFileMissing(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item,
                                        bool& remove) = 0;
    virtual void RestoreFailed(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item,
                               bool& continueRestore) = 0;
    virtual void Reserved() {}
    virtual void RestoreEnd(TovraAV2QuarantineTool* tool, int excludedCount) = 0;
    virtual quintptr GetParentWindow() = 0;
    virtual void ShowRestoreError(TovraAV2QuarantineTool* tool, const QString& message) = 0;
};

class IAVQuarantinePurgeInterface : public virtual IInterface
{
public:
    virtual void PurgeBegin(TovraAV2QuarantineTool* tool) = 0;
    virtual void ConfirmPurge(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item, bool& cancel) = 0;
    virtual void PurgeFailed(TovraAV2QuarantineTool* tool, TovraAV2QuarantineItem* item,
                             bool& continuePurge) = 0;
    virtual void Reserved() {}
    virtual void PurgeEnd(TovraAV2QuarantineTool* tool) = 0;
};

// Where restored files go when the user asks never to be warned about them again: the excluded
// files of the on-demand and on-access settings.
class IAVQuarantineExclusions : public virtual IInterface
{
public:
    virtual void AddExcludedFile(const QString& fileName) = 0;
};

// The file facts kept beside a quarantine row, keyed by the row's Hash.
struct TovraQuarantineFileInfo
{
    QString Hash;
    qint32 Mode = 0;
    qint64 Owner = 0;
    qint64 Group = 0;
    qint64 AccessTimeNs = 0;
    qint64 ModifyTimeNs = 0;
    qint64 Size = 0;
    QString Sha256;
};

// Rows of the table "QuarantineFileInfo" as a database collection.
class TovraAV2QuarantineFileInfoRows final : public IDBEnumerator
{
public:
    std::vector<TovraQuarantineFileInfo> Rows;

    QString TableName() const override;
    int FieldCount() const override;
    QString FieldName(int index) const override;
    TFieldType FieldType(int index) const override;
    int FieldSize(int index) const override;
    QVariant GetFieldValue(int index) const override;
    void SetFieldValue(int index, const QVariant& value) override;
    int KeyFieldIndex() const override { return 0; }
    int RecordCount() const override { return int(Rows.size()); }
    int RecNo() const override { return fRecNo; }
    void GoToRecord(int n) override;
    bool Eof() const override { return Rows.empty() || fEof; }
    bool IsEmpty() const override { return Rows.empty(); }
    void ClearRecords() override;
    void Append() override;
    void First() override { GoToRecord(0); }
    void Next() override { GoToRecord(fRecNo + 1); }

private:
    void CheckField(int index) const;
    TovraQuarantineFileInfo& Current() const;
    int fRecNo = -1;
    bool fEof = true;
};

// The restore check's results; the numbers select the messages.
enum TovraRestoreCheck : int
{
    rcOK = 0,
    rcInsufficientSpace = 1,
    rcSourceDriveInvalid = 2,
    rcTargetDriveInvalid = 3,
    rcQuarantinedFileMissing = 4,
    rcInvalidFileName = 5,
    rcNoRights = 6,
    rcUnexpected = 7
};

QString RestoreCheckMessage(TovraRestoreCheck code, const QString& fileName);
// The message of a former path occupied by a file that cannot be replaced.
QString RestoreReplaceMessage(const QString& fileName);

// The quarantine folder of this process, with trailing separator: the machine's for root, the
// user's own otherwise. Created 0700 when missing; empty (and an error text) when it exists in a
// shape that others could write to.
QString QuarantineFolder(QString* error = nullptr);
// target, or target with "(1)", "(2)"... before its extension, whichever names no file yet.
QByteArray UniqueFileName(const QByteArray& target);

using TSelfMoveMarker = std::function<void(bool moving)>;

class TovraAV2QuarantineTool final : public virtual IInterface
{
public:
    // Owns an empty list; exclusions go to the given settings (may be null: none are added).
    explicit TovraAV2QuarantineTool(IAVQuarantineExclusions* exclusions = nullptr);
    // Wraps a scan's list without owning it; used for saving.
    explicit TovraAV2QuarantineTool(TovraAV2QuarantineItems* items);
    ~TovraAV2QuarantineTool() override;
    TovraAV2QuarantineTool(const TovraAV2QuarantineTool&) = delete;
    TovraAV2QuarantineTool& operator=(const TovraAV2QuarantineTool&) = delete;

    TovraAV2QuarantineItems* QuarItems() const { return fQuarItems; }
    // Set by the owner when the engine must be told that this program moves files (both ways).
    TSelfMoveMarker OnSelfMove;
    // Told each step of QuarantineFile: 0 the rows are written, 1 the file is moved. Lets a caller
    // watch the two steps; the crash tests stop the process between them.
    std::function<void(int step)> OnQuarantineStep;

    void LoadQuarItems(IInterface* callback);
    // Saves the items not stored yet (those quarantined by QuarantineFile are stored already).
    void SaveQuarItems(IInterface* callback);
    bool PurgeSelectedItem(TovraAV2QuarantineItem* item);
    bool PurgeCheckedItems(IInterface* callback);
    bool RestoreCheckedItems(IInterface* callback);
    bool RestoreSelectedItem(TovraAV2QuarantineItem* item, IInterface* callback);

    // Moves a scanned file into quarantineFolder and records it in the same step; expected, when
    // given, must match the file's device and inode. The new item of the list, or null when the
    // file stays where it is (errorCode then holds the errno).
    TovraAV2QuarantineItem* QuarantineFile(const QString& fileName, const kg::platform::TFileFacts* expected,
                                           const QString& infectionName, TovraAVComponentType component,
                                           TovraAV2MalwareType detectionType, const QString& quarantineFolder,
                                           int* errorCode = nullptr);
    // The same for a file the caller opened already (the scanned file itself).
    TovraAV2QuarantineItem* QuarantineOpenedFile(kg::platform::TActionFile& file, const QString& fileName,
                                                 const QString& infectionName, TovraAVComponentType component,
                                                 TovraAV2MalwareType detectionType,
                                                 const QString& quarantineFolder, int* errorCode = nullptr);
    // Removes empty placeholders of the quarantine folder that no row names and no running
    // process holds (left by a process killed before it wrote its rows).
    void RemoveAbandonedPlaceholders();
    // Why this process may not restore or purge the item; empty when it may.
    QString RefusalFor(const TovraAV2QuarantineItem& item);
    // Quarantining keeps the database connection between files (an attach costs more than the
    // rows), for at most a second at a time. The owner lets it go when the findings pause, and
    // always before it waits for anything else; both on the quarantining thread.
    void ReleaseIdleConnection();
    void ReleaseConnection();

    // The restore check of one item (rcOK when the restore can go on).
    TovraRestoreCheck CheckRestore(const TovraAV2QuarantineItem& item);
    // The stored facts of an item; false when there are none.
    static bool LoadFileInfo(const QString& hash, TovraQuarantineFileInfo& info);

private:
    void DropUnfinishedEntries();
    void DeleteRecord(TovraAV2QuarantineItem* item);
    // Deletes the entry's stored rows and takes it off the list.
    void RemoveEntry(TovraAV2QuarantineItem* item);
    bool RestoreItem(TovraAV2QuarantineItem* item, bool singleItem, qint32& answer, bool& failed,
                     IAVQuarantineRestoreInterface* callback);
    void AfterRestore(TovraAV2QuarantineItem* item, qint32 answer, int& count);
    // Runs body as one restore: the caller hears its begin and its end with the count restored,
    // and the engine knows of the moves while body runs, also when it throws.
    void RestoreRun(IAVQuarantineRestoreInterface* restore, const std::function<void(int& count)>& body);
    bool QuarantinedCopyExists(const TovraAV2QuarantineItem& item) const;
    // The first checked entry whose key is not in passed, or null. Restoring or purging one entry
    // can take others with it (names of one file), so callers look the next one up afresh.
    TovraAV2QuarantineItem* NextCheckedItem(const QSet<QString>& passed) const;
    bool FormerPathOccupied(const TovraAV2QuarantineItem& item) const;
    void SelfMove(bool moving);
    // The other entries that share the item's copy.
    std::vector<TovraAV2QuarantineItem*> NamesOfSameFile(const TovraAV2QuarantineItem& item) const;
    // Removes the copy of item and every row naming it.
    bool PurgeEntry(TovraAV2QuarantineItem* item);

    // The first name quarantined per file in this run, by the file's device and inode, so a
    // second name of one file joins the first's copy.
    struct TQuarantinedInode
    {
        QString QuarPath;
        TovraQuarantineFileInfo Info;
    };
    std::map<std::pair<dev_t, ino_t>, TQuarantinedInode> fByInode;
    void HoldConnection();
    bool fHolding = false;
    std::chrono::steady_clock::time_point fHeldSince;
    std::chrono::steady_clock::time_point fLastUse;

    TovraAV2QuarantineItems* fQuarItems;
    bool fOwnsObjects;
    IAVQuarantineExclusions* fExclusions = nullptr;
    bool fOverwriteAll = false;
    QSet<QString> fStoredKeys;
};
