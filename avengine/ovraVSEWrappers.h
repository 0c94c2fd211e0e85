#pragma once

#include "avengine/vsecapi.h"

#include <functional>
#include <memory>

// The wrappers the scan tools hold. Each owns the engine object it wraps, forwards the calls
// (a failure raises EVSEError) and turns the engine's events into handlers that carry the wrapper
// as their sender.

// An engine object the caller fills (Disinfect) or the engine hands out (events).
class TCVSEObject final : public IVSEObject
{
public:
    TCVSEObject() = default;
    TCVSEObject(const QString& name, const QString& archiveName, int type = votFile,
                const QString& notFullyScanned = QString());
    TCVSEObject(const TCVSEObject&) = delete;
    TCVSEObject& operator=(const TCVSEObject&) = delete;

    QString Name() const override { return fName; }
    void SetName(const QString& name) override { fName = name; }
    QString ArchiveName() const override { return fArchiveName; }
    int Type() const override { return fType; }
    void SetType(int type) override { fType = type; }
    QString NotFullyScanned() const override { return fNotFullyScanned; }
    const kg::platform::TFileOrigin* Origin() const override
    {
        return fOrigin.IsValid() ? &fOrigin : nullptr;
    }
    void SetOrigin(const kg::platform::TFileOrigin& origin) { fOrigin = origin; }

private:
    kg::platform::TFileOrigin fOrigin;
    QString fName;
    QString fArchiveName;
    int fType = votFile;
    QString fNotFullyScanned;
};

class TCVSEScanner;
using TVSEObjectEvent = std::function<void(TCVSEScanner* sender, IVSEObject* object)>;
using TVSEDetectionEvent =
    std::function<void(TCVSEScanner* sender, IVSEObject* object, IVSEDetection* detection)>;

class TCVSEScanner final : public IVSEScannerEvents
{
public:
    explicit TCVSEScanner(IVSEEngine& engine);
    ~TCVSEScanner() override;
    TCVSEScanner(const TCVSEScanner&) = delete;
    TCVSEScanner& operator=(const TCVSEScanner&) = delete;

    void Initialize();
    void UnInitialize();
    IVSESettings* GetSettings();
    void Scan(const QString& path, int parameters = 0);
    void Disinfect(IVSEObject* object, int parameters = 0);
    void StopScan();
    void ReloadDatFiles();
    IVSEVersion* GetVersion();
    int NotFullyScannedCount() const;
    QStringList NotFullyScanned() const;
    IVSEScanner* Engine() const { return fScanner.get(); }

    TVSEObjectEvent OnBeginHandler;
    TVSEObjectEvent OnBeginObjectHandler;
    TVSEObjectEvent OnBeginInObjectHandler;
    TVSEDetectionEvent OnDetectHandler;
    TVSEDetectionEvent OnEndInObjectHandler;
    TVSEDetectionEvent OnEndObjectHandler;
    TVSEDetectionEvent OnEndHandler;

private:
    void OnBegin(IVSEObject* object) override;
    void OnBeginObject(IVSEObject* object) override;
    void OnBeginInObject(IVSEObject* object) override;
    void OnDetect(IVSEObject* object, IVSEDetection* detection) override;
    void OnEndInObject(IVSEObject* object, IVSEDetection* detection) override;
    void OnEndObject(IVSEObject* object, IVSEDetection* detection) override;
    void OnEnd(IVSEObject* object, IVSEDetection* detection) override;

    std::unique_ptr<IVSEScanner> fScanner;
};

class TCVSEActiveProtection;
using TVSEProtectionEvent =
    std::function<void(TCVSEActiveProtection* sender, IVSEObject* object, IVSEDetection* detection)>;

class TCVSEActiveProtection final : public IVSEProtectionEvents
{
public:
    explicit TCVSEActiveProtection(IVSEEngine& engine);
    ~TCVSEActiveProtection() override;
    TCVSEActiveProtection(const TCVSEActiveProtection&) = delete;
    TCVSEActiveProtection& operator=(const TCVSEActiveProtection&) = delete;

    void Initialize();
    void UnInitialize();
    void ReloadDatFiles();
    void SetScanningMode(int mode);
    IVSESettings* GetSettings();
    quintptr GetrawHandle() const;
    void SetWatchedPaths(const QStringList& paths);
    QString ActiveMode() const;
    IVSEActiveProtection* Engine() const { return fProtection.get(); }

    // Fired on the engine's delivery thread, never on the thread that answers file accesses.
    TVSEProtectionEvent OnDetectHandler;

private:
    void OnDetect(IVSEObject* object, IVSEDetection* detection) override;

    IVSEEngine& fEngine;
    std::unique_ptr<IVSEActiveProtection> fProtection;
};

// The "this program is moving this file now" marker: option 5002 with the calling thread's id
// before the program itself moves or deletes a file, 5003 after. The protection neither blocks
// nor reports file accesses of a marked thread. The result is ignored, as is a missing engine.
void SetSelfMoveMarker(IVSEEngine* engine, quintptr handle, bool moving);

// Sets the marker for the life of the object.
class TSelfMoveScope final
{
public:
    TSelfMoveScope(IVSEEngine* engine, quintptr handle);
    ~TSelfMoveScope();
    TSelfMoveScope(const TSelfMoveScope&) = delete;
    TSelfMoveScope& operator=(const TSelfMoveScope&) = delete;

private:
    IVSEEngine* fEngine;
    quintptr fHandle;
};
