#pragma once

#include "foundation/EventWaitingHelper.h"

#include <QString>
#include <QtGlobal>

// Named kernel objects that coordinate the programs with the rest of the product. Every
// operation reports failure by its result and never raises. Handles that stand for a state (a
// set event, a registered wait's event) stay open until the process ends, so the state outlives
// the call and disappears with the process.

// Objects are created with open security: every user, session and the service may open them.
struct TOpenSecurityAttributes
{
    unsigned mode = 0;         // permission bits of the namespace entry
    bool inheritHandle = true; // kept for callers that pass the record on
};
void MakeOpenSecurityAttributes(TOpenSecurityAttributes& attributes);

// Creates (or opens) the manual-reset event and sets it; the handle is kept for the life of the
// process, so the event and its signalled state live until the process ends.
bool SetNamedEvent(const QString& name);
// Sets the event only when it is not signalled yet, atomically across processes; true when this
// call set it.
bool SetNamedEventIfNotSet(const QString& name);
// Opens the existing event and resets it (the handle is kept); false when it does not exist.
bool ResetNamedEvent(const QString& name);
// True when the event was signalled within the time-out; false at once when it does not exist.
bool WaitNamedEvent(const QString& name, quint32 timeoutMs);
// Releases the waiters present now and leaves the event non-signalled; false when it does not
// exist.
bool PulseNamedEvent(const QString& name);

// True when a semaphore of that name exists.
bool NamedSemaphoreExists(const QString& name);
// True when another owner holds the mutex (a mutex nobody holds, or whose owner died, is free).
bool NamedMutexHeld(const QString& name);

bool GlobalAtomExists(const QString& name);
quint16 GlobalAddAtom(const QString& name); // 0 = failed
// Removes every reference of the atom (an atom added several times holds a count); 0 is ignored.
void DeleteGlobalAtom(quint16 atom);

// The named objects of the system. Names are used exactly as written: the pulsed status event
// and the tray application's session mutex carry their identifier without braces.

// Semaphores of other components: when either exists, the scan runner does not run.
inline constexpr char cScanConflictSemaphoreName1[] = "Global\\{92C15260-9DDA-4758-B8D6-A395884C259F}";
inline constexpr char cScanConflictSemaphoreName2[] = "Global\\{07F4E67F-4AA7-4BEB-AF30-B4CA9C6F9061}";
// Set by another component while it is busy: when signalled, the scan runner does not run.
inline constexpr char cComponentBusyEventName[] = "Global\\{ECD75E45-7D5F-45F2-95E5-791E1B5C49CA}";
// The scan runner's running marker: set at start-up, reset when it ends.
inline constexpr char cScanRunnerRunningEventName[] = "Global\\{A20EDFEA-5E47-4DFE-8EFA-44BC0D78D6BC}";
// Set by another component to ask the running scan to stop (the scan runner waits on it).
inline constexpr char cScanCancelEventName[] = "Global\\{2952E68F-A80C-4799-B306-DFBFD756C3F9}";
// Pulsed by the scan runner whenever the state of a scan changes.
inline constexpr char cScanStatusEventName[] = "Global\\D91E3D60-D4D1-4CC6-A645-EFA994AB28A8";
// The product's tray application holds one mutex per session: "Session\<n>\<id>".
inline constexpr char cTrayAppMutexFormat[] = "Session\\%d\\%s";
inline constexpr char cTrayAppMutexId[] = "68EFAAB9-41B0-45B4-AAB5-457AE5FD0BB1";
QString TrayAppMutexName(int sessionId);
// Global atoms of the alerts on screen.
inline constexpr char cUpdateAlertAtomName[] = "{A54FD35A-B23A-42CD-B776-D0057456E462}";
inline constexpr char cCustomAlertAtomName[] = "{E99E4694-DE9E-4BCB-B3B3-8F4DF7D6768F}";
// Added by another component while a restart question is on screen.
inline constexpr char cRestartQuestionAtomName[] = "{5D61AC0A-B521-4136-B562-DF6A132D1067}";
