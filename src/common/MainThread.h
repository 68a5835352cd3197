#pragma once

#include <functional>

namespace nuvra {

// Hands fn to the GUI thread's event loop; callable from any thread. State of the session, the recorder and
// the views changes only there.
void runOnGuiThread(std::function<void()> fn);

bool isGuiThread();

} // namespace nuvra
