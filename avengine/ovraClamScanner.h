#pragma once

#include "avengine/ovraClamEngine.h"
#include "avengine/ovraClamWorkers.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

// A finding as the engine reports it.
class TClamDetection final : public IVSEDetection
{
public:
    explicit TClamDetection(const QString& signature);
    TClamDetection(const TClamDetection&) = delete;
    TClamDetection& operator=(const TClamDetection&) = delete;

    QString ThreatName() const override;
    QString SignatureName() const override { return fSignature; }
    int Accuracy() const override;
    int ThreatType() const override;

private:
    QString fSignature;
};

// One piece of work for the scan processes, in walk order.
struct TScanJob
{
    QString Name;
    int Type = votFile;
    // An open descriptor for the scan processes, or -1 when the object could not be opened.
    int Fd = -1;
    // Why the object is not fully scanned before any scan (it could not be read).
    QString Failure;
    // Where the opened file was found, for actions on it.
    kg::platform::TFileOrigin Origin;
};

// The scan request the settings stand for, and the walk's filters.
struct TScanPlan
{
    TScanRequest Request;
    QStringList IncludedExtensions;
    QStringList ExcludedExtensions;
    QStringList ExcludedFiles;
    QStringList ExcludedFolders;
    int IgnoredThreatTypes = 0;
    bool Heuristics = true;

    static TScanPlan FromSettings(const TVSESettings::TValues& values);
    // Whether the walk hands this file to the engine (by its name alone).
    bool WantsFile(const QString& path) const;
    bool ExcludesFolder(const QString& path) const;
    // Whether a finding is reported at all.
    bool Reports(const IVSEDetection& detection) const;
};

// Runs jobs through a worker pool and delivers each object's events in job order on the
// calling thread. Shared by the scanner and the protection.
class TScanPipeline final
{
public:
    using TSource = std::function<bool(TScanJob& job)>;
    struct TResult
    {
        QString Name;
        int Type = votFile;
        TScanOutcome Outcome;
        QString Failure;
        kg::platform::TFileOrigin Origin;
    };
    using TSink = std::function<void(TResult& result)>;

    TScanPipeline() = default;
    TScanPipeline(const TScanPipeline&) = delete;
    TScanPipeline& operator=(const TScanPipeline&) = delete;

    // Returns false when it was stopped.
    bool Run(TScanWorkerPool& pool, const TScanRequest& request, const TSource& source, const TSink& sink,
             const std::atomic<bool>& stop, int wakeFd);
};

class TClamScanner final : public IVSEScanner, public IVSEVersion
{
public:
    explicit TClamScanner(TClamEngine& engine);
    ~TClamScanner() override;
    TClamScanner(const TClamScanner&) = delete;
    TClamScanner& operator=(const TClamScanner&) = delete;

    void Initialize() override;
    void UnInitialize() override;
    IVSESettings* GetSettings() override { return &fSettings; }
    void Scan(const QString& path, int parameters) override;
    void Disinfect(IVSEObject* object, int parameters) override;
    void StopScan() override;
    void ReloadDatFiles() override;
    IVSEVersion* GetVersion() override { return this; }
    void SetEvents(IVSEScannerEvents* events) override { fEvents = events; }
    int NotFullyScannedCount() const override;
    QStringList NotFullyScanned() const override;

    QString EngineVersion() const override;
    quint32 DefinitionsVersion() const override;
    quint32 SignatureCount() const override;

    // The scan processes of the running scan (empty between scans).
    std::vector<pid_t> WorkerPids() const;

private:
    void RunScan(IVSEObject* beginObject, const TScanPipeline::TSource& source);
    void Deliver(TScanPipeline::TResult& result);
    TScanWorkerPool& Pool();

    TClamEngine& fEngine;
    TVSESettings fSettings;
    TScanPlan fPlan;
    IVSEScannerEvents* fEvents = nullptr;
    std::shared_ptr<const TClamDefinitions> fDefinitions;
    mutable std::mutex fPoolLock;
    std::unique_ptr<TScanWorkerPool> fPool;
    std::unique_ptr<TScanWorkerPool> fRetired;
    std::atomic<bool> fStop{false};
    int fWakeFd = -1;
    QStringList fNotFully;
};
