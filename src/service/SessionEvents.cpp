/*
 * Hands out one shared SessionEvents object, built on first use.
 */
#include "service/SessionEvents.h"

namespace nuvra {

SessionEvents &SessionEvents::instance()
{
    static SessionEvents events;
    return events;
}

} // namespace nuvra
