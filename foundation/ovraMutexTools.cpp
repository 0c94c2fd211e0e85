#include "foundation/ovraMutexTools.h"

#include "platform/NamedObjects.h"

#include <map>
#include <mutex>

using kg::platform::TNamedEvent;
using kg::platform::TNamedMutex;
using kg::platform::TNamedSemaphore;
using kg::platform::TOpenMode;
using kg::platform::TWaitResult;

namespace {

// Event handles that stand for a state (set or reset by this process) stay open until the
// process ends, one per name.
std::mutex& KeptEventsLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<QString, TNamedEvent>& KeptEvents()
{
    static auto* events = new std::map<QString, TNamedEvent>;
    return *events;
}

// The kept handle for the name, opening (or creating) it when there is none yet.
TNamedEvent* KeptEvent(const QString& name, TOpenMode mode)
{
    std::lock_guard<std::mutex> lock(KeptEventsLock());
    auto& events = KeptEvents();
    const auto found = events.find(name);
    if (found != events.end())
        return &found->second;
    TNamedEvent event(name, mode);
    if (!event.IsValid())
        return nullptr;
    return &events.emplace(name, std::move(event)).first->second;
}

} // namespace

void MakeOpenSecurityAttributes(TOpenSecurityAttributes& attributes)
{
    attributes.mode = kg::platform::cOpenObjectMode;
    attributes.inheritHandle = true;
}

bool SetNamedEvent(const QString& name)
{
    TNamedEvent* event = KeptEvent(name, TOpenMode::omCreateOrOpen);
    return event && event->Set();
}

bool SetNamedEventIfNotSet(const QString& name)
{
    TNamedEvent* event = KeptEvent(name, TOpenMode::omCreateOrOpen);
    return event && event->SetIfNotSignalled();
}

bool ResetNamedEvent(const QString& name)
{
    TNamedEvent* event = KeptEvent(name, TOpenMode::omOpenExisting);
    return event && event->Reset();
}

bool WaitNamedEvent(const QString& name, quint32 timeoutMs)
{
    TNamedEvent event(name, TOpenMode::omOpenExisting);
    return event.IsValid() && event.Wait(timeoutMs) == TWaitResult::Signalled;
}

bool PulseNamedEvent(const QString& name)
{
    TNamedEvent event(name, TOpenMode::omOpenExisting);
    return event.IsValid() && event.Pulse();
}

bool NamedSemaphoreExists(const QString& name)
{
    return TNamedSemaphore(name, TOpenMode::omOpenExisting).IsValid();
}

bool NamedMutexHeld(const QString& name)
{
    TNamedMutex mutex(name, TOpenMode::omCreateOrOpen);
    if (!mutex.IsValid())
        return false;
    switch (mutex.Wait(0)) {
    case TWaitResult::Signalled:
    case TWaitResult::Abandoned:
        // Taken: nobody else holds it. An abandoned mutex's owner is gone, so it is not held
        // either; taking it must not leave this thread as its new owner.
        mutex.Release();
        return false;
    case TWaitResult::TimedOut:
        return true;
    case TWaitResult::Failed:
        break;
    }
    return false;
}

bool GlobalAtomExists(const QString& name)
{
    return kg::platform::GlobalAtomFind(name) != 0;
}

quint16 GlobalAddAtom(const QString& name)
{
    return kg::platform::GlobalAtomAdd(name);
}

void DeleteGlobalAtom(quint16 atom)
{
    if (atom == 0)
        return;
    // An atom added several times holds a count; every reference goes.
    while (kg::platform::GlobalAtomDelete(atom)) {
    }
}

QString TrayAppMutexName(int sessionId)
{
    return QString::asprintf(cTrayAppMutexFormat, sessionId, cTrayAppMutexId);
}
