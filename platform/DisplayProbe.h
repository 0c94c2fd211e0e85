#pragma once

#include <QByteArray>
#include <QByteArrayList>

namespace kg::platform {

// Whether a graphical program could start its Qt platform here, asked before Qt starts: Qt
// itself ends in an abort, with its own lines on standard error, when the platform cannot start.
//
// The platforms tried are those of QT_QPA_PLATFORM ("name[:options]" entries separated by ";"),
// else X11, with Wayland first in a Wayland session. One of them must have its plugin installed
// and, for X11 and Wayland, a display that accepts a connection within timeoutMs (the probe
// runs in a child process, so a display that never answers cannot hold the program).
//
// True when one can start; otherwise false with the reason for the first one tried
// ("DISPLAY is not set", "the X display :4093 cannot be opened", "the Qt platform \"foo\" is not
// installed").
bool CanStartGuiPlatform(QByteArray* reason, int timeoutMs = 5000);

// The platform names CanStartGuiPlatform tries, in order.
QByteArrayList GuiPlatformCandidates();

} // namespace kg::platform
