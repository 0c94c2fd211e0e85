#pragma once

#include "foundation/ovraDateTime.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

// What the default assertion handling raises.
class EAssertionFailed : public std::runtime_error
{
public:
    EAssertionFailed(const QString& message, const QString& fileName, int lineNumber);
    QString Message() const { return fMessage; }
    QString FileName() const { return fFileName; }
    int LineNumber() const { return fLineNumber; }

private:
    QString fMessage;
    QString fFileName;
    int fLineNumber;
};

// An assertion handler; the chain is process-wide.
using TAssertionHandler = void (*)(const QString& message, const QString& fileName, int lineNumber,
                                   const void* address);
// Installs a handler and returns the one it replaces.
TAssertionHandler SetAssertionHandler(TAssertionHandler handler);
// Raises EAssertionFailed.
void DefaultAssertionHandler(const QString& message, const QString& fileName, int lineNumber,
                             const void* address);

// The project-wide assertion: when the condition is false the message goes to the handler.
// Messages starting with "&" are logged to "Common.log", with "!" sent to standard error.
void Assert(bool condition, const QString& message);
void Assert(bool condition, const QString& message, const char* fileName, int lineNumber);

// "<common data>/logs/<fileName>"; creates the folder (2775 of the group keelguard when the
// machine has it, else 0755). Empty when the folder is refused (see platform/FolderTrust.h):
// the refusal goes to standard error and the lines are lost.
QString GetLogFilePath(const QString& fileName);
// Appends "[MM/dd/yy hh:mm:ss] message\r\n" (separators of the user's locale) in UTF-8; never
// raises, a line that cannot be written is lost. Never writes through a link or into anything
// but a plain file; a new file is 0660 of the group keelguard when the machine has it.
void WriteLogLine(const QString& filePath, const QString& message, bool withMilliseconds = false,
                  const IClock& clock = SystemClock());
// The hook routing marked messages ("&" log, "!" standard error) and handing the rest on.
void LogAssertionHandler(const QString& message, const QString& fileName, int lineNumber,
                         const void* address);
// Takes a finished trace line; records nothing.
void LogTrace(const QString& line);
// Creates the event-log source configuration under HKLM when its key is missing.
void RegisterEventLogSources();
// The event source names, "Keel Guard" first.
QStringList GetEventLogSourceNames();

// The start-up step: holds the "Common.log" path, deletes the old log (when the folder does not
// let this user delete another user's log, the new lines follow it and the log says why),
// installs the hook, routes
// the platform layer's notices (also those of earlier steps) to the log and registers the
// event-log sources.
void InitializeLogging();
// The "Common.log" path held by InitializeLogging (empty before).
QString GetCommonLogPath();
