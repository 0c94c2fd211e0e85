#pragma once

#include "avengine/ovraClamEngine.h"
#include "avengine/ovraVSEWrappers.h"
#include "tests/support/TestSupport.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <ostream>

namespace kg::test {

// The standard anti-virus test string.
QByteArray EicarBytes();
// Copies the project's signature set into the engine's definitions folder of the private root.
void InstallSignatures();
// Writes the sample corpus (tests/data/avengine/make_corpus.py) into folder.
void MakeCorpus(const QString& folder);
// An engine over the installed signatures that ignores the system bus.
TClamEngineOptions TestEngineOptions(int workers = 2);

// Records a scanner's events as text lines:
//   "Begin", "BeginObject <name>", "BeginIn <name>|<member>", "Detect <name>|<member>|<threat>|
//   <accuracy>|<type>", "EndIn <name>|<member>", "EndObject <name>[|not fully]", "End".
class TEventRecorder final
{
public:
    explicit TEventRecorder(TCVSEScanner& scanner);
    QStringList Events() const;
    // The "Detect" lines without their prefix.
    QStringList Detections() const;
    // Checks the order rules; returns an empty text or what is wrong.
    QString OrderProblem() const;
    // Called after each event (may stop the scan).
    std::function<void(const QString& line)> AfterEvent;

private:
    void Add(const QString& line);
    mutable std::mutex fLock;
    QStringList fEvents;
};

} // namespace kg::test
