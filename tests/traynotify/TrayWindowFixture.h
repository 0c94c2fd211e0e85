#pragma once

#include "traynotify/TrayStatusMain.h"

#include <QPointer>
#include <QStringList>

#include <functional>
#include <gtest/gtest.h>

namespace kg::test {

// Lets the window's events, timers and deferred deletions run for about ms milliseconds.
void ProcessEventsFor(int ms);

// Runs events until the condition holds or the time runs out; the last result.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000);

// The tray window opened as the program opens it, offscreen; freed after each test.
class TrayWindowFixture : public ::testing::Test
{
protected:
    // A context as the installed program has it, with the arguments given.
    static TTrayNotifyContext Context(const QStringList& arguments);
    // Opens the window, counts its end requests and lets its first events run.
    TfrmKGTrayNotifyMain* Open(const TTrayNotifyContext& context);
    void TearDown() override;

    QPointer<TfrmKGTrayNotifyMain> fWindow;
    int fEndSignals = 0;
};

} // namespace kg::test
