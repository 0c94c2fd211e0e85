// The engine loads definitions only from a folder that nobody but root and the settings server's
// user could have changed, all the way up: a member who can swap the folder or one file in it
// would otherwise choose what root's scans act on.

#include "avengine/ovraClamEngine.h"
#include "platform/PlatformRoot.h"
#include "tests/avengine/EngineTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kg::test;

namespace {

// An ASSERT inside a helper ends only the helper, so a failed change lets the case go on and fail
// later at the load check.
void Chmod(const QString& path, mode_t mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

void Chown(const QString& path, uid_t uid, gid_t gid)
{
    // lchown acts on a link itself rather than on what it points to.
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
}

// One way of tampering with the installed definitions, whether setting it up needs root, and
// whether loading must still succeed afterwards.
struct TTrustCase
{
    const char* Name;
    bool NeedsRoot;
    bool Loads;
    // Changes the installed definitions folder (given with its trailing slash).
    std::function<void(const QString& folder)> Change;
};

TEST(DefinitionsTrust, OnlyRootAndTheSettingsServerMayHaveWrittenThem)
{
    const QString signature = QStringLiteral("keelguard.ndb");
    const std::vector<TTrustCase> cases = {
        {"as installed", false, true, [](const QString&) {}},
        {"folder writable by others", false, false, [](const QString& f) { Chmod(f, 0757); }},
        {"folder writable by a group", true, false,
         [](const QString& f) {
             // Root owns the folder but the group cPosedProductGid may write to it, and that group
             // write alone must make the load refuse.
             Chown(f, 0, cPosedProductGid);
             Chmod(f, 0775);
         }},
        {"folder of another user", true, false, [](const QString& f) { Chown(f, cOtherUid, 0); }},
        {"file writable by others", false, false, [&](const QString& f) { Chmod(f + signature, 0646); }},
        {"file of another user", true, false, [&](const QString& f) { Chown(f + signature, cOtherUid, 0); }},
        {"file is a link", false, false,
         [&](const QString& f) {
             // The signature file is moved outside the folder and replaced by a link to it, so the
             // content is unchanged and only the link can cause the refusal.
             const QString elsewhere = kg::platform::PrivateRoot() + QStringLiteral("/elsewhere.ndb");
             ASSERT_TRUE(QFile::rename(f + signature, elsewhere));
             ASSERT_TRUE(QFile::link(elsewhere, f + signature));
         }},
        {"parent a group may write", true, false,
         [](const QString& f) {
             // cleanPath drops the trailing slash so that path() yields the parent; for example,
             // "/x/defs/" becomes "/x/defs", whose path() is "/x".
             const QString parent = QFileInfo(QDir::cleanPath(f)).path();
             Chown(parent, 0, cPosedProductGid);
             // 02770 adds setgid and group write; group write on an ancestor must be refused just
             // as on the folder itself.
             Chmod(parent, 02770);
         }},
        {"parent sticky and root's", false, true,
         [](const QString& f) { Chmod(QFileInfo(QDir::cleanPath(f)).path(), 01777); }},
        {"folder is a link", false, false,
         [](const QString& f) {
             // The folder is moved away and a link with its old name points to it, so its content
             // is intact and only the link makes the load fail.
             const QString real = kg::platform::PrivateRoot() + QStringLiteral("/swapped");
             ASSERT_TRUE(QDir().rename(QDir::cleanPath(f), real));
             ASSERT_TRUE(QFile::link(real, QDir::cleanPath(f)));
         }},
    };
    for (const TTrustCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cases that change ownership need root; without it they are skipped rather than failed.
        if (c.NeedsRoot && ::geteuid() != 0)
            continue;
        // Set up anew for every case, with the definitions installed afresh, so one case's change
        // never carries into the next.
        TPrivatePlatformRoot root;
        InstallSignatures();
        const QString folder = EngineDefinitionsFolder();
        c.Change(folder);
        if (c.Loads) {
            // The as-installed and sticky, root-owned parent cases must load at least one
            // signature.
            EXPECT_GT(TClamDefinitions(folder).Signatures(), 0u);
            continue;
        }
        // Construction must throw. Some cases are refused by the trust check and others fail when
        // opening, so either message is accepted.
        try {
            TClamDefinitions definitions(folder);
            ADD_FAILURE() << "definitions were loaded";
        } catch (const EVSEError& error) {
            EXPECT_TRUE(error.Message().contains(QStringLiteral("are not used")) ||
                        error.Message().contains(QStringLiteral("cannot be opened")))
                << error.Message().toStdString();
        }
    }
}

} // namespace
