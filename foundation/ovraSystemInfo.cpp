/*
 * Works out once per process which Windows version the running system counts as, and whether it is
 * 64-bit, and answers version questions from that cached result. The classification is computed
 * lazily by the first caller of any query, or early through InitializeSystemInfo. The range tests
 * rely on the wv codes being ordered, so that XP through Win8 form one contiguous band. The file
 * also starts programs in the active console user's session through the platform's process
 * helpers.
 */
#include "foundation/ovraSystemInfo.h"

#include "foundation/EventWaitingHelper.h"
#include "platform/Processes.h"

#include <mutex>

namespace {

using kg::platform::TOsPlatform;
using kg::platform::TOsVersionFacts;

std::once_flag gClassifiedOnce;
TWindowsClassification gClassification;

// The first call from any thread runs the classification. Later calls return the stored result
// without asking the platform again.
const TWindowsClassification& Classification()
{
    std::call_once(gClassifiedOnce, [] {
        gClassification = ClassifyWindowsVersion(kg::platform::OsVersionFacts(),
                                                 kg::platform::NativeProcessorArchitecture());
    });
    return gClassification;
}

// Picks a version from the platform family and the major.minor pair. For example, NT 6.1 gives
// wvWin7 on a workstation and wvUnknown on a server.
quint8 ClassifyCode(const TOsVersionFacts& facts)
{
    const quint32 major = facts.majorVersion;
    const quint32 minor = facts.minorVersion;
    switch (facts.platform) {
    case TOsPlatform::opWin32s:
        return wvWin32s;
    case TOsPlatform::opWindows9x: {
        // The release letter sits in the second character of the service-pack text (" B").
        const QChar letter = facts.servicePack.size() >= 2 ? facts.servicePack.at(1) : QChar();
        // A service-pack text of " C" gives the letter 'C', so 4.0 classifies as wvWin95OSR2.
        if (major == 4 && minor == 0)
            return (letter == QLatin1Char('B') || letter == QLatin1Char('C')) ? wvWin95OSR2 : wvWin95;
        if (major == 4 && minor == 10)
            return letter == QLatin1Char('A') ? wvWin98SE : wvWin98;
        if (major == 4 && minor == 90)
            return wvWinME;
        return wvUnknown;
    }
    case TOsPlatform::opNT:
        if (major == 6 && minor == 2)
            return facts.workstation ? wvWin8 : wvUnknown;
        if (major == 6 && minor == 1)
            return facts.workstation ? wvWin7 : wvUnknown;
        if (major == 6 && minor == 0)
            return facts.workstation ? wvWinVista : wvWinServer2008;
        if (major == 5 && minor == 2)
            return facts.workstation ? wvWinXP : wvWinServer2003;
        if (major == 5 && minor == 1)
            return wvWinXP;
        if (major == 5 && minor == 0)
            return wvWin2000;
        // Both NT 3.x and NT 4 land here as wvWinNT, because the 5.x cases are handled above.
        if (major <= 4)
            return wvWinNT;
        return wvUnknown;
    }
    return wvUnknown;
}

// Both bounds are inclusive.
bool CodeBetween(int low, int high)
{
    const int code = GetWindowsVersionCode();
    return code >= low && code <= high;
}

} // namespace

QString WindowsVersionName(int code)
{
    static const char* const names[] = {
        "Unknown", "Win32s",  "Win95", "Win95OSR2",     "Win98",    "Win98SE",       "WinME", "WinNT351",
        "WinNT",   "Win2000", "WinXP", "WinServer2003", "WinVista", "WinServer2008", "Win7",  "Win8",
    };
    // Codes outside 0..wvWin8 give an empty string instead of indexing past the table.
    if (code < 0 || code > wvWin8)
        return {};
    return QString::fromLatin1(names[code]);
}

TWindowsClassification ClassifyWindowsVersion(const TOsVersionFacts& facts, quint16 nativeArchitecture)
{
    TWindowsClassification result;
    result.code = ClassifyCode(facts);
    // The native architecture is consulted only for XP through Win8. For every other code, is64
    // keeps its default.
    if (result.code >= wvWinXP && result.code <= wvWin8) {
        result.is64 = nativeArchitecture == kg::platform::paAMD64 ||
                      nativeArchitecture == kg::platform::paIA64 ||
                      nativeArchitecture == kg::platform::paArm64;
    }
    return result;
}

void InitializeSystemInfo()
{
    Classification();
}

int GetWindowsVersionCode()
{
    return Classification().code;
}

bool IsWindowsNTFamily()
{
    return CodeBetween(wvWinNT351, wvWin8);
}

bool IsWindowsNT4Or2000()
{
    return CodeBetween(wvWinNT, wvWin2000);
}

bool IsWindowsVistaOrLater()
{
    return CodeBetween(wvWinVista, wvWin8);
}

bool IsWindowsXPOrLater()
{
    return CodeBetween(wvWinXP, wvWin8);
}

bool IsWindows64()
{
    return Classification().is64;
}

// Uses the system's user sessions. The overload below takes an injected session source.
qint32 RunInUserSession(const QString& applicationPath, const QString& parameters, bool noWindow, bool wait,
                        const QString& desktop, int showState)
{
    return RunInUserSession(kg::platform::SystemUserSessions(), applicationPath, parameters, noWindow, wait,
                            desktop, showState);
}

qint32 RunInUserSession(const kg::platform::IUserSessions& sessions, const QString& applicationPath,
                        const QString& parameters, bool noWindow, bool wait, const QString& desktop,
                        int showState)
{
    // Desktops and show states have no counterpart here: a started program opens its own windows.
    Q_UNUSED(desktop);
    Q_UNUSED(showState);
    qint32 result = -1;
    try {
        QString commandLine = parameters;
        // The path is wrapped in quotes unless it already has them. For example, C:\A\b.exe with
        // -q becomes "C:\A\b.exe" -q, and a lone quote becomes "". With an empty path, the
        // parameters alone form the command line.
        if (!applicationPath.isEmpty()) {
            QString quoted = applicationPath;
            if (!quoted.startsWith(QLatin1Char('"')))
                quoted.prepend(QLatin1Char('"'));
            if (quoted.size() < 2 || !quoted.endsWith(QLatin1Char('"')))
                quoted.append(QLatin1Char('"'));
            commandLine = quoted + QLatin1Char(' ') + parameters;
        }

        kg::platform::TConsoleSession session;
        // With no active console session the result stays -1 and nothing is started.
        if (!sessions.ActiveConsoleSession(session))
            return result;

        kg::platform::TLaunchOptions options;
        if (!kg::platform::CallerMayActAsOtherUsers()) {
            // Without the right to act as another user the program runs as the caller, in a new
            // console, whatever the window flag says.
            options.newSession = true;
        } else {
            options.asUser = &session.user;
            options.noWindow = noWindow;
            options.newSession = !noWindow;
        }
        pid_t pid = -1;
        const quint32 error = kg::platform::LaunchProcess(commandLine, options, pid);
        // A launch error code is returned as the result itself.
        if (error != 0)
            return static_cast<qint32>(error);
        result = 0;
        if (!wait) {
            // When not waiting, the process handle is released and 0 is returned once the launch
            // succeeds.
            kg::platform::ReleaseProcess(pid);
            return result;
        }
        qint32 exitCode = -1;
        // Pending messages are processed while waiting. A failed wait gives -1; otherwise the
        // child's exit code becomes the result.
        if (kg::platform::WaitForProcessExit(
                pid, [] { ProcessPendingMessages(); }, exitCode) != 0)
            return -1;
        result = exitCode;
    } catch (...) {
        // Starting a program never fails its caller; the result stays what was reached.
    }
    return result;
}
