/*
 * Gives the engine tests shared setup and an event log. The setup helpers return the sample bytes,
 * copy the test signature files into the engine's definitions folder, run the corpus generator and
 * build engine options. TEventRecorder installs a handler for each scanner event and turns each
 * event into a text line appended under a mutex. OrderProblem later replays those lines to check
 * that objects, members and detections nest as the engine must report them.
 */
#include "tests/avengine/EngineTestSupport.h"

#include "tests/TestPaths.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace kg::test {

QByteArray EicarBytes()
{
    // Decoded from hex on each call, so every caller gets an equal array.
    return QByteArray::fromHex("58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354"
                               "414e444152442d414e544956495255532d544553542d46494c452124482b482a");
}

void InstallSignatures()
{
    const QString target = EngineDefinitionsFolder();
    QDir source(QStringLiteral(KG_TEST_DATA_DIR "/avengine/definitions"));
    // The ? matches any one character, so any three-letter extension ending in db is copied.
    for (const QString& name : source.entryList({QStringLiteral("*.?db")}, QDir::Files)) {
        // QFile::copy will not overwrite, so an older copy is removed first; the name is appended
        // with no separator, so the target path must end in one.
        QFile::remove(target + name);
        ASSERT_TRUE(QFile::copy(source.filePath(name), target + name)) << name.toStdString();
    }
}

void MakeCorpus(const QString& folder)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(KG_TEST_DATA_DIR "/avengine/make_corpus.py"), folder});
    ASSERT_TRUE(python.waitForFinished(60000));
    // Only standard error is shown on failure; the script's standard output is never read.
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
}

TClamEngineOptions TestEngineOptions(int workers)
{
    TClamEngineOptions options;
    options.Workers = workers;
    options.FollowDefinitionsSignal = false;
    return options;
}

TEventRecorder::TEventRecorder(TCVSEScanner& scanner)
{
    // Formats an object as its name, or name|member for an archive member, and as <null> when
    // there is no object.
    auto name = [](IVSEObject* object) {
        return object ? object->Name() + (object->ArchiveName().isEmpty()
                                              ? QString()
                                              : QLatin1Char('|') + object->ArchiveName())
                      : QStringLiteral("<null>");
    };
    // Each handler captures this, so the recorder has to outlive every scan that can still raise
    // events.
    scanner.OnBeginHandler = [this](TCVSEScanner*, IVSEObject*) { Add(QStringLiteral("Begin")); };
    scanner.OnBeginObjectHandler = [this, name](TCVSEScanner*, IVSEObject* object) {
        Add(QStringLiteral("BeginObject ") + name(object));
    };
    scanner.OnBeginInObjectHandler = [this, name](TCVSEScanner*, IVSEObject* object) {
        Add(QStringLiteral("BeginIn ") + name(object));
    };
    scanner.OnDetectHandler = [this](TCVSEScanner*, IVSEObject* object, IVSEDetection* detection) {
        // The three-argument arg fills %1 to %3 in one pass, so a name holding a percent sign is
        // not substituted again; the two numeric arg calls then fill %4 and %5. A finding in the
        // file itself leaves the member field empty, as in a||Threat|...
        Add(QStringLiteral("Detect %1|%2|%3|%4|%5")
                .arg(object->Name(), object->ArchiveName(), detection->ThreatName())
                .arg(detection->Accuracy())
                .arg(detection->ThreatType()));
    };
    scanner.OnEndInObjectHandler = [this, name](TCVSEScanner*, IVSEObject* object, IVSEDetection*) {
        Add(QStringLiteral("EndIn ") + name(object));
    };
    scanner.OnEndObjectHandler = [this, name](TCVSEScanner*, IVSEObject* object, IVSEDetection*) {
        // The suffix is added when the object lists anything not fully scanned, which is why
        // OrderProblem matches EndObject by prefix.
        Add(QStringLiteral("EndObject ") + name(object) +
            (object->NotFullyScanned().isEmpty() ? QString() : QStringLiteral("|not fully")));
    };
    scanner.OnEndHandler = [this](TCVSEScanner*, IVSEObject*, IVSEDetection*) { Add(QStringLiteral("End")); };
}

void TEventRecorder::Add(const QString& line)
{
    {
        // The lock covers only the append; AfterEvent runs after it is released, so a callback
        // that calls Events or Detections does not deadlock on the non-recursive mutex.
        std::lock_guard<std::mutex> guard(fLock);
        fEvents << line;
    }
    if (AfterEvent)
        AfterEvent(line);
}

QStringList TEventRecorder::Events() const
{
    std::lock_guard<std::mutex> guard(fLock);
    return fEvents;
}

QStringList TEventRecorder::Detections() const
{
    QStringList detections;
    // Strips the seven characters of "Detect ", so "Detect a||T|1|2" becomes "a||T|1|2".
    for (const QString& line : Events())
        if (line.startsWith(QLatin1String("Detect ")))
            detections << line.mid(7);
    return detections;
}

QString TEventRecorder::OrderProblem() const
{
    const QStringList events = Events();
    // Needs exactly one Begin and one End, at the two ends; an empty log fails here too.
    if (events.isEmpty() || events.first() != QLatin1String("Begin") ||
        events.last() != QLatin1String("End") || events.count(QStringLiteral("Begin")) != 1 ||
        events.count(QStringLiteral("End")) != 1)
        return QStringLiteral("Begin and End must come once, first and last");
    QString object;
    QStringList members;
    // Walks the lines between Begin and End, keeping one open object and a stack of open members.
    // For Begin, BeginObject a, BeginIn a|m, Detect a|m|T|1|2, EndIn a|m, EndObject a, End it
    // returns an empty text.
    for (int i = 1; i < events.size() - 1; ++i) {
        const QString& line = events[i];
        if (line.startsWith(QLatin1String("BeginObject "))) {
            if (!object.isEmpty())
                return QStringLiteral("object inside object at ") + line;
            object = line.mid(12);
        } else if (line.startsWith(QLatin1String("EndObject "))) {
            // A prefix match lets "EndObject a|not fully" close object a, and every member has to
            // be closed before its object is.
            if (!line.mid(10).startsWith(object) || object.isEmpty() || !members.isEmpty())
                return QStringLiteral("unbalanced ") + line;
            object.clear();
        } else if (line.startsWith(QLatin1String("BeginIn "))) {
            if (object.isEmpty())
                return QStringLiteral("member outside an object: ") + line;
            members << line.mid(8);
        } else if (line.startsWith(QLatin1String("EndIn "))) {
            // Members must close in the reverse order of opening.
            if (members.isEmpty() || members.last() != line.mid(6))
                return QStringLiteral("unbalanced ") + line;
            members.removeLast();
        } else if (line.startsWith(QLatin1String("Detect "))) {
            if (object.isEmpty())
                return QStringLiteral("detection outside an object: ") + line;
        } else {
            return QStringLiteral("unexpected ") + line;
        }
    }
    return object.isEmpty() ? QString() : QStringLiteral("object left open");
}

} // namespace kg::test
