/*
 * Prints an await failure as a Qt warning in the test log.
 */
#include "support/TestAsync.h"

#include <QtGlobal>

namespace nuvra::test {

void reportAwaitFailure(const std::string &what)
{
    qWarning("awaited coroutine failed: %s", what.c_str());
}

} // namespace nuvra::test
