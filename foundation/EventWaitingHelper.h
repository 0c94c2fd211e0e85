#pragma once

#include <QString>
#include <QtGlobal>

// Waits on named events that run a callback on a background thread, and the message pump used by
// code that waits on the main thread in short slices.

// Receives the registration's context and whether the wait timed out (never, for these waits).
using TWaitCallback = void (*)(void* context, bool timedOut);

// Creates (or opens) the named manual-reset event with open security and starts waiting on it
// with no time-out. The callback runs on a background thread each time the wait is satisfied;
// without runOnce it runs again while the event stays signalled, so it must be harmless when
// repeated. The event handle stays open for the life of the process. Returns 0 when the event
// cannot be created (a name used by another kind of object) or the wait cannot be registered.
quintptr RegisterNamedEventWait(const QString& name, bool runOnce, TWaitCallback callback, void* context);

// Cancels a registered wait without waiting for a callback that is running at this moment.
// False for 0 or an unknown handle.
bool UnregisterNamedEventWait(quintptr waitHandle);

// Dispatches every event waiting for the calling thread when an application object exists;
// does nothing otherwise.
void ProcessPendingMessages();
