/*
 * Tests the quarantine tool against a real database and real files. Quarantining moves an infected
 * file into the quarantine folder as a read-only copy and records a row and file facts. Restoring
 * and purging act on rows loaded back from the database. The fixture points the database at the
 * private test root and resolves the quarantine folder before each test. Most tests quarantine
 * through Quarantine() and then work on a fresh tool from Reloaded(), so they check what was
 * stored rather than what is held in memory. TRestoreAnswers stands in for the user and records
 * each question and error the tool raises.
 */
#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "avengine/ovraAV2QuarantineTool.h"
#include "platform/PlatformRoot.h"
#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives the path's bytes in the file system's encoding, so POSIX calls see the same name the tool
// uses, including names that are not UTF-8.
QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

// Permission and special bits of the path itself: lstat does not follow a link. A failed lstat
// gives 0, so a missing file never matches an expected mode.
mode_t ModeOf(const QByteArray& path)
{
    struct stat info
    {
    };
    return ::lstat(path.constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Answers a restore the way a test wants and keeps what it was told.
class TRestoreAnswers final : public IAVQuarantineRestoreInterface
{
public:
    // Written into the answer only when the tool hands in 0, so a value the tool sets beforehand
    // is kept.
    qint32 Answer = 0;
    bool Overwrite = true;
    bool RemoveMissing = true;
    // Every message passed to ShowRestoreError, in order. Tests compare them with
    // RestoreReplaceMessage or RestoreCheckMessage.
    QStringList Errors;
    int Confirmations = 0;
    // Counts both overwrite questions. A refused root restore expects 0, because the tool must not
    // reveal whether a name exists.
    int OverwriteQuestions = 0;
    // Stays -1 until RestoreEnd runs, so a restore that never finishes shows up.
    int Excluded = -1;

    void RestoreBegin(TovraAV2QuarantineTool*) override {}
    void ConfirmRestore(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool, qint32& answer,
                        bool&) override
    {
        ++Confirmations;
        if (answer == 0)
            answer = Answer;
    }
    void ConfirmOverwrite(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&, bool& overwrite,
                          bool&) override
    {
        ++OverwriteQuestions;
        overwrite = Overwrite;
    }
    void ConfirmOverwriteSingle(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&,
                                bool& overwrite) override
    {
        ++OverwriteQuestions;
        overwrite = Overwrite;
    }
    void QuarantinedFileMissing(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool& remove) override
    {
        remove = RemoveMissing;
    }
    void RestoreFailed(TovraAV2QuarantineTool*, TovraAV2QuarantineItem*, bool&) override {}
    void RestoreEnd(TovraAV2QuarantineTool*, int excludedCount) override { Excluded = excludedCount; }
    // Returns 0 because there is no window to parent dialogs to.
    quintptr GetParentWindow() override { return 0; }
    void ShowRestoreError(TovraAV2QuarantineTool*, const QString& message) override { Errors << message; }
};

// Collects every file name the tool asks to exclude, so a test can count them.
class TExclusions final : public IAVQuarantineExclusions
{
public:
    QStringList Files;
    void AddExcludedFile(const QString& fileName) override { Files << fileName; }
};

class QuarantineToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test works on a database under the private root and never on the installed one;
        // UpdateDatabase must succeed before anything is quarantined.
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
        fFolder = QuarantineFolder();
        // An empty folder means QuarantineFolder refused the location, as
        // FolderOfAnotherOwnerIsRefused shows, and no test here could run.
        ASSERT_FALSE(fFolder.isEmpty());
        // The trailing slash lets names such as "tools/evil.sh" be appended directly.
        fHome = kg::platform::PrivateRoot() + QStringLiteral("/data/");
    }

    // A file with content under the test's data folder.
    QString Infected(const QString& name, const QByteArray& content = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR")
    {
        // The default content is 33 bytes, which is the Size that
        // QuarantinedFileIsMovedNeutralisedAndRecordedWithItsFacts expects.
        const QString path = fHome + name;
        kg::test::WriteFile(path, content);
        return path;
    }

    TovraAV2QuarantineItem* Quarantine(TovraAV2QuarantineTool& tool, const QString& path,
                                       int* error = nullptr)
    {
        // A null scanned-facts pointer leaves the tool nothing from an earlier scan to compare
        // against. The detection name and type are fixed for every test.
        return tool.QuarantineFile(path, nullptr, QStringLiteral("Eicar-Test-Signature"), avctOnDemand,
                                   mtIgnoreDetectionTypeVirus, fFolder, error);
    }

    // A fresh tool that sees what the database holds, every entry checked.
    std::unique_ptr<TovraAV2QuarantineTool> Reloaded(IAVQuarantineExclusions* exclusions = nullptr)
    {
        // A new tool loads the rows from the database. It does not share items with the tool that
        // quarantined them.
        auto tool = std::make_unique<TovraAV2QuarantineTool>(exclusions);
        tool->LoadQuarItems(nullptr);
        // Every row is checked so that RestoreCheckedItems and PurgeCheckedItems act on all of
        // them unless a test unchecks some.
        for (int i = 0; i < tool->QuarItems()->Count(); ++i)
            tool->QuarItems()->Item(i)->SetChecked(true);
        return tool;
    }

    QString fFolder;
    QString fHome;
};

TEST_F(QuarantineToolTest, QuarantinedFileIsMovedNeutralisedAndRecordedWithItsFacts)
{
    const QString path = Infected(QStringLiteral("tools/evil.sh"));
    // 04755 includes setuid, so the test can see the bit removed from the copy yet kept in the
    // recorded mode.
    ASSERT_EQ(::chmod(Native(path).constData(), 04755), 0);
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* item = Quarantine(tool, path);
    ASSERT_NE(item, nullptr);

    EXPECT_FALSE(QFileInfo::exists(path));
    // The copy's name is the file's base name plus ".INFECTED", placed directly in the quarantine
    // folder.
    EXPECT_EQ(item->QuarPath, fFolder + QStringLiteral("evil.sh.INFECTED"));
    // The copy is readable by its owner only and not executable, so the setuid file cannot run
    // from quarantine.
    EXPECT_EQ(ModeOf(Native(item->QuarPath)), mode_t(0400));
    EXPECT_EQ(ModeOf(Native(fFolder)), mode_t(0700));

    auto stored = Reloaded();
    ASSERT_EQ(stored->QuarItems()->Count(), 1);
    EXPECT_EQ(stored->QuarItems()->Item(0)->FileName(), path);
    EXPECT_EQ(stored->QuarItems()->Item(0)->QuarPath, item->QuarPath);
    TovraQuarantineFileInfo info;
    ASSERT_TRUE(TovraAV2QuarantineTool::LoadFileInfo(item->Hash(), info));
    // The recorded facts keep the original mode, setuid included; restore then decides what to
    // give back.
    EXPECT_EQ(info.Mode, 04755);
    // A SHA-256 digest in hex is 64 characters.
    EXPECT_EQ(info.Sha256.size(), 64);
    EXPECT_EQ(info.Size, 33);
}

TEST_F(QuarantineToolTest, UniqueNamesCountBeforeTheExtension)
{
    // With the base name and "(1)" already taken, the next free name is "(2)". The counter goes
    // before ".INFECTED", not after it.
    kg::test::WriteFile(fFolder + QStringLiteral("a.exe.INFECTED"), "1");
    kg::test::WriteFile(fFolder + QStringLiteral("a.exe(1).INFECTED"), "2");
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* item = Quarantine(tool, Infected(QStringLiteral("a.exe")));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->QuarPath, fFolder + QStringLiteral("a.exe(2).INFECTED"));

    kg::test::WriteFile(fHome + QStringLiteral("evil.INFECTED"), "1");
    EXPECT_EQ(UniqueFileName(Native(fHome + QStringLiteral("evil.INFECTED"))),
              Native(fHome + QStringLiteral("evil(1).INFECTED")));
    // A name that is free comes back unchanged.
    EXPECT_EQ(UniqueFileName(Native(fHome + QStringLiteral("free.INFECTED"))),
              Native(fHome + QStringLiteral("free.INFECTED")));
}

TEST_F(QuarantineToolTest, SwappedOrLinkedFileIsNeverActedOn)
{
    const QString path = Infected(QStringLiteral("swap.exe"));
    kg::platform::TFileFacts scanned;
    // These facts describe the file as it was scanned. The swaps below must make the tool refuse
    // the path because it no longer matches them.
    ASSERT_TRUE(kg::platform::FileFactsOf(Native(path), scanned));
    const QString precious = Infected(QStringLiteral("precious.txt"), "keep me");

    // A link put where the scanned file was. The scanned file is kept under another name, so its
    // inode number cannot be handed to the link or the other file below.
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".kept")));
    // The name now leads, through a link, to a file that must not be touched.
    ASSERT_EQ(::symlink(Native(precious).constData(), Native(path).constData()), 0);
    TovraAV2QuarantineTool tool;
    int error = 0;
    // With scanned facts, the tool refuses to follow the link and reports ELOOP.
    EXPECT_EQ(tool.QuarantineFile(path, &scanned, QStringLiteral("x"), avctOnDemand,
                                  mtIgnoreDetectionTypeVirus, fFolder, &error),
              nullptr);
    EXPECT_EQ(error, ELOOP);
    // Without facts, the link is refused too; the error code is not checked here.
    EXPECT_EQ(tool.QuarantineFile(path, nullptr, QStringLiteral("x"), avctOnDemand,
                                  mtIgnoreDetectionTypeVirus, fFolder, &error),
              nullptr);

    // Another file put where the scanned file was.
    ASSERT_TRUE(QFile::remove(path));
    kg::test::WriteFile(path, "another");
    // A plain file with a different inode at the same name fails the comparison with the scanned
    // facts and gives ESTALE.
    EXPECT_EQ(tool.QuarantineFile(path, &scanned, QStringLiteral("x"), avctOnDemand,
                                  mtIgnoreDetectionTypeVirus, fFolder, &error),
              nullptr);
    EXPECT_EQ(error, ESTALE);

    // Neither the link target nor the substitute was moved, and no row or copy was created.
    EXPECT_EQ(kg::test::ReadFile(precious), QByteArray("keep me"));
    EXPECT_EQ(kg::test::ReadFile(path), QByteArray("another"));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);
    EXPECT_TRUE(QDir(fFolder).entryList(QDir::Files).isEmpty());
}

TEST_F(QuarantineToolTest, NonUtf8NameSurvivesQuarantineAndRestore)
{
    // The bytes 0xE9 and 0xFF do not form valid UTF-8, so the name only survives if the tool keeps
    // the raw bytes.
    const QByteArray raw = Native(fHome) + "caf\xe9-\xff.exe";
    ASSERT_TRUE(QDir().mkpath(fHome));
    // O_EXCL guarantees a new file, and 0640 is the mode the restore must give back.
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bad", 3), 3);
    ::close(fd);

    TovraAV2QuarantineTool tool;
    // PathToText gives the text form of the raw name that the tool accepts; the raw bytes are then
    // checked for the file being gone.
    ASSERT_NE(Quarantine(tool, PathToText(raw)), nullptr);
    ASSERT_NE(::access(raw.constData(), F_OK), 0);

    auto stored = Reloaded();
    ASSERT_EQ(stored->QuarItems()->Count(), 1);
    TRestoreAnswers answers;
    stored->RestoreCheckedItems(&answers);
    EXPECT_TRUE(answers.Errors.isEmpty()) << answers.Errors.join(u'\n').toStdString();
    // Restore must recreate the exact original byte name, not a re-encoded one.
    EXPECT_EQ(::access(raw.constData(), F_OK), 0);
    EXPECT_EQ(ModeOf(raw), mode_t(0640));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);
}

TEST_F(QuarantineToolTest, RestoreIntoVanishedFolderGivesBackModeOwnerAndTimes)
{
    const QString path = Infected(QStringLiteral("gone/deeper/tool"));
    // 06750 sets both setuid and setgid, and restore must drop them.
    ASSERT_EQ(::chmod(Native(path).constData(), 06750), 0);
    ASSERT_EQ(::chown(Native(path).constData(), 1234, 2345), 0);
    // The access time and the modification time, in that order; the test later checks the
    // modification time.
    const timespec times[2] = {{1000000, 5}, {2000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Native(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    {
        // The block ends the tool before the folders are removed, so the restore works only from
        // what was stored.
        TovraAV2QuarantineTool tool;
        ASSERT_NE(Quarantine(tool, path), nullptr);
    }
    ASSERT_TRUE(QDir(fHome + QStringLiteral("gone")).removeRecursively());
    // The owner's own folder: the missing folders are made with the owner's rights.
    ASSERT_EQ(::chmod(Native(kg::platform::PrivateRoot()).constData(), 0755), 0);
    ASSERT_EQ(::chown(Native(fHome).constData(), 1234, 2345), 0);

    auto stored = Reloaded();
    // The target folders are gone, yet the check passes because it can create them.
    TovraRestoreCheck check = stored->CheckRestore(*stored->QuarItems()->Item(0));
    EXPECT_EQ(check, rcOK);
    EXPECT_FALSE(QFileInfo::exists(fHome + QStringLiteral("gone"))) << "the probe removes what it created";

    TRestoreAnswers answers;
    stored->RestoreCheckedItems(&answers);
    EXPECT_TRUE(answers.Errors.isEmpty());
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(Native(path).constData(), &info), 0);
    // 06750 without the setuid and setgid bits is 0750.
    EXPECT_EQ(info.st_mode & 07777, mode_t(0750)) << "setuid and setgid never come back";
    EXPECT_EQ(info.st_uid, uid_t(1234));
    EXPECT_EQ(info.st_gid, gid_t(2345));
    EXPECT_EQ(info.st_mtim.tv_sec, 2000000);
    // A folder the restore created belongs to the owner of the existing folder it was made in
    // (1234 here), not to the process.
    ASSERT_EQ(::lstat(Native(fHome + QStringLiteral("gone/deeper")).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, uid_t(1234));
    EXPECT_EQ(stored->QuarItems()->Count(), 0);
}

TEST_F(QuarantineToolTest, ReadOnlyTargetIsReplacedAndTheRestoredFileStaysReadOnly)
{
    const QString path = Infected(QStringLiteral("ro.txt"), "infected");
    {
        TovraAV2QuarantineTool tool;
        ASSERT_NE(Quarantine(tool, path), nullptr);
    }
    // A newer, read-only file now takes the former path.
    kg::test::WriteFile(path, "newer");
    ASSERT_EQ(::chmod(Native(path).constData(), 0444), 0);

    auto stored = Reloaded();
    TRestoreAnswers answers;
    stored->RestoreSelectedItem(stored->QuarItems()->Item(0), &answers);
    EXPECT_TRUE(answers.Errors.isEmpty());
    // The quarantined content replaces the newer file.
    EXPECT_EQ(kg::test::ReadFile(path), QByteArray("infected"));
    // No write bit comes back, so the restored file stays read-only like the one it replaced.
    EXPECT_EQ(ModeOf(Native(path)) & 0222, mode_t(0));
}

TEST_F(QuarantineToolTest, TargetInUseKeepsTheEntryWithTheReplaceMessage)
{
    const QString path = Infected(QStringLiteral("busy"));
    {
        TovraAV2QuarantineTool tool;
        ASSERT_NE(Quarantine(tool, path), nullptr);
    }
    // A running program's file cannot be opened for writing.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
    ASSERT_EQ(::chmod(Native(path).constData(), 0755), 0);
    QProcess running;
    // The copy of sleep runs from the former path for 30 s, so the file stays busy while the
    // restore runs.
    running.start(path, {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());

    auto stored = Reloaded();
    TRestoreAnswers answers;
    stored->RestoreSelectedItem(stored->QuarItems()->Item(0), &answers);
    // Stopped right after the restore, so the program does not outlive the test or hold the file
    // open for later checks.
    running.kill();
    running.waitForFinished();
    ASSERT_EQ(answers.Errors.size(), 1);
    // The error is the specific replace message for that path, and the entry stays in the
    // database.
    EXPECT_EQ(answers.Errors[0], RestoreReplaceMessage(path));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 1);
}

TEST_F(QuarantineToolTest, ChangedCopyIsRefusedAndKept)
{
    const QString path = Infected(QStringLiteral("tampered"));
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* item = Quarantine(tool, path);
    ASSERT_NE(item, nullptr);
    // The copy is 0400, so write access is added first in order to overwrite it.
    ASSERT_EQ(::chmod(Native(item->QuarPath).constData(), 0600), 0);
    kg::test::WriteFile(item->QuarPath, "something else");

    auto stored = Reloaded();
    TRestoreAnswers answers;
    // The changed content fails the check against the recorded facts, so restore refuses with
    // rcUnexpected.
    stored->RestoreCheckedItems(&answers);
    ASSERT_EQ(answers.Errors.size(), 1);
    EXPECT_EQ(answers.Errors[0], RestoreCheckMessage(rcUnexpected, path));
    // Nothing is written to the former path, and the row is kept.
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 1);
}

TEST_F(QuarantineToolTest, AnswerTenExcludesEveryLaterRestoredFile)
{
    TovraAV2QuarantineTool tool;
    for (const char* name : {"one", "two", "three"})
        ASSERT_NE(Quarantine(tool, Infected(QString::fromLatin1(name))), nullptr);

    TExclusions exclusions;
    auto stored = Reloaded(&exclusions);
    TRestoreAnswers answers;
    // Answer 10 is given to each of the three confirmations, and each restored file goes to the
    // exclusions.
    answers.Answer = 10;
    stored->RestoreCheckedItems(&answers);
    EXPECT_EQ(answers.Confirmations, 3);
    // RestoreEnd reports all three files as excluded, and all three rows are gone.
    EXPECT_EQ(answers.Excluded, 3);
    EXPECT_EQ(exclusions.Files.size(), 3);
    EXPECT_EQ(stored->QuarItems()->Count(), 0);
}

TEST_F(QuarantineToolTest, MissingCopyAndPurge)
{
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* gone = Quarantine(tool, Infected(QStringLiteral("gone.exe")));
    TovraAV2QuarantineItem* kept = Quarantine(tool, Infected(QStringLiteral("kept.exe")));
    ASSERT_TRUE(gone && kept);
    const QString keptCopy = kept->QuarPath;
    // Removing the copy of "gone" leaves its row pointing at nothing.
    ASSERT_TRUE(QFile::remove(gone->QuarPath));

    // Without anyone to ask, a missing copy's entry stays.
    auto stored = Reloaded();
    // Unchecking item 1, presumably "kept", leaves only the missing copy to restore.
    stored->QuarItems()->Item(1)->SetChecked(false);
    // With no interface to ask QuarantinedFileMissing, the row of the missing copy stays, so both
    // rows survive.
    stored->RestoreCheckedItems(nullptr);
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 2);

    stored = Reloaded();
    // Purging every row removes the row whose copy is missing as well as the copy that still
    // exists.
    EXPECT_TRUE(stored->PurgeCheckedItems(nullptr));
    EXPECT_EQ(stored->QuarItems()->Count(), 0);
    EXPECT_FALSE(QFileInfo::exists(keptCopy));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);
    TovraQuarantineFileInfo info;
    // Purging also drops the file facts stored under the item's hash.
    EXPECT_FALSE(TovraAV2QuarantineTool::LoadFileInfo(kept->Hash(), info));
}

// Spoil damages the item or the disk after quarantining; Expected is the code CheckRestore must
// then give.
struct TCheckCase
{
    const char* Name;
    TovraRestoreCheck Expected;
    std::function<void(TovraAV2QuarantineItem&)> Spoil;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const TCheckCase& value, std::ostream* out)
{
    *out << value.Name;
}

class RestoreCheckTest : public QuarantineToolTest, public ::testing::WithParamInterface<TCheckCase>
{
};

TEST_P(RestoreCheckTest, GivesTheFirstFailingCode)
{
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* item = Quarantine(tool, Infected(QStringLiteral("check/file.bin")));
    ASSERT_NE(item, nullptr);
    GetParam().Spoil(*item);
    EXPECT_EQ(tool.CheckRestore(*item), GetParam().Expected);
    // Every failure message starts with the quoted file name followed by "can not"; rcOK has no
    // message to check.
    EXPECT_TRUE(
        RestoreCheckMessage(GetParam().Expected, QStringLiteral("x")).startsWith(u"\"x\" can not"_qs) ||
        GetParam().Expected == rcOK);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RestoreCheckTest,
    ::testing::Values(TCheckCase{"Fine", rcOK, [](TovraAV2QuarantineItem&) {}},
                      TCheckCase{"CopyGone", rcQuarantinedFileMissing,
                                 [](TovraAV2QuarantineItem& item) { QFile::remove(item.QuarPath); }},
                      TCheckCase{"RelativeFormerPath", rcTargetDriveInvalid,
                                 [](TovraAV2QuarantineItem& item) {
                                     // A former path that is not absolute is refused as
                                     // rcTargetDriveInvalid.
                                     item.SetFileName(QStringLiteral("relative/file.bin"));
                                 }},
                      TCheckCase{"LongComponent", rcInvalidFileName,
                                 [](TovraAV2QuarantineItem& item) {
                                     // A 256-character component is longer than Linux's 255-byte
                                     // name limit, so the check gives rcInvalidFileName.
                                     item.SetFileName(kg::platform::PrivateRoot() + u'/' +
                                                      QString(256, u'n'));
                                 }},
                      TCheckCase{"NoRights", rcNoRights,
                                 [](TovraAV2QuarantineItem& item) {
                                     // A plain file where a folder would have to be created.
                                     kg::test::WriteFile(item.FileName(), "x");
                                     // The former path now goes through a plain file, where no
                                     // folder can be created, so the check gives rcNoRights.
                                     item.SetFileName(item.FileName() + QStringLiteral("/under/a/file"));
                                 }}),
    [](const ::testing::TestParamInfo<TCheckCase>& info) { return std::string(info.param.Name); });

TEST_F(QuarantineToolTest, FolderOfAnotherOwnerIsRefused)
{
    // The folder now belongs to another uid, so QuarantineFolder returns empty, and the error
    // names the folder.
    ASSERT_EQ(::chown(Native(fFolder).constData(), 1234, 1234), 0);
    QString error;
    EXPECT_TRUE(QuarantineFolder(&error).isEmpty());
    EXPECT_TRUE(error.contains(fFolder));
}

// A quarantining process killed just before or just after one of its moves, or at any moment of
// its run (inside the database engine too): every file is in place, or in quarantine with its row,
// and every quarantined copy has its row.
void KillWhileQuarantining(int trials)
{
    // The worker gets the same database file, so the rows it writes are the ones loaded below.
    const QString db = TKGDBManager::GetDatabaseNameVar();
    const QString folder = QuarantineFolder();
    const QString data = kg::platform::PrivateRoot() + QStringLiteral("/kill/");
    QStringList files;
    for (int trial = 0; trial < trials; ++trial) {
        QStringList batch;
        for (int i = 0; i < 4; ++i) {
            // Each trial uses its own subfolder t<trial> with four files, so trials never share a
            // former path.
            const QString path = data + QStringLiteral("t%1/f%2.exe").arg(trial).arg(i);
            kg::test::WriteFile(path, QByteArray("infected ") + QByteArray::number(i));
            batch << path;
        }
        files << batch;
        QProcess worker;
        worker.start(QStringLiteral(KG_TEST_BIN_DIR "/kg_quarantine_worker"), QStringList{db} + batch);
        ASSERT_TRUE(worker.waitForStarted());
        // Even trials stop the worker at a chosen point in its progress; odd trials stop it at a
        // random time.
        if (trial % 2 == 0) {
            // Which move, and how far into its pauses (200 ms before and after the move).
            const int move = QRandomGenerator::global()->bounded(4);
            // Counts "recorded" lines until one more than move has been seen. For example, move 2
            // waits for the third line, so the kill falls around the third move.
            for (int seen = 0; seen <= move;) {
                ASSERT_TRUE(worker.waitForReadyRead(60000));
                while (worker.canReadLine())
                    seen += worker.readLine().startsWith("recorded") ? 1 : 0;
            }
            ::usleep(useconds_t(QRandomGenerator::global()->bounded(0, 300000)));
        } else {
            // Anywhere over the time a whole run takes (its four moves pause 1.6 s).
            worker.waitForFinished(QRandomGenerator::global()->bounded(0, 2500));
        }
        // A worker that already ended has no process id any more (0 would mean this process group).
        if (worker.state() != QProcess::NotRunning && worker.processId() > 0)
            ::kill(pid_t(worker.processId()), SIGKILL);
        // The killed worker is reaped before the next trial starts.
        ASSERT_TRUE(worker.state() == QProcess::NotRunning || worker.waitForFinished(60000));
    }

    // The first operation after a killed holder finds the lock abandoned; the next one gets it.
    int loaded = -1;
    // Up to three tries, because the first one after a kill may only find the lock abandoned.
    for (int attempt = 0; attempt < 3 && loaded < 0; ++attempt) {
        TovraAV2QuarantineItems probe;
        loaded = TKGDBManager::LoadCollection(&probe, true);
    }
    ASSERT_GE(loaded, 0) << "the database opens after the kills";
    // Loading drops the entries of processes killed between recording and moving.
    auto stored = std::make_unique<TovraAV2QuarantineTool>();
    stored->LoadQuarItems(nullptr);
    // Maps each former path to its copy paths; a QMultiHash keeps every row for a path.
    QMultiHash<QString, QString> copies;
    QSet<QString> rowsForCopies;
    for (int i = 0; i < stored->QuarItems()->Count(); ++i) {
        copies.insert(stored->QuarItems()->Item(i)->FileName(), stored->QuarItems()->Item(i)->QuarPath);
        rowsForCopies.insert(stored->QuarItems()->Item(i)->QuarPath);
    }
    int quarantinedFiles = 0;
    for (const QString& file : files) {
        bool quarantined = false;
        // A file counts as quarantined only if one of its rows points to a copy that exists.
        for (const QString& copy : copies.values(file))
            quarantined = quarantined || QFileInfo::exists(copy);
        quarantinedFiles += quarantined ? 1 : 0;
        // Each file must be in exactly one place: in place or in quarantine, never both and never
        // neither.
        EXPECT_TRUE(QFileInfo::exists(file) != quarantined)
            << file.toStdString() << " lost or in both places";
    }
    // At least one file was quarantined, so the kills did not all land before the first move.
    EXPECT_GT(quarantinedFiles, 0);
    // An empty placeholder may stand alone (a process stopped before its rows were written); a
    // copy with content always has its row.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        EXPECT_TRUE(rowsForCopies.contains(folder + name) || QFileInfo(folder + name).size() == 0)
            << name.toStdString() << " has no row";
}

TEST_F(QuarantineToolTest, AFewKillsWhileQuarantiningLoseNothing)
{
    KillWhileQuarantining(3);
}

TEST_F(QuarantineToolTest, FiftyKillsWhileQuarantiningLoseNothing)
{
    KillWhileQuarantining(50);
}

// A free uid and gid, named by no account, from 61000 up.
std::pair<uid_t, gid_t> UnusedIds()
{
    // The search starts at 61000 and climbs until getpwuid finds no account for the uid.
    uid_t uid = 61000;
    while (::getpwuid(uid))
        ++uid;
    gid_t gid = 61000;
    // The same climb for the gid, done separately from the uid, so the two can differ.
    while (::getgrgid(gid))
        ++gid;
    return {uid, gid};
}

// An ordinary user's scan quarantines into the user's own folder (0700 under the user's data
// folder), never into the machine's.
TEST(QuarantineFolderTest, OrdinaryUserQuarantinesIntoItsOwnFolder)
{
    // The switch to another user below needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test switches to an ordinary user";
    const auto [uid, gid] = UnusedIds();
    const QString root = kg::platform::PrivateRoot();
    ASSERT_EQ(::chmod(Native(root).constData(), 0755), 0);
    // The user's home under the private root becomes the user's, with Downloads and the sample
    // inside it.
    const QString home = kg::platform::HomeFolder(uid);
    ASSERT_TRUE(kg::platform::EnsureFolder(home, 0755));
    ASSERT_EQ(::chown(Native(home).constData(), uid, gid), 0);
    const QString sample = home + QStringLiteral("/Downloads/evil.exe");
    kg::test::WriteFile(sample, "infected");
    ASSERT_EQ(::chown(Native(home + QStringLiteral("/Downloads")).constData(), uid, gid), 0);
    ASSERT_EQ(::chown(Native(sample).constData(), uid, gid), 0);
    const QString db = home + QStringLiteral("/kgdb.fdb");

    // The machine's side (named-object folders, machine hive) is set up by root, as on an
    // installed system: one root run with a database of its own.
    const QByteArray worker = KG_TEST_BIN_DIR "/kg_quarantine_worker";
    QProcess rootRun;
    // A run with no files, as root, sets up the machine's side before the ordinary user's run.
    rootRun.start(QString::fromLocal8Bit(worker), {root + QStringLiteral("/db/kgdb.fdb")});
    ASSERT_TRUE(rootRun.waitForFinished(60000));
    ASSERT_EQ(rootRun.exitCode(), 0);
    const QByteArray dbArg = Native(db), sampleArg = Native(sample);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Supplementary groups are dropped and the gid is set before the uid, because after the
        // uid changes the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(100);
        ::execl(worker.constData(), worker.constData(), dbArg.constData(), sampleArg.constData(),
                static_cast<char*>(nullptr));
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_FALSE(QFileInfo::exists(sample));
    // The user's own quarantine folder lies under the home's .local/share.
    const QString folder = home + QStringLiteral("/.local/share/ovra/Keel Guard/Quarantined");
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(Native(folder).constData(), &info), 0) << folder.toStdString();
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, uid);
    const QStringList copies = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    const QString copy = folder + u'/' + copies[0];
    ASSERT_EQ(::lstat(Native(copy).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    // The copy belongs to the user, is 0400, and holds the original content.
    EXPECT_EQ(info.st_mode & 07777, 0400u);
    EXPECT_EQ(kg::test::ReadFile(copy), QByteArray("infected"));
    // Nothing went to the machine's folder.
    const QString machine = root + QStringLiteral("/var/lib/ovra/Keel Guard/Quarantined");
    // The machine's quarantine folder gets no file from the user's scan.
    EXPECT_TRUE(QDir(machine).entryList(QDir::Files).isEmpty());
}

// The quarantine folder and the infected file on different file systems: the file is copied,
// flushed and only then removed, and the recorded digest is the copy's. A source that cannot be
// removed fails the move with nothing left behind in quarantine.
TEST(QuarantineAcrossFileSystemsTest, CopiesRecordsTheDigestAndRemovesTheSource)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a second file system is a tmpfs in a private mount namespace";
    // Before any thread starts (the database engine's): a private namespace needs a lone thread.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Marking / as recursively private keeps the tmpfs mount below out of the host's mount tree.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const QString root = kg::platform::PrivateRoot();
    const QString other = root + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(other));
    // A 4 MB tmpfs gives the source file a device of its own.
    ASSERT_EQ(::mount("kgtest", Native(other).constData(), "tmpfs", 0, "size=4m,mode=0755"), 0);
    // Gone before the private root is removed, also when a check fails.
    struct TUnmount
    {
        QByteArray Path;
        // A lazy detach in the destructor runs on every exit, including a failed ASSERT that
        // returns early.
        ~TUnmount() { ::umount2(Path.constData(), MNT_DETACH); }
    } unmount{Native(other)};

    TKGDBManager::SetDatabaseNameVar(root + QStringLiteral("/db/kgdb.fdb"));
    ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    const QString folder = QuarantineFolder();
    ASSERT_FALSE(folder.isEmpty());
    struct stat a
    {
    }, b{};
    ASSERT_EQ(::stat(Native(folder).constData(), &a), 0);
    ASSERT_EQ(::stat(Native(other).constData(), &b), 0);
    // The different devices mean a rename cannot move the file, so the tool must copy it.
    ASSERT_NE(a.st_dev, b.st_dev);

    const QString path = other + QStringLiteral("/tools/evil.sh");
    const QByteArray content = QByteArray(200000, 'v') + "infected";
    kg::test::WriteFile(path, content);
    ASSERT_EQ(::chmod(Native(path).constData(), 04755), 0);
    TovraAV2QuarantineTool tool;
    TovraAV2QuarantineItem* item = tool.QuarantineFile(path, nullptr, QStringLiteral("Eicar-Test-Signature"),
                                                       avctOnDemand, mtIgnoreDetectionTypeVirus, folder);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(kg::test::ReadFile(item->QuarPath), content);
    EXPECT_EQ(ModeOf(Native(item->QuarPath)), mode_t(0400));
    // Temporary .kg-* files used during the copy must be gone once the move completes.
    EXPECT_TRUE(QDir(folder).entryList({QStringLiteral(".kg-*")}, QDir::Files | QDir::Hidden).isEmpty())
        << "no partial copy is left";
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    TovraQuarantineFileInfo info;
    ASSERT_TRUE(TovraAV2QuarantineTool::LoadFileInfo(item->Hash(), info));
    // The recorded digest is compared in lower case with the digest of the content written.
    EXPECT_EQ(info.Sha256.toLower(), digest) << "the digest of the copy is recorded";
    EXPECT_EQ(info.Mode & 07777, 04755);

    // The way back crosses the file systems too, and gives back the content and mode (no setuid).
    TovraAV2QuarantineTool reloaded;
    reloaded.LoadQuarItems(nullptr);
    ASSERT_EQ(reloaded.QuarItems()->Count(), 1);
    TRestoreAnswers answers;
    reloaded.RestoreSelectedItem(reloaded.QuarItems()->Item(0), &answers);
    EXPECT_EQ(kg::test::ReadFile(path), content);
    // The way back gives 0755: the setuid bit of 04755 is not restored.
    EXPECT_EQ(ModeOf(Native(path)), mode_t(0755));

    // A read-only source: the copy cannot take the file's place, so the move fails and the file stays.
    ASSERT_EQ(::mount(nullptr, Native(other).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    int error = 0;
    EXPECT_EQ(tool.QuarantineFile(path, nullptr, QStringLiteral("Eicar-Test-Signature"), avctOnDemand,
                                  mtIgnoreDetectionTypeVirus, folder, &error),
              nullptr);
    EXPECT_EQ(kg::test::ReadFile(path), content);
    // The failed move leaves no copy or temporary file in the folder, and no row.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(folder).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
    TovraAV2QuarantineTool last;
    last.LoadQuarItems(nullptr);
    EXPECT_EQ(last.QuarItems()->Count(), 0);
}

// Two names of one infected file: one copy, both names recorded, and both come back as one file.
TEST_F(QuarantineToolTest, NamesOfOneFileShareOneCopyAndComeBackTogether)
{
    const QString first = Infected(QStringLiteral("links/a.exe"));
    const QString second = fHome + QStringLiteral("links/sub/b.exe");
    ASSERT_TRUE(QDir().mkpath(fHome + QStringLiteral("links/sub")));
    // A hard link gives the same inode a second name in another folder.
    ASSERT_EQ(::link(Native(first).constData(), Native(second).constData()), 0);
    {
        TovraAV2QuarantineTool tool;
        TovraAV2QuarantineItem* a = Quarantine(tool, first);
        TovraAV2QuarantineItem* b = Quarantine(tool, second);
        ASSERT_TRUE(a && b);
        // The second name reuses the copy of the first, because both names lead to one file.
        EXPECT_EQ(a->QuarPath, b->QuarPath);
    }
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_EQ(QDir(fFolder).entryList(QDir::Files).size(), 1);

    auto stored = Reloaded();
    ASSERT_EQ(stored->QuarItems()->Count(), 2);
    for (int i = 0; i < 2; ++i)
        stored->QuarItems()->Item(i)->SetChecked(i == 1);
    TRestoreAnswers answers;
    stored->RestoreCheckedItems(&answers);
    EXPECT_TRUE(answers.Errors.isEmpty()) << answers.Errors.join(u'\n').toStdString();
    struct stat a
    {
    }, b{};
    ASSERT_EQ(::lstat(Native(first).constData(), &a), 0);
    ASSERT_EQ(::lstat(Native(second).constData(), &b), 0);
    // The same inode shows the names were relinked, not restored as two separate copies.
    EXPECT_EQ(a.st_ino, b.st_ino) << "the names are one file again";
    EXPECT_EQ(kg::test::ReadFile(second), kg::test::ReadFile(first));
    EXPECT_TRUE(QDir(fFolder).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);

    // Purging one name purges the file, and so every name of it.
    ASSERT_EQ(::unlink(Native(second).constData()), 0);
    {
        TovraAV2QuarantineTool tool;
        // The names are relinked inside the block, so both rows come from one tool.
        ASSERT_EQ(::link(Native(first).constData(), Native(second).constData()), 0);
        ASSERT_TRUE(Quarantine(tool, first) && Quarantine(tool, second));
    }
    stored = Reloaded();
    // Purging one row removes the shared copy and both rows.
    ASSERT_TRUE(stored->PurgeSelectedItem(stored->QuarItems()->Item(0)));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);
    EXPECT_TRUE(QDir(fFolder).entryList(QDir::Files).isEmpty());
}

// Empty placeholders of killed runs go on the next load; one with a row (an unfinished entry the
// load judges itself) and one a live process holds stay.
TEST_F(QuarantineToolTest, AbandonedPlaceholdersAreRemovedOnLoad)
{
    const QString abandoned = fFolder + QStringLiteral("gone.exe.INFECTED");
    const QString held = fFolder + QStringLiteral("busy.exe.INFECTED");
    const QString other = fFolder + QStringLiteral("notes.txt");
    for (const QString& path : {abandoned, held, other})
        kg::test::WriteFile(path, QByteArray());
    // A shared descriptor holding LOCK_EX marks the placeholder as held by a live process.
    const int holder = ::open(Native(held).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    TovraAV2QuarantineTool tool;
    // A real entry, to show that the clean-up on load leaves copies that have rows alone.
    TovraAV2QuarantineItem* kept = Quarantine(tool, Infected(QStringLiteral("kept.exe")));
    ASSERT_NE(kept, nullptr);

    // Loading the list performs the clean-up; the tool itself is not kept.
    Reloaded();
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_TRUE(QFileInfo::exists(held));
    EXPECT_TRUE(QFileInfo::exists(other)) << "only placeholders are ever removed";
    EXPECT_TRUE(QFileInfo::exists(kept->QuarPath));
    ::close(holder);
    // With the lock released, the next load removes the second placeholder.
    Reloaded();
    EXPECT_FALSE(QFileInfo::exists(held));
}

// Rows that name a copy anywhere but as a plain name in the quarantine folder are never acted on,
// by purge, restore or the clean-up of unfinished entries when the list is loaded.
TEST_F(QuarantineToolTest, ForgedCopyPathsAreNeverActedOn)
{
    const QString precious = kg::platform::PrivateRoot() + QStringLiteral("/etc/precious");
    kg::test::WriteFile(precious, QByteArray());
    ASSERT_TRUE(QDir().mkpath(fFolder + QStringLiteral("sub")));
    kg::test::WriteFile(fFolder + QStringLiteral("sub/x.INFECTED"), "x");
    // The ".." parts climb out of the quarantine folder to the same file named by precious.
    const QString dotted = fFolder + QStringLiteral("../../../../etc/precious");
    // Four forged copy paths: an absolute path outside the folder, a dotted path out of it, a file
    // in a subfolder, and the folder itself.
    const QStringList forged = {precious, dotted, fFolder + QStringLiteral("sub/x.INFECTED"), fFolder};
    // The names the rows give as former paths exist with the empty digest, as a forged unfinished
    // entry would claim.
    TovraAV2QuarantineItems rows;
    for (const QString& copy : forged) {
        TovraAV2QuarantineItem* row = rows.Add();
        // Every row claims precious as its former path.
        row->SetFileName(precious);
        row->QuarPath = copy;
        row->InfectionName = copy;
        row->ItemDate = 1.0;
    }
    // SaveCollection returns how many rows it saved, and all four must be written.
    ASSERT_EQ(TKGDBManager::SaveCollection(&rows, QString(), false), forged.size());

    auto stored = Reloaded();
    ASSERT_EQ(stored->QuarItems()->Count(), forged.size()) << "the list keeps what it does not act on";
    // RefusalFor gives a reason for every forged row.
    for (int i = 0; i < stored->QuarItems()->Count(); ++i)
        EXPECT_FALSE(stored->RefusalFor(*stored->QuarItems()->Item(i)).isEmpty());
    TRestoreAnswers answers;
    stored->RestoreCheckedItems(&answers);
    stored->PurgeCheckedItems(nullptr);
    // Neither restore nor purge touched precious or the file in the subfolder, and all four rows
    // remain.
    EXPECT_TRUE(QFileInfo::exists(precious));
    EXPECT_TRUE(QFileInfo::exists(fFolder + QStringLiteral("sub/x.INFECTED")));
    EXPECT_EQ(Reloaded()->QuarItems()->Count(), forged.size());
}

struct TTargetCase
{
    const char* Name;
    // Spoils the way to the restored file (former is its path); returns whether the restore may
    // go on.
    std::function<bool(const QString& home, const QString& former)> Spoil;
};

void PrintTo(const TTargetCase& value, std::ostream* out)
{
    *out << value.Name;
}

class RestoreTargetTest : public QuarantineToolTest, public ::testing::WithParamInterface<TTargetCase>
{
};

// root restores a user's file: through no link, into no folder of another user or one others may
// change, and with the user's rights only. Nothing outside the user's tree is ever written.
TEST_P(RestoreTargetTest, RootRestoresWithTheOwnersRightsOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the file belongs to another user";
    // The restored file belongs to another uid than root, so restore must act with that user's
    // rights.
    const uid_t user = kg::test::cOtherUid;
    ASSERT_EQ(::chmod(Native(kg::platform::PrivateRoot()).constData(), 0755), 0);
    const QString home = fHome + QStringLiteral("home/");
    const QString former = home + QStringLiteral("t1/sys/evil.sh");
    Infected(QStringLiteral("home/t1/sys/evil.sh"), "infected");
    // The whole path from home to the file is given to the user, as in a real home.
    for (const QString& path : {home, home + QStringLiteral("t1"), home + QStringLiteral("t1/sys"), former})
        ASSERT_EQ(::chown(Native(path).constData(), user, user), 0);
    // A root-owned 0600 file that the restore would overwrite if it followed a link there.
    const QString rootFolder = kg::platform::PrivateRoot() + QStringLiteral("/etc/sys/");
    kg::test::WriteFile(rootFolder + QStringLiteral("evil.sh"), "root's own");
    ASSERT_EQ(::chmod(Native(rootFolder + QStringLiteral("evil.sh")).constData(), 0600), 0);
    {
        TovraAV2QuarantineTool tool;
        ASSERT_NE(Quarantine(tool, former), nullptr);
    }
    // The case spoils the path after quarantining; its return value says whether the restore
    // should succeed.
    const bool allowed = GetParam().Spoil(home, former);

    auto stored = Reloaded();
    TRestoreAnswers answers;
    stored->RestoreSelectedItem(stored->QuarItems()->Item(0), &answers);
    // In every case, root's file keeps its content and mode, and no other file appears beside it.
    EXPECT_EQ(kg::test::ReadFile(rootFolder + QStringLiteral("evil.sh")), QByteArray("root's own"));
    EXPECT_EQ(QDir(rootFolder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    EXPECT_EQ(ModeOf(Native(rootFolder + QStringLiteral("evil.sh"))), mode_t(0600));
    if (allowed) {
        EXPECT_TRUE(answers.Errors.isEmpty()) << answers.Errors.join(u'\n').toStdString();
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(Native(former).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, user);
        EXPECT_EQ(kg::test::ReadFile(former), QByteArray("infected"));
        EXPECT_EQ(Reloaded()->QuarItems()->Count(), 0);
    } else {
        EXPECT_EQ(Reloaded()->QuarItems()->Count(), 1) << "the entry stays";
        // Whether a name exists where the owner cannot look is never answered for them.
        EXPECT_EQ(answers.OverwriteQuestions, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RestoreTargetTest,
    ::testing::Values(
        TTargetCase{"OwnFolders", [](const QString&, const QString&) { return true; }},
        TTargetCase{"MissingFoldersAreMadeAsTheOwner",
                    [](const QString& home, const QString&) {
                        // Removing t1 forces the restore to recreate t1 and sys as the owner.
                        QDir(home + QStringLiteral("t1")).removeRecursively();
                        return true;
                    }},
        TTargetCase{
            "FolderSwappedForALink",
            [](const QString& home, const QString&) {
                QDir(home + QStringLiteral("t1/sys")).removeRecursively();
                // The symlink takes the place of t1/sys. The call returns false when the symlink
                // succeeds, so the restore is expected to be refused.
                return ::symlink(Native(kg::platform::PrivateRoot() + QStringLiteral("/etc/sys")).constData(),
                                 Native(home + QStringLiteral("t1/sys")).constData()) != 0;
            }},
        TTargetCase{"FolderOfAnotherUser",
                    [](const QString& home, const QString&) {
                        // t1 is given to a second user; success returns false, so the restore must
                        // be refused.
                        return ::chown(Native(home + QStringLiteral("t1")).constData(),
                                       kg::test::cSecondOtherUid, kg::test::cSecondOtherUid) != 0;
                    }},
        TTargetCase{"FolderOthersMayChange",
                    [](const QString& home, const QString&) {
                        // 0777 lets others change t1; success returns false, so the restore must
                        // be refused.
                        return ::chmod(Native(home + QStringLiteral("t1")).constData(), 0777) != 0;
                    }},
        TTargetCase{"RootFolderTheOwnerCannotWrite",
                    [](const QString& home, const QString&) {
                        // sys becomes root's, so the owner cannot write there, and the restore
                        // must be refused.
                        return ::chown(Native(home + QStringLiteral("t1/sys")).constData(), 0, 0) != 0;
                    }}),
    [](const ::testing::TestParamInfo<TTargetCase>& info) { return std::string(info.param.Name); });

// Only root or an entry's owner may restore or purge it: an ordinary user is refused another
// user's entry, even one in the user's own quarantine folder.
TEST(QuarantineOwnerTest, OnlyRootOrTheOwnerMayActOnAnEntry)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the test switches to an ordinary user";
    const uid_t user = kg::test::cOtherUid;
    const uid_t other = kg::test::cSecondOtherUid;
    const QString root = kg::platform::PrivateRoot();
    ASSERT_EQ(::chmod(Native(root).constData(), 0755), 0);
    const QString home = kg::platform::HomeFolder(user);
    const QString folder = home + QStringLiteral("/.local/share/ovra/Keel Guard/Quarantined/");
    kg::test::WriteFile(folder + QStringLiteral("mine.INFECTED"), "x");
    kg::test::WriteFile(folder + QStringLiteral("theirs.INFECTED"), "x");
    // Walks up from the folder through each parent to just below home, giving every level to the
    // user.
    for (QString path = folder; path.size() > home.size(); path = QFileInfo(path).path())
        ASSERT_EQ(::chown(Native(path).constData(), user, user), 0);
    ASSERT_EQ(::chown(Native(home).constData(), user, user), 0);
    ASSERT_EQ(::chmod(Native(folder).constData(), 0700), 0);
    ASSERT_EQ(::chown(Native(folder + QStringLiteral("mine.INFECTED")).constData(), user, user), 0);
    ASSERT_EQ(::chown(Native(folder + QStringLiteral("theirs.INFECTED")).constData(), other, other), 0);
    // No database: the copy's owner stands for the recorded one.
    TKGDBManager::SetDatabaseNameVar(root + QStringLiteral("/none/kgdb.fdb"));

    // RunAs runs the lambda as the user; each return value from 1 to 4 names the check that
    // failed.
    const int code = kg::test::RunAs(user, user, {}, [&] {
        // The user's quarantine folder must resolve to the folder prepared above.
        if (QuarantineFolder() != folder)
            return 1;
        TovraAV2QuarantineTool tool;
        TovraAV2QuarantineItem* mine = tool.QuarItems()->Add();
        mine->SetFileName(home + QStringLiteral("/mine"));
        mine->QuarPath = folder + QStringLiteral("mine.INFECTED");
        TovraAV2QuarantineItem* theirs = tool.QuarItems()->Add();
        theirs->SetFileName(home + QStringLiteral("/theirs"));
        theirs->QuarPath = folder + QStringLiteral("theirs.INFECTED");
        if (!tool.RefusalFor(*mine).isEmpty())
            return 2;
        // An entry whose copy belongs to another user must be refused.
        if (tool.RefusalFor(*theirs).isEmpty())
            return 3;
        // Purging the other user's entry must fail, and its copy must stay.
        if (tool.PurgeSelectedItem(theirs))
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("theirs.INFECTED")));
}

} // namespace
