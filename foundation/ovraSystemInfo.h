#pragma once

#include "platform/OsFacts.h"

#include <QString>

namespace kg::platform {
class IUserSessions;
}

// Windows version codes, in the order the product has always numbered them.
enum TWindowsVersion : quint8
{
    wvUnknown = 0,
    wvWin32s = 1,
    wvWin95 = 2,
    wvWin95OSR2 = 3,
    wvWin98 = 4,
    wvWin98SE = 5,
    wvWinME = 6,
    wvWinNT351 = 7,
    wvWinNT = 8,
    wvWin2000 = 9,
    wvWinXP = 10,
    wvWinServer2003 = 11,
    wvWinVista = 12,
    wvWinServer2008 = 13,
    wvWin7 = 14,
    wvWin8 = 15,
};

// "Unknown", "Win32s", ... "Win8"; empty for a code outside 0..15.
QString WindowsVersionName(int code);

struct TWindowsClassification
{
    quint8 code = wvUnknown;
    bool is64 = false;
};

// The pure classification of version facts; the architecture counts only from XP on. 64-bit
// architectures are AMD64, IA64 and ARM64.
TWindowsClassification ClassifyWindowsVersion(const kg::platform::TOsVersionFacts& facts,
                                              quint16 nativeArchitecture);

// Classifies this machine once (a start-up step; the getters below call it when needed).
void InitializeSystemInfo();

int GetWindowsVersionCode();
bool IsWindowsNTFamily();     // codes 7..15
bool IsWindowsNT4Or2000();    // codes 8, 9
bool IsWindowsVistaOrLater(); // codes 12..15
bool IsWindowsXPOrLater();    // codes 10..15
bool IsWindows64();

// Window show states the launch accepts; kept for callers that pass them through.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// Starts a program as the user of the active console session. Returns -1 when no session is
// active, the exit code when waiting, 0 when started without waiting, or the system error code
// of the failure. Never raises. While waiting, the caller's messages keep being processed.
qint32 RunInUserSession(const QString& applicationPath, const QString& parameters, bool noWindow, bool wait,
                        const QString& desktop = QString(), int showState = SW_SHOWNORMAL);
// The same against a given session source (tests pose sessions through it).
qint32 RunInUserSession(const kg::platform::IUserSessions& sessions, const QString& applicationPath,
                        const QString& parameters, bool noWindow, bool wait,
                        const QString& desktop = QString(), int showState = SW_SHOWNORMAL);
