#include "capture/PulseMicrophoneSource.h"

namespace nuvra {

namespace {

MicrophoneSource::Failure failureFor(const PulseSession::Failure &failure)
{
    using Kind = MicrophoneSource::Failure::Kind;
    auto detail = QString::fromStdString(failure.detail);
    switch (failure.problem) {
    case PulseSession::Problem::noServer:
        return {Kind::noServer, QStringLiteral("Não encontrei o servidor de som do computador."), detail};
    case PulseSession::Problem::noAnswer:
        return {Kind::noServer, QStringLiteral("O servidor de som do computador não respondeu."), detail};
    case PulseSession::Problem::noDevice:
        return {Kind::noInput, QStringLiteral("Não encontrei nenhum microfone no computador."), detail};
    case PulseSession::Problem::notAMicrophone:
        return {Kind::noInput,
                QStringLiteral("A entrada de som escolhida no computador não é um microfone. Escolha o microfone "
                               "nas configurações de som."),
                detail};
    case PulseSession::Problem::refused:
        return {Kind::refused, QStringLiteral("O servidor de som não deixou gravar o microfone."), detail};
    case PulseSession::Problem::stopped:
        break;
    }
    return {Kind::stopped, QStringLiteral("O microfone foi desligado antes de começar a gravar."), detail};
}

} // namespace

QCoro::Task<bool> PulseMicrophoneSource::requestPermission()
{
    co_return true;
}

QCoro::Task<Expected<AudioFormat, MicrophoneSource::Failure>> PulseMicrophoneSource::start(OnBuffer onBuffer)
{
    auto started = co_await m_capture.start(std::move(onBuffer));
    if (!started)
        co_return unexpected(failureFor(started.error()));
    co_return *started;
}

QCoro::Task<> PulseMicrophoneSource::stop()
{
    return m_capture.stop();
}

} // namespace nuvra
