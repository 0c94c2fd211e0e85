#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kg::platform {

// Turns SIGTERM and SIGINT (logout, a service stop, Ctrl-C) into a call on the thread that
// created the instance (its event loop must run), so that a program can end through its own
// closing steps instead of dying where it stands. One instance per process; while it lives it
// owns the two signals' handlers, and the destructor gives them back their default action.
class TTerminationSignals final
{
public:
    explicit TTerminationSignals(std::function<void(int signalNumber)> onTermination);
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // False when the handlers could not be installed (another instance holds them).
    bool Installed() const { return fNotifier != nullptr; }

private:
    void ReadPending();

    std::function<void(int)> fOnTermination;
    std::unique_ptr<QSocketNotifier> fNotifier;
};

} // namespace kg::platform
