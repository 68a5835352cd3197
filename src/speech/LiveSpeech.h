#pragma once

#include "speech/SpeechRecognizer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace nuvra {

// On-device recognition of one source with pocketsphinx and an installed Brazilian Portuguese model (see
// SphinxModel.h for where it is looked for and what it holds). Buffers are converted to the model's rate,
// 16-bit mono, on the delivery thread and queued without bound; the recognizer's thread ("nuvra.speech")
// decodes them and calls onText. start() and stop() are coroutines for the GUI thread: loading a model takes
// seconds and happens on the recognizer's thread, and stop waits there for the last result without blocking
// the event loop. The object must outlive the start() and stop() it is awaited in.
class LiveSpeech final : public SpeechRecognizer
{
public:
    enum class State { idle, starting, running, notStarted, stopping, stopped };

    // stop() cuts recognition off once the recognizer has decoded nothing for this long; audio still queued
    // behind the decoder is recognized first.
    static constexpr std::chrono::milliseconds stopGuard{4000};

    LiveSpeech();
    // Looks for the model in these directories instead of speechModelSearchPath().
    explicit LiveSpeech(std::vector<std::filesystem::path> modelSearchPath);
    // Never waits: a recognizer still busy ends on its own thread and delivers nothing more.
    ~LiveSpeech() override;

    LiveSpeech(const LiveSpeech &) = delete;
    LiveSpeech &operator=(const LiveSpeech &) = delete;

    QCoro::Task<bool> start(OnText onText) override;
    void append(const PcmBuffer &buffer) override;
    QCoro::Task<> stop() override;

    State state() const { return m_state; }

    // Tests only: runs on the recognizer's thread once the input has ended, before the last result is made.
    static void setBeforeFinishHook(std::function<void()> hook);
    // Recognizer threads of any object still running, including cut-off ones that have not ended yet.
    static int runningThreads();

private:
    struct Session;

    const std::vector<std::filesystem::path> m_modelSearchPath;
    State m_state = State::idle;              // GUI thread
    bool m_stopRequested = false;             // GUI thread
    const std::shared_ptr<Session> m_session; // shared with the recognizer's thread; guards its own fields
};

} // namespace nuvra
