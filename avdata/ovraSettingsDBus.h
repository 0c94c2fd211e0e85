#pragma once

#include "avdata/ovraAV2SettingsTool.h"
#include "avdata/ovraDefinitionsClient.h"

#include <QDBusConnection>
#include <QObject>

// The D-Bus side of one settings group: blocking calls to kg-settingsd and its Changed() signal,
// delivered by the event loop of the thread that made the object (the GUI thread in programs).
class TDBusSettingsGroup final : public QObject, public IAVSettings
{
    Q_OBJECT

public:
    explicit TDBusSettingsGroup(kg::settings::TSettingsGroup group);
    ~TDBusSettingsGroup() override;

    QString GetXml() override;
    void PutXml(const QString& xml) override;
    QString GetDefaultXml() override;
    void ConnectChanged(std::function<void()> onChanged) override;

private slots:
    void ServerChanged();

private:
    QVariantList Call(const char* method, const QVariantList& arguments);

    kg::settings::TSettingsGroup fGroup;
    QDBusConnection fBus;
    std::function<void()> fOnChanged;
    bool fConnected = false;
};

// The definitions object over D-Bus; its signals are handed to the advised sink.
class TDBusDefinitions final : public QObject, public IAVDefs
{
    Q_OBJECT

public:
    TDBusDefinitions();
    ~TDBusDefinitions() override;

    qint32 Status() override;
    TDateTime TimeStamp() override;
    void CheckForUpdate() override;
    void RefreshStatus() override;
    QString LastError() override;
    void Advise(IAVDefsEvent* sink) override;
    void Unadvise() override;

private slots:
    void OnUpdateCheckStarted();
    void OnUpdateProgress(int percent);
    void OnUpdateFailed();
    void OnUpToDate();
    void OnDefinitionsInstalled();
    void OnStatusChanged(int status);
    void OnUpdateCheckFinished(int result);

private:
    QVariantList Call(const char* method);
    bool Subscribe(bool on);

    QDBusConnection fBus;
    IAVDefsEvent* fSink = nullptr;
};
