#pragma once

#include <QCoroTask>

#include <functional>
#include <string>

namespace nuvra {

// Lets a started coroutine run on with nobody awaiting it. QCoro would drop an exception escaping such a task
// without a trace; here it reaches the unhandled-exception handler instead.
void detach(QCoro::Task<> task);

// The program's handler ends it with the message (an exception there is a bug, and its state is unknown);
// tests may install their own. Returns the previous handler.
using UnhandledExceptionHandler = std::function<void(const std::string &what)>;
UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler);

} // namespace nuvra
