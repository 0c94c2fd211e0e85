#pragma once

#include <QString>
#include <QStringList>

// Problems the platform layer found and dealt with by itself, such as a damaged file it kept
// aside. They go to standard error until a program installs a sink; the sink then also receives
// the notices reported before it was installed, so a program that starts its log after its
// first registry read still records what that read found.
namespace kg::platform {

using TNoticeSink = void (*)(const QString& text);

// Installs the sink (null: back to standard error) and hands it the notices kept so far.
void SetNoticeSink(TNoticeSink sink);
void ReportNotice(const QString& text);

// Renames a damaged file to "<path>.damaged-<yyyyMMdd-hhmmss>[-N]", a name not taken yet, and its
// companion files ("<path><suffix>", when present) to the same name plus their suffix. The
// companions go first, so a file created afresh at the path never meets the old ones. Returns the
// new name, or empty when the file could not be moved.
QString KeepDamagedFileAside(const QString& path, const QStringList& companionSuffixes = {});

} // namespace kg::platform
