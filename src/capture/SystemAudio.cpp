#include "capture/SystemAudio.h"

#include "common/PlatformTexts.h"

namespace nuvra {

SystemAudio::Failure SystemAudio::Failure::noDisplay(QString detail)
{
    return {Kind::noDisplay, texts::noOutputToRecord(), std::move(detail)};
}

} // namespace nuvra
