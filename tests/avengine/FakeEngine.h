/*
 * Stands in for the virus engine interfaces with objects that record calls and replay scripted
 * findings. TFakeEngine owns the findings map and the protection settings. Each scanner it creates
 * holds a reference to that map and each protection a reference to those settings, so the engine
 * must outlive them, while LastScanner and LastProtection point into objects the caller owns. A
 * scanner raises its events through the sink given by SetEvents, which has to be set before Scan
 * or Disinfect because both call it directly.
 */
#pragma once

// A scripted engine for the scan tool and facade tests: a scan walks the given file or folder and
// reports the findings scripted for each file, in the engine's event order.

#include "avengine/ovraVSEWrappers.h"
#include "avengine/vsecapi.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace kg::test {

// Settings that keep what is written.
class TFakeSettings final : public IVSESettings
{
public:
    // Index 0 is never used: 1 to 9 and 14 to 16 hold numbers and 10 to 13 hold texts, each index
    // read and written by one accessor pair. Numbers start at 0 and texts empty.
    int Ints[17] = {};
    QString Texts[17];
// Defines an overriding getter and setter pair over one slot of Ints; KG_TEXT does the same over
// Texts.
#define KG_INT(n, Get, Set)                                                                                  \
    int Get() const override                                                                                 \
    {                                                                                                        \
        return Ints[n];                                                                                      \
    }                                                                                                        \
    void Set(int value) override                                                                             \
    {                                                                                                        \
        Ints[n] = value;                                                                                     \
    }
#define KG_TEXT(n, Get, Set)                                                                                 \
    QString Get() const override                                                                             \
    {                                                                                                        \
        return Texts[n];                                                                                     \
    }                                                                                                        \
    void Set(const QString& value) override                                                                  \
    {                                                                                                        \
        Texts[n] = value;                                                                                    \
    }
    KG_INT(1, GetScanPacked, SetScanPacked)
    KG_INT(2, GetScanMail, SetScanMail)
    KG_INT(3, GetScanOnOpen, SetScanOnOpen)
    KG_INT(4, GetArchiveDepth, SetArchiveDepth)
    KG_INT(5, GetMacros, SetMacros)
    KG_INT(6, GetRemoteTemplates, SetRemoteTemplates)
    KG_INT(7, GetScanAll, SetScanAll)
    KG_INT(8, GetHeuristics, SetHeuristics)
    KG_INT(9, GetMaxFileSizeMB, SetMaxFileSizeMB)
    KG_TEXT(10, GetIncludedExtensions, SetIncludedExtensions)
    KG_TEXT(11, GetExcludedExtensions, SetExcludedExtensions)
    KG_TEXT(12, GetExcludedFiles, SetExcludedFiles)
    KG_TEXT(13, GetExcludedFolders, SetExcludedFolders)
    KG_INT(14, GetDriveKinds, SetDriveKinds)
    KG_INT(15, GetIgnoredThreatTypes, SetIgnoredThreatTypes)
    KG_INT(16, GetMaxScanSeconds, SetMaxScanSeconds)
#undef KG_INT
#undef KG_TEXT
};

class TFakeDetection final : public IVSEDetection
{
public:
    TFakeDetection(QString name, int accuracy, int type)
        : fName(std::move(name)), fAccuracy(accuracy), fType(type)
    {
    }
    QString ThreatName() const override { return fName; }
    // The signature name and the threat name are the same text.
    QString SignatureName() const override { return fName; }
    int Accuracy() const override { return fAccuracy; }
    int ThreatType() const override { return fType; }

private:
    QString fName;
    int fAccuracy;
    int fType;
};

struct TFinding
{
    QString Member; // empty: the file itself
    QString Threat;
    int Accuracy = 1;
    // Defaults used when a finding leaves its accuracy or type unset.
    int Type = 24;
};

// Walks a file or folder and reports the findings scripted for each file, in the engine's order.
class TFakeScanner final : public IVSEScanner
{
public:
    explicit TFakeScanner(const std::map<QString, std::vector<TFinding>>& findings) : fFindings(findings) {}
    void Initialize() override {}
    void UnInitialize() override {}
    IVSESettings* GetSettings() override { return &Settings; }
    // The second argument is ignored. Events go out as Begin, then for each file BeginObject, that
    // file's findings and EndObject, then End. Each event object lives in this stack frame, so a
    // handler must not keep the pointer after it returns.
    void Scan(const QString& path, int) override
    {
        TCVSEObject top(path, QString());
        fEvents->OnBegin(&top);
        QStringList files;
        if (QFileInfo(path).isDir()) {
            // QDir::Files leaves folders out, and sorting gives a fixed order. Findings are looked
            // up by the exact path text the iterator returns, so map keys must be spelled the same
            // way.
            QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
            files.sort();
        } else {
            files << path;
        }
        for (const QString& file : files) {
            TCVSEObject object(file, QString());
            fEvents->OnBeginObject(&object);
            auto found = fFindings.find(file);
            if (found != fFindings.end()) {
                for (const TFinding& f : found->second) {
                    TCVSEObject member(file, f.Member);
                    TFakeDetection detection(f.Threat, f.Accuracy, f.Type);
                    // A finding without a member is reported on the file's object; one with a
                    // member is wrapped in BeginIn and EndIn of its own member object.
                    IVSEObject* target = f.Member.isEmpty() ? static_cast<IVSEObject*>(&object) : &member;
                    if (!f.Member.isEmpty())
                        fEvents->OnBeginInObject(&member);
                    fEvents->OnDetect(target, &detection);
                    if (!f.Member.isEmpty())
                        fEvents->OnEndInObject(&member, &detection);
                }
            }
            // EndObject and End get no detection, even when findings were reported.
            fEvents->OnEndObject(&object, nullptr);
        }
        fEvents->OnEnd(&top, nullptr);
    }
    // An area's findings are listed under its name ("Memory", "Boot", "MBR").
    void Disinfect(IVSEObject* object, int) override
    {
        // Begin and End always come. BeginObject, the detections and EndObject come only when
        // findings are listed under the object's name; they are reported on an area object with
        // the given object's type, and there are no member events.
        fEvents->OnBegin(object);
        auto found = fFindings.find(object->Name());
        if (found != fFindings.end()) {
            TCVSEObject area(object->Name(), QString(), object->Type());
            fEvents->OnBeginObject(&area);
            for (const TFinding& f : found->second) {
                TFakeDetection detection(f.Threat, f.Accuracy, f.Type);
                fEvents->OnDetect(&area, &detection);
            }
            fEvents->OnEndObject(&area, nullptr);
        }
        fEvents->OnEnd(object, nullptr);
    }
    void StopScan() override {}
    void ReloadDatFiles() override {}
    // There is no version object, so callers get null.
    IVSEVersion* GetVersion() override { return nullptr; }
    void SetEvents(IVSEScannerEvents* events) override { fEvents = events; }
    int NotFullyScannedCount() const override { return 0; }
    QStringList NotFullyScanned() const override { return {}; }

    TFakeSettings Settings;

private:
    // A reference into the creating engine's Findings, so later edits to that map are seen by
    // scans.
    const std::map<QString, std::vector<TFinding>>& fFindings;
    IVSEScannerEvents* fEvents = nullptr;
};

// A protection that reports what the test tells it to, on the test's thread. Its settings are the
// engine's, shared by every protection of one engine.
class TFakeProtection final : public IVSEActiveProtection
{
public:
    explicit TFakeProtection(TFakeSettings& settings) : fSettings(settings) {}
    void Initialize() override { Initialized = true; }
    void UnInitialize() override { Initialized = false; }
    void ReloadDatFiles() override { ++Reloads; }
    void SetScanningMode(int mode) override { Mode = mode; }
    int ScanningMode() const override { return Mode; }
    IVSESettings* GetSettings() override { return &fSettings; }
    // The object's own address serves as its handle, so each live protection gives a distinct
    // value.
    quintptr GetrawHandle() const override { return reinterpret_cast<quintptr>(this); }
    void SetEvents(IVSEProtectionEvents* events) override { fEvents = events; }
    void SetWatchedPaths(const QStringList&) override {}
    // Any nonzero mode reports inotify; 0 reports off.
    QString ActiveMode() const override { return Mode ? QStringLiteral("inotify") : QStringLiteral("off"); }

    // Reports a finding in a file (or in member of it) as the engine's delivery thread would.
    void Detect(const QString& file, const TFinding& finding)
    {
        TCVSEObject object(file, finding.Member);
        TFakeDetection detection(finding.Threat, finding.Accuracy, finding.Type);
        // A finding reported before SetEvents is dropped.
        if (fEvents)
            fEvents->OnDetect(&object, &detection);
    }

    // Flags and counters the tests read back after driving the protection.
    bool Initialized = false;
    int Reloads = 0;
    int Mode = 0;

private:
    TFakeSettings& fSettings;
    IVSEProtectionEvents* fEvents = nullptr;
};

class TFakeEngine final : public IVSEEngine
{
public:
    // Keyed by file path for scans and by area name for Disinfect.
    std::map<QString, std::vector<TFinding>> Findings;
    TFakeScanner* LastScanner = nullptr;
    TFakeProtection* LastProtection = nullptr;
    TFakeSettings ProtectionSettings;
    std::vector<int> Options;

    std::unique_ptr<IVSEScanner> CreateScanner() override
    {
        auto scanner = std::make_unique<TFakeScanner>(Findings);
        // Kept only as a raw pointer, which is valid only while the caller keeps the returned
        // scanner.
        LastScanner = scanner.get();
        return scanner;
    }
    std::unique_ptr<IVSEActiveProtection> CreateActiveProtection() override
    {
        auto protection = std::make_unique<TFakeProtection>(ProtectionSettings);
        LastProtection = protection.get();
        return protection;
    }
    int SetOption(quintptr, int option, const void*, int) override
    {
        // Records only the option number; the handle, data and size are ignored, and 0 is always
        // returned.
        Options.push_back(option);
        return 0;
    }
};

} // namespace kg::test
