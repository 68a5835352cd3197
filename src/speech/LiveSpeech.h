#pragma once

#include "speech/SpeechRecognizer.h"
#include "speech/SpeechStretches.h"

#include <QString>

#include <chrono>
#include <memory>

namespace nuvra {

class SpeechEngine;

// On-device recognition of one source on the program's Whisper engine. Buffers are converted to 16 kHz mono
// and cut into stretches of speech at pauses on the delivery thread, which costs little; the engine's threads
// decode them: the stretch so far about once a second as provisional text, and the whole stretch as final
// text once it ends. start() and stop() are coroutines for the GUI thread; the engine must already be loaded,
// so start never waits. The object must outlive the start() and stop() it is awaited in.
class LiveSpeech final : public SpeechRecognizer
{
public:
    enum class State { idle, running, stopping, stopped };

    // stop() cuts recognition off once the engine has got no further, not by a single token, for this long;
    // stretches still waiting behind other work are decoded first.
    static constexpr std::chrono::milliseconds stopGuard{4000};
    static constexpr std::chrono::milliseconds stopPoll{20};

    // source: a name for the log ("mic", "tab").
    LiveSpeech(std::shared_ptr<SpeechEngine> engine, QString source,
               const StretchParameters &parameters = {});
    // Never waits: a stretch being decoded ends on the engine's thread and delivers nothing.
    ~LiveSpeech() override;

    LiveSpeech(const LiveSpeech &) = delete;
    LiveSpeech &operator=(const LiveSpeech &) = delete;

    QCoro::Task<bool> start(OnText onText) override;
    void append(const PcmBuffer &buffer) override;
    QCoro::Task<> stop() override;

    State state() const { return m_state; }

private:
    struct Session;

    const std::shared_ptr<SpeechEngine> m_engine;
    const QString m_source;
    const StretchParameters m_parameters;
    State m_state = State::idle;              // GUI thread
    const std::shared_ptr<Session> m_session; // shared with the engine's listener; guards its own fields
};

} // namespace nuvra
