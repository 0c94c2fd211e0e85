// The product's own detection and quarantine lists stored and loaded through the manager.

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraKGDBManager.h"
#include "avdata/ovraPathText.h"
#include "tests/avdata/test_ovraKGDBManager_support.h"

#include <gtest/gtest.h>

using namespace kg::test;

namespace {

class StoredLists : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TKGDBManager::SetDatabaseNameVar(kg::platform::PrivateRoot() + QStringLiteral("/db/kgdb.fdb"));
        ASSERT_TRUE(TKGDBManager::UpdateDatabase());
    }
};

// A table of rows is rebuilt in memory per test, and both SaveCollection and LoadCollection return
// the row count they handled, which each step below asserts before checking values.
TEST_F(StoredLists, QuarantineRestoresTheSameFileBytesAndDeletesByHash)
{
    // Two names carry bytes that are not valid UTF-8 (0xff 0xfe, and a Latin-1 0xe9), so the round
    // trip checks that PathToText and TextToPath carry raw path bytes through the database
    // unchanged; the third name is plain ASCII.
    const QByteArray names[] = {QByteArray("/home/user/\xff\xfe-report.doc"),
                                QByteArray("/srv/share/caf\xe9.exe"), QByteArray("/tmp/plain.bin")};
    TovraAV2QuarantineItems saved;
    for (int i = 0; i < 3; ++i) {
        TovraAV2QuarantineItem* item = saved.Add();
        item->SetFileName(PathToText(names[i]));
        item->QuarPath =
            PathToText(QByteArray("/var/lib/ovra/Quarantine/") + names[i].mid(names[i].lastIndexOf('/') + 1));
        item->InfectionName = QStringLiteral("EICAR-Test-%1").arg(i);
        item->DetectionType = mtIgnoreDetectionTypeVirus;
        // The milliseconds differ per item (8, 108, 208), so a date stored with less precision
        // would show up in the comparison after loading.
        item->ItemDate = EncodeDateTime(2025, 3, 4, 5, 6, 7, 100 * i + 8);
        item->ComponentType = avctOnAccess;
    }
    ASSERT_EQ(TKGDBManager::SaveCollection(&saved, QString(), true), 3);

    TovraAV2QuarantineItems loaded;
    ASSERT_EQ(TKGDBManager::LoadCollection(&loaded, true), 3);
    for (int i = 0; i < 3; ++i) {
        const TovraAV2QuarantineItem* item = loaded.Item(i);
        EXPECT_EQ(TextToPath(item->FileName()), names[i]) << i;
        EXPECT_EQ(TextToPath(item->QuarPath), TextToPath(saved.Item(i)->QuarPath)) << i;
        EXPECT_EQ(QDateTimeFromDateTime(item->ItemDate), QDateTimeFromDateTime(saved.Item(i)->ItemDate)) << i;
        EXPECT_EQ(item->ComponentType, avctOnAccess);
        // The hash computed after loading must equal the saved one, because DeleteCollectionItem
        // below finds the row by that hash.
        EXPECT_EQ(item->Hash(), saved.Item(i)->Hash()) << i;
    }

    // Deleting by the middle item's hash must leave the first and third items, still in their
    // saved order.
    TKGDBManager::DeleteCollectionItem(&loaded, loaded.Item(1)->Hash());
    ASSERT_EQ(TKGDBManager::LoadCollection(&loaded, true), 2);
    EXPECT_EQ(TextToPath(loaded.Item(0)->FileName()), names[0]);
    EXPECT_EQ(TextToPath(loaded.Item(1)->FileName()), names[2]);
}

TEST_F(StoredLists, FileAndEmailHistoryKeepTheirValues)
{
    TovraAV2FileItems files;
    TovraAV2FileItem* file = files.Add();
    file->SetFileName(QStringLiteral("/home/user/archive.zip"));
    file->ArchiveName = QStringLiteral("inner/evil.exe");
    file->InfectionName = QStringLiteral("Trojan.Generic");
    file->DetectionType = mtIgnoreDetectionTypeTrojan;
    file->Accuracy = 87;
    file->ProcessAction = patRename;
    file->ItemDate = EncodeDateTime(2025, 1, 2, 3, 4, 5, 6);
    ASSERT_EQ(TKGDBManager::SaveCollection(&files, QString(), true), 1);
    // Query reads the stored column itself, so this pins how ProcessAction is written (patRename
    // as the text "2"), not only that it comes back.
    EXPECT_EQ(Query(QStringLiteral("select \"Result\" from \"Collection.FilesDetected\"")),
              QVariantList{QStringLiteral("2")});
    TovraAV2FileItems loadedFiles;
    ASSERT_EQ(TKGDBManager::LoadCollection(&loadedFiles, true), 1);
    const TovraAV2FileItem* back = loadedFiles.Item(0);
    EXPECT_EQ(back->ArchiveName, file->ArchiveName);
    EXPECT_EQ(back->Accuracy, 87);
    EXPECT_EQ(back->ProcessAction, patRename);
    EXPECT_EQ(back->DetectionType, mtIgnoreDetectionTypeTrojan);

    TovraAV2EmailItems mails;
    for (bool incoming : {true, false}) {
        TovraAV2EmailItem* mail = mails.Add();
        mail->SetFileName(QStringLiteral("sender@example.org"));
        mail->Subject = incoming ? QStringLiteral("in") : QStringLiteral("out");
        mail->Incoming = incoming;
        mail->ItemDate = EncodeDateTime(2025, 1, 2, 3, 4, incoming ? 5 : 6);
    }
    ASSERT_EQ(TKGDBManager::SaveCollection(&mails, QString(), true), 2);
    // Incoming is stored as the text "T" or "F"; ordering by Subject puts "in" before "out", so
    // the list reads T then F.
    EXPECT_EQ(
        Query(QStringLiteral("select \"Incoming\" from \"Collection.EmailsDetected\" order by \"Subject\"")),
        (QVariantList{QStringLiteral("T"), QStringLiteral("F")}));
    TovraAV2EmailItems loadedMails;
    ASSERT_EQ(TKGDBManager::LoadCollection(&loadedMails, true), 2);
    EXPECT_TRUE(loadedMails.Item(0)->Incoming);
    EXPECT_FALSE(loadedMails.Item(1)->Incoming);
}

} // namespace
