/*
 * Wraps the engine's scanner and real-time protection objects. Each constructor asks the engine to
 * create its object, throws EVSEError when none comes back, and then registers itself as that
 * object's event sink. Each destructor unregisters the sink before the owned object is released.
 * Calls are forwarded unchanged. Each event override calls the matching std::function handler, if
 * one is set, with the wrapper as sender. SetSelfMoveMarker passes the calling thread's kernel id
 * to the engine, and TSelfMoveScope ties the begin and end markers to its own construction and
 * destruction.
 */
#include "avengine/ovraVSEWrappers.h"

#include <sys/syscall.h>
#include <unistd.h>

// The message is kept both as the std::string returned by what() (converted through toStdString,
// so UTF-8) and as the original QString.
EVSEError::EVSEError(const QString& message) : std::runtime_error(message.toStdString()), fMessage(message) {}

TCVSEObject::TCVSEObject(const QString& name, const QString& archiveName, int type,
                         const QString& notFullyScanned)
    : fName(name), fArchiveName(archiveName), fType(type), fNotFullyScanned(notFullyScanned)
{
}

// The scanner is created in the initializer list. When creation fails, the throw happens before
// SetEvents, and because the constructor did not finish, the destructor's SetEvents(nullptr) never
// runs on a null pointer.
TCVSEScanner::TCVSEScanner(IVSEEngine& engine) : fScanner(engine.CreateScanner())
{
    if (!fScanner)
        throw EVSEError(QStringLiteral("The engine could not create a scanner"));
    fScanner->SetEvents(this);
}

TCVSEScanner::~TCVSEScanner()
{
    // This runs in the destructor body, before the fScanner member is destroyed. The engine object
    // therefore still exists when it is told to stop calling back into this wrapper.
    fScanner->SetEvents(nullptr);
}

void TCVSEScanner::Initialize()
{
    fScanner->Initialize();
}

void TCVSEScanner::UnInitialize()
{
    fScanner->UnInitialize();
}

IVSESettings* TCVSEScanner::GetSettings()
{
    return fScanner->GetSettings();
}

void TCVSEScanner::Scan(const QString& path, int parameters)
{
    fScanner->Scan(path, parameters);
}

void TCVSEScanner::Disinfect(IVSEObject* object, int parameters)
{
    // A null object is rejected here instead of being passed to the engine.
    if (!object)
        throw EVSEError(QStringLiteral("Disinfect needs an object"));
    fScanner->Disinfect(object, parameters);
}

void TCVSEScanner::StopScan()
{
    fScanner->StopScan();
}

void TCVSEScanner::ReloadDatFiles()
{
    fScanner->ReloadDatFiles();
}

IVSEVersion* TCVSEScanner::GetVersion()
{
    return fScanner->GetVersion();
}

int TCVSEScanner::NotFullyScannedCount() const
{
    return fScanner->NotFullyScannedCount();
}

QStringList TCVSEScanner::NotFullyScanned() const
{
    return fScanner->NotFullyScanned();
}

void TCVSEScanner::OnBegin(IVSEObject* object)
{
    // An unset handler makes the event a no-op. The same pattern holds for every event override
    // below.
    if (OnBeginHandler)
        OnBeginHandler(this, object);
}

void TCVSEScanner::OnBeginObject(IVSEObject* object)
{
    if (OnBeginObjectHandler)
        OnBeginObjectHandler(this, object);
}

void TCVSEScanner::OnBeginInObject(IVSEObject* object)
{
    if (OnBeginInObjectHandler)
        OnBeginInObjectHandler(this, object);
}

void TCVSEScanner::OnDetect(IVSEObject* object, IVSEDetection* detection)
{
    if (OnDetectHandler)
        OnDetectHandler(this, object, detection);
}

void TCVSEScanner::OnEndInObject(IVSEObject* object, IVSEDetection* detection)
{
    if (OnEndInObjectHandler)
        OnEndInObjectHandler(this, object, detection);
}

void TCVSEScanner::OnEndObject(IVSEObject* object, IVSEDetection* detection)
{
    if (OnEndObjectHandler)
        OnEndObjectHandler(this, object, detection);
}

void TCVSEScanner::OnEnd(IVSEObject* object, IVSEDetection* detection)
{
    if (OnEndHandler)
        OnEndHandler(this, object, detection);
}

// Keeps a reference to the engine alongside the protection object it created.
TCVSEActiveProtection::TCVSEActiveProtection(IVSEEngine& engine)
    : fEngine(engine), fProtection(engine.CreateActiveProtection())
{
    if (!fProtection)
        throw EVSEError(QStringLiteral("The engine could not create the protection"));
    fProtection->SetEvents(this);
}

TCVSEActiveProtection::~TCVSEActiveProtection()
{
    // Unregisters while fProtection is still alive, for the same reason as the scanner's
    // destructor.
    fProtection->SetEvents(nullptr);
}

void TCVSEActiveProtection::Initialize()
{
    fProtection->Initialize();
}

void TCVSEActiveProtection::UnInitialize()
{
    fProtection->UnInitialize();
}

void TCVSEActiveProtection::ReloadDatFiles()
{
    fProtection->ReloadDatFiles();
}

void TCVSEActiveProtection::SetScanningMode(int mode)
{
    fProtection->SetScanningMode(mode);
}

IVSESettings* TCVSEActiveProtection::GetSettings()
{
    return fProtection->GetSettings();
}

quintptr TCVSEActiveProtection::GetrawHandle() const
{
    return fProtection->GetrawHandle();
}

void TCVSEActiveProtection::SetWatchedPaths(const QStringList& paths)
{
    fProtection->SetWatchedPaths(paths);
}

QString TCVSEActiveProtection::ActiveMode() const
{
    return fProtection->ActiveMode();
}

void TCVSEActiveProtection::OnDetect(IVSEObject* object, IVSEDetection* detection)
{
    if (OnDetectHandler)
        OnDetectHandler(this, object, detection);
}

void SetSelfMoveMarker(IVSEEngine* engine, quintptr handle, bool moving)
{
    // A missing engine is silently ignored, as the header promises.
    if (!engine)
        return;
    // SYS_gettid gives the kernel thread id, which is not the pthread_t. It is narrowed to 32 bits
    // and passed by address with its size of 4 bytes.
    const qint32 tid = static_cast<qint32>(::syscall(SYS_gettid));
    engine->SetOption(handle, moving ? kVSEOptionSelfMoveBegin : kVSEOptionSelfMoveEnd, &tid, sizeof tid);
}

// The begin marker is set on construction, and the end marker is sent from the destructor, even
// during stack unwinding.
TSelfMoveScope::TSelfMoveScope(IVSEEngine* engine, quintptr handle) : fEngine(engine), fHandle(handle)
{
    SetSelfMoveMarker(fEngine, fHandle, true);
}

TSelfMoveScope::~TSelfMoveScope()
{
    SetSelfMoveMarker(fEngine, fHandle, false);
}
