#pragma once

class QWidget;

namespace nuvra {

// Asks the window manager to show the window on every workspace. Only X11 has a way to ask (EWMH's
// _NET_WM_DESKTOP); elsewhere this does nothing. Call before the window is first shown.
void showOnAllWorkspaces(QWidget *window);

} // namespace nuvra
