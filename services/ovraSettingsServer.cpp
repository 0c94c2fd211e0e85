/*
 * Serves the settings server's bus objects: group objects that read and write one settings group
 * through the shared store, and a definitions object that reports database status and runs one
 * freshclam check at a time. Every call that reveals secrets or changes anything first asks the
 * bus daemon for the caller's uid and groups. A check runs CheckForUpdate, the gate, a
 * configuration built from the updates settings and mirror file, a temporary file, freshclam,
 * FreshclamEnded and Finish. Finish records the outcome, writes the dates to the registry and
 * emits the signals. A non-null fFreshclam is the shared "check running" state.
 */
#include "services/ovraSettingsServer.h"

#include "avdata/ovraAV2SettingsTool.h"
#include "foundation/ovraRegistryTools.h"
#include "foundation/ovraloggingtools.h"
#include "platform/PlatformRoot.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>

#include <chrono>
#include <grp.h>
#include <unistd.h>

using namespace kg::settings;

namespace {

const QString kOptionsKey = QStringLiteral("Software\\ovra\\Keel Guard\\Options");

// Exit code reported with UpdateCheckFinished when freshclam could not be run at all.
constexpr int kCheckNotRun = -1;

} // namespace

bool BusCallerIdentity(const QDBusContext& context, TCallerIdentity* identity)
{
    // The sender is named by its bus name, and the daemon is asked synchronously, so the slot
    // waits for the answer.
    const QString sender = context.message().service();
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionCredentials"));
    ask << sender;
    const QDBusMessage reply = context.connection().call(ask);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    QVariantMap credentials;
    // The credentials come as a dictionary in the first reply argument; without UnixUserID the
    // caller counts as unknown.
    reply.arguments().first().value<QDBusArgument>() >> credentials;
    if (!credentials.contains(QStringLiteral("UnixUserID")))
        return false;
    identity->Uid = credentials.value(QStringLiteral("UnixUserID")).toUInt();
    identity->Groups.clear();
    const QVariant groups = credentials.value(QStringLiteral("UnixGroupIDs"));
    if (groups.isValid()) {
        QList<uint> ids;
        groups.value<QDBusArgument>() >> ids;
        for (uint id : ids)
            identity->Groups << static_cast<gid_t>(id);
    } else {
        // An older bus daemon does not pass groups on: take the user's groups from the user database.
        const kg::platform::TUserEntry user = kg::platform::LookupUserEntry(identity->Uid);
        // A uid with no user entry leaves Groups empty, and the function still returns true.
        if (user.found) {
            int count = 64;
            QList<gid_t> ids(count);
            const QByteArray name = user.name.toLocal8Bit();
            // getgrouplist returns -1 and sets count to the size it needs when the buffer is too
            // small, so the loop grows the list and retries. For a user in 70 groups, the first
            // call fails with count 70 and the second fills 70; mid keeps only the filled entries.
            while (::getgrouplist(name.constData(), user.gid, ids.data(), &count) < 0)
                ids.resize(count);
            identity->Groups = ids.mid(0, count);
        }
    }
    return true;
}

// --- Groups ---------------------------------------------------------------------------------

TovraSettingsGroupObject::TovraSettingsGroupObject(TSettingsGroup group, TovraSettingsStore& store,
                                                   QObject* parent)
    : QObject(parent), fGroup(group), fStore(store)
{
}

QString TovraSettingsGroupObject::GetXml()
{
    TCallerIdentity caller;
    if (!BusCallerIdentity(*this, &caller)) {
        sendErrorReply(QString::fromLatin1(kErrorAccessDenied),
                       QStringLiteral("The caller cannot be identified."));
        return {};
    }
    const QString xml = fStore.Load(fGroup);
    // A caller who may not write gets the document with its secrets removed; a writer gets it as
    // stored.
    return CallerMayWrite(caller, ProductGroupId()) ? xml : WithoutSecrets(fGroup, xml);
}

void TovraSettingsGroupObject::PutXml(const QString& xml)
{
    TCallerIdentity caller;
    if (!BusCallerIdentity(*this, &caller) || !CallerMayWrite(caller, ProductGroupId())) {
        sendErrorReply(
            QString::fromLatin1(kErrorAccessDenied),
            QStringLiteral("Only root and members of the keelguard group may change the %1 settings.")
                .arg(GroupKeyName(fGroup)));
        return;
    }
    QString error;
    QByteArray normalized;
    // A document Normalize rejects is answered with the invalid-document error, and nothing is
    // saved.
    if (!TovraSettingsStore::Normalize(fGroup, xml, &normalized, &error)) {
        sendErrorReply(QString::fromLatin1(kErrorInvalidDocument), error);
        return;
    }
    if (!fStore.Save(fGroup, xml, &error)) {
        sendErrorReply(QString::fromLatin1(kErrorStorage), error);
        return;
    }
    // Changed fires only after a successful save.
    emit Changed();
}

QString TovraSettingsGroupObject::GetDefaultXml()
{
    return TovraSettingsStore::DefaultXml(fGroup);
}

// --- Definitions ----------------------------------------------------------------------------

TovraCheckGate::TovraCheckGate(TClock clock) : fClock(std::move(clock))
{
    // The default clock is steady_clock in milliseconds, unaffected by changes to the wall clock.
    if (!fClock)
        fClock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

QString TovraCheckGate::Admit(const TCallerIdentity& caller, uid_t serviceUid, gid_t productGroup)
{
    const bool root = caller.Uid == 0;
    if (!root && caller.Uid != serviceUid && !CallerMayWrite(caller, productGroup))
        return QStringLiteral(
            "Only root, the settings service and members of the keelguard group may start a "
            "definitions check.");
    const qint64 now = fClock();
    // The wait rounds up to whole seconds: a start 59500 ms ago gives (60000-59500+999)/1000 = 1
    // s; one 10 ms ago gives 60 s.
    if (!root && fStarted && now - fLastStart < cMinimumIntervalMs) {
        const qint64 wait = (cMinimumIntervalMs - (now - fLastStart) + 999) / 1000;
        return QStringLiteral("A definitions check was started less than a minute ago; try again in %1 s.")
            .arg(wait);
    }
    // Every admitted start, root's included, opens a new one-minute window for everyone else.
    fStarted = true;
    fLastStart = now;
    return {};
}

TovraDefinitionsObject::TovraDefinitionsObject(TovraSettingsStore& store, QObject* parent)
    : QObject(parent), fStore(store)
{
}

// The finished connection is cut first so that killing the process does not run FreshclamEnded on
// an object being destroyed; the wait lasts at most 5 s.
TovraDefinitionsObject::~TovraDefinitionsObject()
{
    if (fFreshclam) {
        fFreshclam->disconnect(this);
        fFreshclam->kill();
        fFreshclam->waitForFinished(5000);
    }
}

int TovraDefinitionsObject::ComputeStatus()
{
    // A running check outranks a failure, which outranks the folder's age, so a failure stays
    // reported until a later check succeeds.
    if (fFreshclam)
        return dsUpdating;
    if (fLastCheckFailed)
        return dsFailed;
    return DefinitionsStatus(ScanDefinitions(DefinitionsFolder()), QDateTime::currentDateTime());
}

int TovraDefinitionsObject::Status()
{
    return ComputeStatus();
}

double TovraDefinitionsObject::TimeStamp()
{
    const TDefinitionsSnapshot snapshot = ScanDefinitions(DefinitionsFolder());
    // 0.0 stands for "no database found".
    return snapshot.Newest.isValid() ? DateTimeFromQDateTime(snapshot.Newest) : 0.0;
}

QString TovraDefinitionsObject::LastError()
{
    return fLastError;
}

void TovraDefinitionsObject::RefreshStatus()
{
    emit StatusChanged(ComputeStatus());
}

void TovraDefinitionsObject::CheckForUpdate()
{
    // A request while freshclam runs returns without an error and without passing the gate, so it
    // uses up no one's minute.
    if (fFreshclam)
        return; // one check at a time; the running one reports to everyone
    TCallerIdentity caller;
    const QString refusal = BusCallerIdentity(*this, &caller)
                                ? fGate.Admit(caller, ::geteuid(), ProductGroupId())
                                : QStringLiteral("The caller cannot be identified.");
    if (!refusal.isEmpty()) {
        sendErrorReply(QString::fromLatin1(kErrorAccessDenied), refusal);
        return;
    }
    emit UpdateCheckStarted();
    fLastError.clear();

    // The factory returns no backend; the object is filled only by LoadFromXml from the stored
    // XML.
    TovraAV2UpdatesSettings updates([](TSettingsGroup) { return std::unique_ptr<IAVSettings>(); });
    updates.LoadFromXml(fStore.Load(sgUpdates));
    TDefinitionsProxy proxy;
    proxy.Type = updates.ProxyType;
    proxy.Server = updates.ProxyServer;
    proxy.Port = updates.ProxyPort;
    proxy.Auth = updates.ProxyAuth;
    proxy.Username = updates.ProxyUsername;
    proxy.Password = updates.ProxyPassword;

    QStringList mirrors;
    QString config;
    QString error;
    const QString folder = DefinitionsFolder();
    if (!ReadMirrorConfig(DefinitionsMirrorConfigPath(), &mirrors, &error) ||
        !BuildFreshclamConfig(QDir::cleanPath(folder), kg::platform::UserName(::geteuid()), proxy, mirrors,
                              &config, &error)) {
        // Finish runs with fFreshclam still null, so the failure signals follow UpdateCheckStarted
        // and the status comes out as failed.
        Finish(kCheckNotRun, error);
        return;
    }
    if (!kg::platform::EnsureFolder(folder, 0755)) {
        Finish(kCheckNotRun, QStringLiteral("The definitions folder %1 cannot be created.").arg(folder));
        return;
    }
    // The configuration carries the proxy password: a private file of this service, gone after the run.
    const QString temp = kg::platform::TempFolder();
    // The shared folder is made sticky and world-writable, while QTemporaryFile creates its file
    // readable and writable by this user only.
    kg::platform::EnsureFolder(temp, 01777);
    fConfig = std::make_unique<QTemporaryFile>(temp + QStringLiteral("/kg-freshclam-XXXXXX.conf"));
    // The flush lets freshclam, which opens the file by name, see the whole configuration; the
    // file stays until FreshclamEnded resets fConfig.
    if (!fConfig->open() || fConfig->write(config.toUtf8()) != config.toUtf8().size() || !fConfig->flush()) {
        Finish(kCheckNotRun, QStringLiteral("The freshclam configuration cannot be written."));
        return;
    }
    // The folder as it was before the run; Finish compares fingerprints against it.
    fBefore = ScanDefinitions(folder);
    fFreshclam = std::make_unique<QProcess>();
    fFreshclam->setProgram(QStringLiteral("freshclam"));
    fFreshclam->setArguments(
        {QStringLiteral("--config-file=") + fConfig->fileName(), QStringLiteral("--stdout")});
    fFreshclam->setProcessChannelMode(QProcess::MergedChannels);
    connect(fFreshclam.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &TovraDefinitionsObject::FreshclamEnded);
    // A start failure produces no finished signal, so it is passed on as kCheckNotRun with
    // CrashExit, which FreshclamEnded reads as "never ran".
    connect(fFreshclam.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError failure) {
        if (failure == QProcess::FailedToStart)
            FreshclamEnded(kCheckNotRun, QProcess::CrashExit);
    });
    emit StatusChanged(dsUpdating);
    emit UpdateProgress(0);
    fFreshclam->start();
}

void TovraDefinitionsObject::FreshclamEnded(int exitCode, QProcess::ExitStatus status)
{
    // A second call after the process has already been handled does nothing.
    if (!fFreshclam)
        return;
    const QString output = QString::fromUtf8(fFreshclam->readAll()).trimmed();
    // Only the pair kCheckNotRun with CrashExit, as passed by the errorOccurred handler, means
    // freshclam never started.
    const bool started = exitCode != kCheckNotRun || status != QProcess::CrashExit;
    // The process is released and deleted later because this can run inside its own signal; the
    // configuration file with the password goes now.
    fFreshclam.release()->deleteLater();
    fConfig.reset();
    if (!started) {
        Finish(kCheckNotRun, QStringLiteral("freshclam could not be started."));
        return;
    }
    if (status != QProcess::NormalExit || exitCode != 0) {
        // Keeps the output from its third-last line to the end.
        const QString last = output.section(u'\n', -3);
        // A crash is reported as kCheckNotRun, while a non-zero normal exit keeps freshclam's own
        // code.
        Finish(status == QProcess::NormalExit ? exitCode : kCheckNotRun,
               QStringLiteral("freshclam failed (exit code %1): %2").arg(exitCode).arg(last));
        return;
    }
    emit UpdateProgress(100);
    Finish(0, QString());
}

void TovraDefinitionsObject::Finish(int exitCode, const QString& error)
{
    // Any non-zero code, -1 included, counts as a failed check.
    fLastCheckFailed = exitCode != 0;
    fLastError = error;
    bool installed = false;
    if (fLastCheckFailed) {
        LogSettingsProblem(QStringLiteral("Definitions check failed: ") + error);
        emit UpdateFailed();
    } else {
        const TDateTime now = Now();
        RegistryWriteDate(HKEY_LOCAL_MACHINE, kOptionsKey, false, QStringLiteral("DefsChecked"), now);
        // Definitions count as installed when a file name or fingerprint changed; files rewritten
        // with the same content count as up to date.
        installed = ScanDefinitions(DefinitionsFolder()).Files != fBefore.Files;
        if (installed) {
            RegistryWriteDate(HKEY_LOCAL_MACHINE, kOptionsKey, false, QStringLiteral("DefsInstalled"), now);
            emit DefinitionsInstalled();
        } else {
            emit UpToDate();
        }
    }
    // fFreshclam is already cleared here, so the status is the folder's grade or failed, never
    // updating. DefinitionsChanged comes last, after UpdateCheckFinished.
    emit StatusChanged(ComputeStatus());
    emit UpdateCheckFinished(exitCode);
    if (installed)
        emit DefinitionsChanged();
}
