#include "platform/PlatformRoot.h"
#include "tests/support/TestSupport.h"
#include "webupdate/ovraUpdateSignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class UpdateSignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(GenerateSigningKeyPair(fPrivate, fPublic, error)) << error.toStdString();
        fExpires = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
        ASSERT_TRUE(SignManifest(fPrivate, fManifest, 12, fExpires, fEnvelope, error)) << error.toStdString();
    }

    bool Verify(const QByteArray& envelope, qint64 lastSerial = -1,
                const QDateTime& now = QDateTime(QDate(2029, 6, 1), QTime(0, 0), Qt::UTC))
    {
        qint64 serial = -1;
        fError.clear();
        const bool ok =
            VerifyManifestSignature(fPublic, fManifest, envelope, now, lastSerial, serial, fError);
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
    EXPECT_FALSE(Verify(fEnvelope, 13));
    EXPECT_FALSE(Verify(fEnvelope, -1, fExpires));
    fManifest += " ";
    EXPECT_FALSE(Verify(fEnvelope));
}

// Any change to a signed field breaks the signature; any change to the form is refused unread.
TEST_F(UpdateSignatureTest, AlteredEnvelopesAreRefused)
{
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
    EXPECT_EQ(key, BuiltInUpdateSigningKey()) << "no file: the built-in key";

    const QString path = kg::platform::MachinePath(kUpdateSigningKeyFile);
    kg::test::WriteFile(path, fPublic);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    ASSERT_TRUE(LoadUpdateSigningKey(key, error)) << error.toStdString();
    EXPECT_EQ(key, fPublic);

    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteOther);
    EXPECT_FALSE(LoadUpdateSigningKey(key, error));
    EXPECT_TRUE(error.contains("writable by nobody else")) << error.toStdString();
}

TEST_F(UpdateSignatureTest, TheStoredSerialOnlyGrows)
{
    IUpdateSerialStore& store = SystemUpdateSerialStore();
    EXPECT_EQ(store.LastSerial(), -1);
    EXPECT_TRUE(store.StoreSerial(4));
    EXPECT_FALSE(store.StoreSerial(3));
    EXPECT_EQ(store.LastSerial(), 4);
}

} // namespace
