#include "audio/SystemAudio.h"

namespace nuvra {

SystemAudio::Failure SystemAudio::Failure::noDisplay(QString detail)
{
    return {Kind::noDisplay, QStringLiteral("Não encontrei a saída de som do computador para gravar."),
            std::move(detail)};
}

} // namespace nuvra
