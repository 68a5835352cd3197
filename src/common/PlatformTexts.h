#pragma once

#include <QString>

// The texts that differ from one platform to another, all in one place. These are the Linux ones.
namespace nuvra::texts {

// Title of a meeting recorded without a name.
inline QString defaultMeetingTitle()
{
    return QStringLiteral("Reunião no computador");
}

// The recording goes on with the microphone alone.
inline QString systemAudioUnavailableNotice()
{
    return QStringLiteral("Gravando só o seu microfone. Não deu para gravar o som do computador (as outras pessoas): "
                          "confira se o som do sistema está funcionando e grave de novo.");
}

// Only platforms that ask for the microphone permission show it; on Linux the question is always answered yes.
inline QString microphonePermissionError()
{
    return QStringLiteral("Libere o microfone para o Nuvra IA em Ajustes do Sistema → Privacidade e Segurança → "
                          "Microfone.");
}

inline QString noOutputToRecord()
{
    return QStringLiteral("Não encontrei a saída de som do computador para gravar.");
}

inline QString onDeviceTranscription()
{
    return QStringLiteral("Transcrição no próprio computador.");
}

inline QString recordsWithoutExtension()
{
    return QStringLiteral("Grava a sua voz e o som do computador (Chrome, Meet, Zoom, Teams), sem precisar da extensão.");
}

// The idle pane's hint about headphones. With the echo canceller on, the speakers no longer reach the
// transcript through the microphone, and nobody needs headphones for it.
inline QString headphonesHint(bool echoCancelling)
{
    return echoCancelling
               ? QStringLiteral("Sem fones, o Nuvra IA tira do seu microfone o som que sai do computador.")
               : QStringLiteral("Use fones: sem eles, o microfone também pega a voz das outras pessoas.");
}

// The panel is kept out of screen capture only where the platform allows it; not on Linux.
inline constexpr bool panelHiddenFromScreenCapture = false;

} // namespace nuvra::texts
