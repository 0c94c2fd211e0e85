/*
 * Checks the two file helpers from SafeFiles.h, each test working in a fresh temporary folder.
 * ReadSmallFile should return data only for a regular file within the byte limit. For anything
 * else it should report an outcome and an error text that names the reason. WriteFileSafely should
 * return an empty string on success and apply the given mode, and the given group when run as
 * root. It should refuse links, FIFOs and folders without changing what they point to and without
 * leaving a temporary file behind. The fixture's Make writes a file and returns its full path.
 */
#include "platform/SafeFiles.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kg::platform;

namespace {

class SafeFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT here stops the test before any body runs if the folder could not be made; fBase
        // ends in a slash so names can be appended directly.
        ASSERT_TRUE(fFolder.isValid());
        fBase = fFolder.path() + QStringLiteral("/");
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The QFile closes, and so flushes, when it leaves scope, so the content is on disk before the
    // caller uses the path.
    QString Make(const char* name, const QByteArray& content)
    {
        QFile file(fBase + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }
    // QTemporaryDir removes the folder and everything made in it when the fixture is destroyed.
    QTemporaryDir fFolder;
    QString fBase;
};

} // namespace

TEST_F(SafeFiles, ReadsOnlyRegularFilesWithinTheLimit)
{
    // "twelve bytes" is exactly 12 bytes, so reading it with a limit of 12 shows that a size equal
    // to the limit is still accepted.
    const QString small = Make("small", "twelve bytes");
    const QString big = Make("big", QByteArray(100, 'x'));
    const QString fifo = fBase + QStringLiteral("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = fBase + QStringLiteral("link");
    // The link points at the readable small file, so its refusal comes from being a link, not from
    // its target.
    ASSERT_EQ(::symlink(QFile::encodeName(small).constData(), QFile::encodeName(link).constData()), 0);

    TReadResult read = ReadSmallFile(small, 12);
    EXPECT_EQ(read.outcome, TReadOutcome::roRead);
    EXPECT_EQ(read.data, QByteArray("twelve bytes"));

    // Each row gives a path, the expected outcome and a phrase the error text must contain; only
    // the missing path expects roMissing, and fBase itself is the folder.
    const struct
    {
        QString path;
        TReadOutcome outcome;
        const char* says;
    } refused[] = {
        {big, TReadOutcome::roRefused, "too large"},
        {fifo, TReadOutcome::roRefused, "a FIFO"},
        {link, TReadOutcome::roRefused, "symbolic link"},
        {QStringLiteral("/dev/zero"), TReadOutcome::roRefused, "a character device"},
        {fBase, TReadOutcome::roRefused, "a folder"},
        {fBase + QStringLiteral("missing"), TReadOutcome::roMissing, "does not exist"},
    };
    for (const auto& row : refused) {
        read = ReadSmallFile(row.path, 64);
        EXPECT_EQ(read.outcome, row.outcome) << row.path.toStdString();
        EXPECT_TRUE(read.error.contains(QLatin1String(row.says))) << read.error.toStdString();
        // A refusal carries no partial data.
        EXPECT_TRUE(read.data.isEmpty());
    }
}

TEST_F(SafeFiles, WritesByRenameAndNeverThroughWhatIsNotARegularFile)
{
    const QString target = Make("doc", "old");
    // Replaces existing content; an empty string means success.
    ASSERT_EQ(WriteFileSafely(target, "new content", 0640), QString());
    EXPECT_EQ(ReadSmallFile(target, 100).data, QByteArray("new content"));
    struct stat facts
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &facts), 0);
    // Masking with 07777 drops the file-type bits, leaving the permission and special bits to
    // compare with the requested 0640.
    EXPECT_EQ(facts.st_mode & 07777, 0640u);
    EXPECT_EQ(WriteFileSafely(fBase + QStringLiteral("fresh"), "x", 0600), QString());

    const QString victim = Make("victim", "keep me");
    const QString link = fBase + QStringLiteral("link");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = fBase + QStringLiteral("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // With the folder, the test has made six entries: doc, fresh, victim, link, fifo and folder.
    const QString folder = fBase + QStringLiteral("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    for (const QString& refused : {link, fifo, folder}) {
        const QString error = WriteFileSafely(refused, "evil", 0666);
        EXPECT_TRUE(error.contains(QLatin1String("left as it is"))) << error.toStdString();
    }
    // The victim keeps its content, so the write did not go through the link.
    EXPECT_EQ(ReadSmallFile(victim, 100).data, QByteArray("keep me"));
    struct stat linkFacts
    {
    };
    // lstat inspects the link itself, which must still be a link and not a regular file put in its
    // place.
    ASSERT_EQ(::lstat(QFile::encodeName(link).constData(), &linkFacts), 0);
    EXPECT_TRUE(S_ISLNK(linkFacts.st_mode));
    // Nothing but the files made here is left in the folder: no temporary survives a refusal.
    EXPECT_EQ(
        QDir(fBase).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size(),
        6);
}

TEST_F(SafeFiles, GivesTheNewFileItsGroup)
{
    // Giving a file to an arbitrary group needs privilege, so the test runs only with effective
    // uid 0.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a file to any group";
    const QString target = Make("shared", "old");
    ASSERT_EQ(WriteFileSafely(target, "new", 0640, kg::test::cPosedProductGid), QString());
    struct stat facts
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &facts), 0);
    // Both group and mode must hold after the same write.
    EXPECT_EQ(facts.st_gid, kg::test::cPosedProductGid);
    EXPECT_EQ(facts.st_mode & 07777, 0640u);
}
