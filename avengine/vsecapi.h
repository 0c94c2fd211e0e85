#pragma once

#include "foundation/ovraInterfaces.h"
#include "platform/FileActions.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <stdexcept>

// The engine contract
// ===================
//
// The scan tools talk to the anti-virus engine only through these interfaces. Calls are
// synchronous and a failing call raises EVSEError in the caller.
//
//   IVSEEngine ──creates──> IVSEScanner ──events (caller's thread)──> IVSEScannerEvents
//        │                     └─ GetSettings: IVSESettings (per scanner)
//        └──creates──> IVSEActiveProtection ──OnDetect (delivery thread)──> IVSEProtectionEvents
//                              └─ GetSettings: IVSESettings (one per engine, shared)
//
// The wrappers in ovraVSEWrappers.h (TCVSEScanner, TCVSEActiveProtection, TCVSEObject) are what
// the scan tools hold; an IVSEEngine is handed to them, so a test can pass its own engine.

// Every engine failure.
class EVSEError : public std::runtime_error
{
public:
    explicit EVSEError(const QString& message);
    QString Message() const { return fMessage; }

private:
    QString fMessage;
};

// Boolean values as the engine reads and writes them.
constexpr int kVSETrue = -1;
constexpr int kVSEFalse = 0;

// Object types given to Disinfect.
enum TVSEObjectType : int
{
    votFile = 0,
    votBootArea = 1,
    votMasterBootRecord = 2,
    votMemory = 7
};

// One scanned object: a top-level file or area, or an archive member.
class IVSEObject : public virtual IInterface
{
public:
    // The file's full path (for a member: the archive file's path); for the boot area, master
    // boot record and memory a description that is never a file path.
    virtual QString Name() const = 0;
    virtual void SetName(const QString& name) = 0;
    // The member's full path inside the archive ("inner.tar/x/y.txt"); empty for a top-level object.
    virtual QString ArchiveName() const = 0;
    virtual int Type() const = 0;
    virtual void SetType(int type) = 0;
    // Why the object could not be scanned completely (a limit, a read error, a crashed or stopped
    // worker); empty when it was. Such an object is never clean and never a detection.
    virtual QString NotFullyScanned() const = 0;
    // The file as the engine opened it, for actions on exactly that file; null when the engine
    // offers none (then an action must find the file by its name).
    virtual const kg::platform::TFileOrigin* Origin() const { return nullptr; }
};

// One finding, read by method position: 1 threat name, 2 signature name, 3 accuracy, 4 type.
class IVSEDetection : public virtual IInterface
{
public:
    // The name without the ".UNOFFICIAL" suffix local signatures get.
    virtual QString ThreatName() const = 0;
    // The signature's name as the engine reported it.
    virtual QString SignatureName() const = 0;
    // 0 nothing reported, 1 a signature, 2 a heuristic.
    virtual int Accuracy() const = 0;
    // The malware type 0..24 (see ThreatTypeFromName).
    virtual int ThreatType() const = 0;
};

class IVSEVersion : public virtual IInterface
{
public:
    virtual QString EngineVersion() const = 0;
    // The highest version of the loaded definitions (0 for plain signature files).
    virtual quint32 DefinitionsVersion() const = 0;
    virtual quint32 SignatureCount() const = 0;
};

// Sixteen properties, each a read followed by a write. Booleans are kVSETrue/kVSEFalse; lists are
// joined with "|".
class IVSESettings : public virtual IInterface
{
public:
    // 1: unpack packed executables.
    virtual int GetScanPacked() const = 0;
    virtual void SetScanPacked(int value) = 0;
    // 2: parse mail files and mailboxes.
    virtual int GetScanMail() const = 0;
    virtual void SetScanMail(int value) = 0;
    // 3: the protection judges files when they are opened (not only after they were written).
    virtual int GetScanOnOpen() const = 0;
    virtual void SetScanOnOpen(int value) = 0;
    // 4: archive depth: 0 archives off, 1..99 the member nesting that is opened.
    virtual int GetArchiveDepth() const = 0;
    virtual void SetArchiveDepth(int value) = 0;
    // 5: 0 macros ignored, 2 documents with macros parsed and macro heuristics on.
    virtual int GetMacros() const = 0;
    virtual void SetMacros(int value) = 0;
    // 6: follow remote templates of documents (parsing of office XML documents).
    virtual int GetRemoteTemplates() const = 0;
    virtual void SetRemoteTemplates(int value) = 0;
    // 7: true every file is scanned; false only files of an included extension, or, when that
    // list is empty, files of a type the engine can parse (not plain data or text).
    virtual int GetScanAll() const = 0;
    virtual void SetScanAll(int value) = 0;
    // 8: heuristic findings (broken executables, encrypted archives).
    virtual int GetHeuristics() const = 0;
    virtual void SetHeuristics(int value) = 0;
    // 9: the largest file scanned, in MiB (1..4095); a larger file is not fully scanned.
    virtual int GetMaxFileSizeMB() const = 0;
    virtual void SetMaxFileSizeMB(int value) = 0;
    // 10, 11: included and excluded extensions ("exe|dll", no dots).
    virtual QString GetIncludedExtensions() const = 0;
    virtual void SetIncludedExtensions(const QString& value) = 0;
    virtual QString GetExcludedExtensions() const = 0;
    virtual void SetExcludedExtensions(const QString& value) = 0;
    // 12: excluded files: a full path, or a name pattern ("*.iso") matched against base names.
    virtual QString GetExcludedFiles() const = 0;
    virtual void SetExcludedFiles(const QString& value) = 0;
    // 13: excluded folders, with everything below them.
    virtual QString GetExcludedFolders() const = 0;
    virtual void SetExcludedFolders(const QString& value) = 0;
    // 14: drive kinds the protection watches: 1 hard drives, 2 network, 4 CD-ROM, 8 floppy.
    virtual int GetDriveKinds() const = 0;
    virtual void SetDriveKinds(int value) = 0;
    // 15: ignored threat types: bit n set = type n is not reported (bit 0 is never used).
    virtual int GetIgnoredThreatTypes() const = 0;
    virtual void SetIgnoredThreatTypes(int value) = 0;
    // 16: the longest time one file is scanned, in seconds (1..3600); then it is not fully scanned.
    virtual int GetMaxScanSeconds() const = 0;
    virtual void SetMaxScanSeconds(int value) = 0;
};

// The scanner's seven events, in this order. Detection arguments may be null.
class IVSEScannerEvents : public virtual IInterface
{
public:
    virtual void OnBegin(IVSEObject* object) = 0;
    virtual void OnBeginObject(IVSEObject* object) = 0;
    virtual void OnBeginInObject(IVSEObject* object) = 0;
    virtual void OnDetect(IVSEObject* object, IVSEDetection* detection) = 0;
    virtual void OnEndInObject(IVSEObject* object, IVSEDetection* detection) = 0;
    virtual void OnEndObject(IVSEObject* object, IVSEDetection* detection) = 0;
    virtual void OnEnd(IVSEObject* object, IVSEDetection* detection) = 0;
};

class IVSEScanner : public virtual IInterface
{
public:
    virtual void Initialize() = 0;
    virtual void UnInitialize() = 0;
    virtual IVSESettings* GetSettings() = 0;
    // Scans a file or folder; every event fires during the call on the calling thread.
    virtual void Scan(const QString& path, int parameters) = 0;
    // Scans the boot area, master boot record or memory (object's Type 1, 2, 7).
    virtual void Disinfect(IVSEObject* object, int parameters) = 0;
    // Makes a running Scan or Disinfect return at once; callable from any thread.
    virtual void StopScan() = 0;
    virtual void ReloadDatFiles() = 0;
    virtual IVSEVersion* GetVersion() = 0;
    // The events' receiver (borrowed; null for none).
    virtual void SetEvents(IVSEScannerEvents* events) = 0;
    // Objects of the last Scan or Disinfect that were not fully scanned.
    virtual int NotFullyScannedCount() const = 0;
    virtual QStringList NotFullyScanned() const = 0;
};

class IVSEProtectionEvents : public virtual IInterface
{
public:
    virtual void OnDetect(IVSEObject* object, IVSEDetection* detection) = 0;
};

class IVSEActiveProtection : public virtual IInterface
{
public:
    virtual void Initialize() = 0;
    virtual void UnInitialize() = 0;
    virtual void ReloadDatFiles() = 0;
    // 0 off, 1 on.
    virtual void SetScanningMode(int mode) = 0;
    virtual int ScanningMode() const = 0;
    // Engine-wide: every protection object of one engine shares these settings.
    virtual IVSESettings* GetSettings() = 0;
    virtual quintptr GetrawHandle() const = 0;
    virtual void SetEvents(IVSEProtectionEvents* events) = 0;
    // The folders watched instead of the mounts chosen by the drive kinds (empty: by drive kind).
    virtual void SetWatchedPaths(const QStringList& paths) = 0;
    // "fanotify" (opens are judged and may be denied), "inotify" (files are judged after they were
    // written) or "off".
    virtual QString ActiveMode() const = 0;
};

// The engine: one set of definitions, shared by the scanners and protections it creates.
class IVSEEngine : public virtual IInterface
{
public:
    virtual std::unique_ptr<IVSEScanner> CreateScanner() = 0;
    virtual std::unique_ptr<IVSEActiveProtection> CreateActiveProtection() = 0;
    // Engine options by number; see ovraVSEWrappers.h for 5002 and 5003.
    virtual int SetOption(quintptr handle, int option, const void* value, int size) = 0;
};

// Engine options of SetOption.
constexpr int kVSEOptionSelfMoveBegin = 5002; // value: the thread id that now moves a file
constexpr int kVSEOptionSelfMoveEnd = 5003;   // value: the thread id that has finished
