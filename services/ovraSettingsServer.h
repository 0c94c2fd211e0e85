#pragma once

#include "avdata/ovraSettingsBus.h"
#include "services/ovraDefinitions.h"
#include "services/ovraSettingsStore.h"

#include <QDBusContext>
#include <QObject>
#include <QProcess>
#include <QTemporaryFile>

#include <functional>
#include <memory>

// The objects kg-settingsd puts on the bus (names in avdata/ovraSettingsBus.h).
//
//   TovraSettingsGroupObject x5   net.keelguard.Settings.Group
//       GetXml() -> s, PutXml(s), GetDefaultXml() -> s, signal Changed()
//   TovraDefinitionsObject         net.keelguard.Definitions
//       Status() -> i (TovraDefsStatus), TimeStamp() -> d (date-time value, local time),
//       CheckForUpdate(), RefreshStatus(), LastError() -> s
//       signals, in the event order of the definitions tool:
//       1 UpdateCheckStarted()  2 UpdateProgress(i percent)  3 UpdateFailed()  4 UpToDate()
//       5 DefinitionsInstalled()  6 StatusChanged(i status)  7 UpdateCheckFinished(i result)
//       and DefinitionsChanged() after new definitions were installed (engines reload on it).
//
// Every call is judged by the caller's bus credentials (uid and groups), never by its message.

// The caller's uid and groups as the bus daemon knows them; false when it cannot tell.
bool BusCallerIdentity(const QDBusContext& context, TCallerIdentity* identity);

// Who may start a definitions check, and how often: the product's operators only (root, the
// settings service's own user, members of the product group), and, but for root, at most one
// check a minute however many of them ask, so nobody keeps freshclam (and the mirrors) busy.
class TovraCheckGate final
{
public:
    // Monotonic milliseconds; the default reads the steady clock.
    using TClock = std::function<qint64()>;
    static constexpr qint64 cMinimumIntervalMs = 60 * 1000;

    explicit TovraCheckGate(TClock clock = {});
    // Empty when the caller may start a check now (and the start is counted), otherwise why not.
    QString Admit(const TCallerIdentity& caller, uid_t serviceUid, gid_t productGroup);

private:
    TClock fClock;
    bool fStarted = false;
    qint64 fLastStart = 0;
};

class TovraSettingsGroupObject final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.keelguard.Settings.Group")

public:
    TovraSettingsGroupObject(kg::settings::TSettingsGroup group, TovraSettingsStore& store, QObject* parent);

public slots:
    QString GetXml();
    void PutXml(const QString& xml);
    QString GetDefaultXml();

signals:
    void Changed();

private:
    kg::settings::TSettingsGroup fGroup;
    TovraSettingsStore& fStore;
};

class TovraDefinitionsObject final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.keelguard.Definitions")

public:
    TovraDefinitionsObject(TovraSettingsStore& store, QObject* parent);
    ~TovraDefinitionsObject() override;

public slots:
    int Status();
    double TimeStamp();
    void CheckForUpdate();
    void RefreshStatus();
    QString LastError();

signals:
    void UpdateCheckStarted();
    void UpdateProgress(int percent);
    void UpdateFailed();
    void UpToDate();
    void DefinitionsInstalled();
    void StatusChanged(int status);
    void UpdateCheckFinished(int result);
    void DefinitionsChanged();

private:
    void Finish(int exitCode, const QString& error);
    void FreshclamEnded(int exitCode, QProcess::ExitStatus status);
    int ComputeStatus();

    TovraSettingsStore& fStore;
    TovraCheckGate fGate;
    std::unique_ptr<QProcess> fFreshclam;
    std::unique_ptr<QTemporaryFile> fConfig;
    TDefinitionsSnapshot fBefore;
    bool fLastCheckFailed = false;
    QString fLastError;
};
