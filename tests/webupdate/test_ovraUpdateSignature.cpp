/*
 * Tests for update-manifest signing. An envelope made with a freshly generated key pair must
 * verify against the exact manifest bytes, before it expires, and with a serial no lower than the
 * last one accepted. Altered envelopes are refused. The installed public key is refused when its
 * file or folder has the wrong kind, ownership or mode. The system serial store refuses files it
 * cannot rely on and does not store a lower serial. The fixture gives each test one key pair and
 * one envelope with serial 12, and Verify wraps verification with defaults for the last serial and
 * the current time.
 */
#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "webupdate/ovraUpdateSignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class UpdateSignatureTest : public ::testing::Test
{
protected:
    // Each test gets its own key pair and an envelope expiring at the start of 2030; if either
    // step fails, ASSERT ends the test at once.
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(GenerateSigningKeyPair(fPrivate, fPublic, error)) << error.toStdString();
        fExpires = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
        ASSERT_TRUE(SignManifest(fPrivate, fManifest, 12, fExpires, fEnvelope, error)) << error.toStdString();
    }

    // A lastSerial of -1 stands for "none accepted yet", and the default now, mid-2029, lies
    // before fExpires.
    bool Verify(const QByteArray& envelope, qint64 lastSerial = -1,
                const QDateTime& now = QDateTime(QDate(2029, 6, 1), QTime(0, 0), Qt::UTC))
    {
        qint64 serial = -1;
        // Cleared so that a test reading fError afterwards sees only this call's message.
        fError.clear();
        const bool ok =
            VerifyManifestSignature(fPublic, fManifest, envelope, now, lastSerial, serial, fError);
        // Every successful check must report serial 12, so a pass that returned another serial
        // still fails the test.
        if (ok) {
            EXPECT_EQ(serial, 12);
        }
        return ok;
    }

    QByteArray fPrivate;
    QByteArray fPublic;
    QByteArray fManifest = "<Products version=\"2\"/>\n";
    QDateTime fExpires;
    QByteArray fEnvelope;
    QString fError;
};

TEST_F(UpdateSignatureTest, AnEnvelopeVerifiesForItsExactBytesUntilItExpires)
{
    EXPECT_TRUE(fEnvelope.startsWith("KGSIG 1\nSerial: 12\nExpires: 2030-01-01T00:00:00Z\n"));
    EXPECT_TRUE(Verify(fEnvelope));
    EXPECT_TRUE(Verify(fEnvelope, 12)) << "the same manifest may be checked again";
    // A last serial of 13 is above the envelope's 12, so the check fails. A now equal to fExpires
    // also fails, so the expiry moment itself is too late.
    EXPECT_FALSE(Verify(fEnvelope, 13));
    EXPECT_FALSE(Verify(fEnvelope, -1, fExpires));
    // One appended space changes the signed bytes, so the unchanged envelope no longer matches.
    fManifest += " ";
    EXPECT_FALSE(Verify(fEnvelope));
}

// Any change to a signed field breaks the signature; any change to the form is refused unread.
TEST_F(UpdateSignatureTest, AlteredEnvelopesAreRefused)
{
    // The edits cover the signed serial and expiry, the header version, a zero-padded serial with
    // the same value, a doubled space after "Signature:", and an extra header line. Each edit must
    // be refused with a non-empty message.
    const QList<QPair<QByteArray, QByteArray>> edits = {
        {"Serial: 12", "Serial: 13"},    {"Expires: 2030", "Expires: 2031"},
        {"KGSIG 1", "KGSIG 2"},          {"Serial: 12", "Serial: 012"},
        {"Signature: ", "Signature:  "}, {"\nManifest", "\nX-Extra: 1\nManifest"},
    };
    for (const auto& edit : edits) {
        QByteArray altered = fEnvelope;
        altered.replace(edit.first, edit.second);
        EXPECT_FALSE(Verify(altered)) << edit.second.toStdString();
        EXPECT_FALSE(fError.isEmpty());
    }
    EXPECT_FALSE(Verify(QByteArray()));
    EXPECT_EQ(fError, "The update signature is missing.");
}

TEST_F(UpdateSignatureTest, TheInstalledKeyMustBelongToRootAndBeWritableByNoOneElse)
{
    QByteArray key;
    QString error;
    ASSERT_TRUE(LoadUpdateSigningKey(key, error));
    // With no key file present, loading succeeds and yields the built-in key.
    EXPECT_EQ(key, BuiltInUpdateSigningKey()) << "no file: the built-in key";

    const QString path = kg::platform::MachinePath(kUpdateSigningKeyFile);
    const QString folder = QFileInfo(path).absolutePath();
    const QString elsewhere = kg::platform::TempFolder() + "/other.pub";
    QDir().mkpath(kg::platform::TempFolder());
    kg::test::WriteFile(elsewhere, fPublic);
    // Rewrites the key file as owner read-write and others read-only, and sets the folder to owner
    // rwx and others r-x. Every case starts from this passing state.
    const auto install = [&] {
        QFile::remove(path);
        kg::test::WriteFile(path, fPublic);
        QFile::setPermissions(path,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    };
    install();
    ASSERT_TRUE(LoadUpdateSigningKey(key, error)) << error.toStdString();
    EXPECT_EQ(key, fPublic);

    struct TCase
    {
        const char* Name;
        std::function<void()> Arrange;
        const char* Message;
    };
    // Each case breaks one condition. The folder case uses Qt's 0x7777, which sets every
    // permission flag, so anyone may change the folder.
    const TCase cases[] = {
        {"WritableByOthers",
         [&] {
             QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::WriteOther);
         },
         "writable by nobody else"},
        {"Link",
         [&] {
             QFile::remove(path);
             QFile::link(elsewhere, path);
         },
         "is a symbolic link"},
        {"Fifo",
         [&] {
             QFile::remove(path);
             ::mkfifo(QFile::encodeName(path).constData(), 0644);
         },
         "is a FIFO"},
        {"FolderWritableByOthers", [&] { QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)); },
         "may be changed by others"},
    };
    for (const TCase& c : cases) {
        install();
        c.Arrange();
        error.clear();
        EXPECT_FALSE(LoadUpdateSigningKey(key, error)) << c.Name;
        EXPECT_TRUE(error.contains(c.Message)) << c.Name << ": " << error.toStdString();
    }
    // Leaves the key file in the passing state once the cases are done.
    install();
}

TEST_F(UpdateSignatureTest, RootsStoredSerialThatCannotBeTrustedFailsTheCheck)
{
    // Changing the file's owner with chown needs root, so other users skip this test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's serial store";
    IUpdateSerialStore& store = SystemUpdateSerialStore();
    const QString path = kg::platform::MachinePath(kUpdateSerialFile);
    qint64 serial = 0;
    QString error;
    // A missing file is not an error when nothing was accepted before, and it reads as -1.
    ASSERT_TRUE(store.ReadLastSerial(serial, error)) << "a machine that never accepted one starts afresh";
    EXPECT_EQ(serial, -1);
    ASSERT_TRUE(store.StoreSerial(7));

    struct TCase
    {
        const char* Name;
        std::function<void()> Arrange;
        const char* Message;
    };
    const TCase cases[] = {
        {"OwnedByAnotherUser",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 64123, 64200), 0); }, "owned by root"},
        {"LooseMode", [&] { QFile::setPermissions(path, QFileDevice::Permissions(0x6666)); },
         "writable by nobody else"},
        {"MissingAfterAcceptance", [&] { QFile::remove(path); }, "missing, but serial 7 was accepted before"},
        {"Garbage", [&] { kg::test::WriteFile(path, "seven\n"); }, "does not hold a serial"},
        {"WentDown", [&] { kg::test::WriteFile(path, "3\n"); }, "holds 3, but serial 7 was accepted before"},
    };
    // Each case starts from a file holding 7 that is readable and writable only by its owner. The
    // case then breaks one thing, and both reading and storing must fail.
    for (const TCase& c : cases) {
        QFile::remove(path);
        kg::test::WriteFile(path, "7\n");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        c.Arrange();
        error.clear();
        EXPECT_FALSE(store.ReadLastSerial(serial, error)) << c.Name;
        EXPECT_TRUE(error.contains(c.Message)) << c.Name << ": " << error.toStdString();
        EXPECT_FALSE(store.StoreSerial(5)) << c.Name << ": nothing is stored over it";
    }
}

TEST_F(UpdateSignatureTest, TheStoredSerialOnlyGrows)
{
    IUpdateSerialStore& store = SystemUpdateSerialStore();
    EXPECT_EQ(store.LastSerial(), -1);
    EXPECT_TRUE(store.StoreSerial(4));
    // 3 is below the stored 4, so it is refused, and 4 remains the last serial.
    EXPECT_FALSE(store.StoreSerial(3));
    EXPECT_EQ(store.LastSerial(), 4);
}

} // namespace
