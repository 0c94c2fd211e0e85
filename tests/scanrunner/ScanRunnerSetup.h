#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What a real run of the scan runner needs inside the test's private platform root: the product
// registered as installed, "KeelGuard.dll" in the shared library folder, the project's
// signatures, a mount table whose only local drive is a folder of the root, and the on-demand
// actions quarantine then delete. The settings server and the display are the test's own
// (TPrivateSettingsBus, TTrayDisplay).
namespace kg::test {

// Prepares the root as described; the drive is "<root>/drive" and starts empty.
void InstallProductForScans();
QString DriveFolder();
// Changes one setting through kgsettings on the private bus; fails the test when it cannot.
void SetSetting(const QString& group, const QString& key, const QString& value);

// The samples every run finds: the test string, a zip with an infected member, a nested archive,
// generated samples, one file whose name is not UTF-8, and clean files.
struct TSample
{
    QByteArray Path; // native bytes, absolute
    QByteArray Content;
};
QList<TSample> WriteSampleTree(const QString& folder);
// count clean files in subfolders of folder, 100 to a folder.
void WriteCleanFiles(const QString& folder, int count);

// KGSysAnalyzer started with the test process's environment (display, bus, root).
std::unique_ptr<QProcess> StartScanRunner();
// Waits for the end while calling tick about every 50 ms; the exit code, -2 when it did not end
// within the time (it is killed), -3 when it crashed or was killed.
int WaitForScanRunner(QProcess& process, const std::function<void()>& tick = {}, int timeoutMs = 120000);

// The quarantine and the history as kgscan prints them.
QStringList QuarantineList();
QStringList HistoryLines();

} // namespace kg::test
