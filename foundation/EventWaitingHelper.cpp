#include "foundation/EventWaitingHelper.h"

#include "platform/NamedObjects.h"

#include <QCoreApplication>

#include <mutex>
#include <vector>

using kg::platform::TNamedEvent;

namespace {

// The events of registered waits stay open for the life of the process, as the waits' owners
// expect the event to outlive an unregistered wait.
void KeepEventOpen(TNamedEvent event)
{
    static auto* lock = new std::mutex;
    static auto* kept = new std::vector<TNamedEvent>;
    std::lock_guard<std::mutex> guard(*lock);
    kept->push_back(std::move(event));
}

} // namespace

quintptr RegisterNamedEventWait(const QString& name, bool runOnce, TWaitCallback callback, void* context)
{
    if (!callback)
        return 0;
    TNamedEvent event(name, kg::platform::TOpenMode::omCreateOrOpen);
    if (!event.IsValid())
        return 0;
    const quintptr handle =
        kg::platform::RegisterEventWait(event, runOnce, kg::platform::cInfiniteTimeout,
                                        [callback, context](bool timedOut) { callback(context, timedOut); });
    KeepEventOpen(std::move(event));
    return handle;
}

bool UnregisterNamedEventWait(quintptr waitHandle)
{
    return waitHandle != 0 && kg::platform::UnregisterEventWait(waitHandle);
}

void ProcessPendingMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
