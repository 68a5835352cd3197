#include "capture/PulseSystemAudio.h"

namespace nuvra {

namespace {

SystemAudio::Failure failureFor(const PulseSession::Failure &failure)
{
    using Kind = SystemAudio::Failure::Kind;
    auto detail = QString::fromStdString(failure.detail);
    switch (failure.problem) {
    case PulseSession::Problem::noServer:
        return {Kind::noServer, QStringLiteral("Não encontrei o servidor de som do computador."), detail};
    case PulseSession::Problem::noAnswer:
        return {Kind::noServer, QStringLiteral("O servidor de som do computador não respondeu."), detail};
    case PulseSession::Problem::noDevice:
    case PulseSession::Problem::notAMicrophone:
        return SystemAudio::Failure::noDisplay(detail);
    case PulseSession::Problem::refused:
        return {Kind::refused, QStringLiteral("O servidor de som não deixou gravar a saída de som do computador."),
                detail};
    case PulseSession::Problem::stopped:
        break;
    }
    return {Kind::stopped, QStringLiteral("A gravação do som do computador foi encerrada antes de começar."), detail};
}

} // namespace

QCoro::Task<Expected<void, SystemAudio::Failure>> PulseSystemAudio::start(OnBuffer onBuffer)
{
    const auto started = co_await m_capture.start(std::move(onBuffer));
    if (!started)
        co_return unexpected(failureFor(started.error()));
    co_return Expected<void, Failure>();
}

QCoro::Task<> PulseSystemAudio::stop()
{
    return m_capture.stop();
}

} // namespace nuvra
