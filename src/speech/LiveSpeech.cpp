#include "speech/LiveSpeech.h"

#include "audio/AudioConverter.h"
#include "audio/AudioLog.h"
#include "common/Clock.h"
#include "speech/SpeechEngine.h"

#include <mutex>
#include <optional>

namespace nuvra {

struct LiveSpeech::Session
{
    // The input, between the delivery thread and the GUI thread.
    std::mutex inputMutex;
    std::optional<SourceConverter> converter;   // guarded by inputMutex; set while running
    std::unique_ptr<SpeechStretches> stretches; // guarded by inputMutex
    std::shared_ptr<SpeechEngine::Lane> lane;   // set before running, reset once stopped

    // Only the engine's listener touches these, one result at a time.
    OnText onText;
    std::int64_t shownStretch = -1; // the stretch whose provisional text is on show, if any

    void deliver(const SpeechText &result)
    {
        const QString text = QString::fromStdString(result.text);
        const bool shown = shownStretch == result.startSample;
        // An empty result speaks only to take back what this stretch showed.
        if (text.isEmpty() && !shown)
            return;
        shownStretch = result.isFinal || text.isEmpty() ? -1 : result.startSample;
        onText(text, result.isFinal, double(result.startSample) / SpeechStretches::sampleRate);
    }
};

LiveSpeech::LiveSpeech(std::shared_ptr<SpeechEngine> engine, QString source,
                       const StretchParameters &parameters)
    : m_engine(std::move(engine)), m_source(std::move(source)), m_parameters(parameters),
      m_session(std::make_shared<Session>())
{}

LiveSpeech::~LiveSpeech()
{
    if (m_session->lane)
        m_session->lane->close();
}

QCoro::Task<bool> LiveSpeech::start(OnText onText)
{
    if (m_state != State::idle || !m_engine)
        co_return false;
    const std::shared_ptr<Session> session = m_session;
    session->onText = std::move(onText);
    session->lane = m_engine->openLane(m_source.toStdString(),
                                       [session](const SpeechText &result) { session->deliver(result); });
    std::shared_ptr<SpeechEngine::Lane> lane = session->lane;
    {
        std::lock_guard lock(session->inputMutex);
        session->converter.emplace(AudioFormat{SpeechStretches::sampleRate, 1, SampleType::float32, true});
        session->stretches = std::make_unique<SpeechStretches>(
            [lane](const StretchEvent &event, std::span<const float> audio) {
                if (const auto *update = std::get_if<StretchUpdate>(&event))
                    lane->provisional(update->startSample, audio);
                else if (const auto *ended = std::get_if<StretchEnded>(&event))
                    lane->final(ended->startSample, audio);
            },
            m_parameters);
    }
    m_state = State::running;
    co_return true;
}

void LiveSpeech::append(const PcmBuffer &buffer)
{
    std::lock_guard lock(m_session->inputMutex);
    if (!m_session->converter)
        return;
    const PcmBuffer converted = m_session->converter->convert(buffer);
    if (converted.isGap())
        m_session->stretches->skip(converted.frames());
    else if (!converted.isEmpty())
        m_session->stretches->append({converted.floatPlane(0), std::size_t(converted.frames())});
}

QCoro::Task<> LiveSpeech::stop()
{
    if (m_state != State::running) {
        if (m_state == State::idle)
            m_state = State::stopped;
        co_return;
    }
    m_state = State::stopping;
    const std::shared_ptr<Session> session = m_session;
    {
        std::lock_guard lock(session->inputMutex);
        session->converter.reset();
        // The stretch under way ends here and goes to the engine as final.
        session->stretches->flush();
        session->stretches.reset();
    }

    // The guard is for an engine that is stuck, not one still working through what waited before the stop:
    // while it gets on, it waits on. Counted by token, not by stretch: on a busy machine the engine's
    // threads, below everyone else's priority, can take longer than the guard over one long stretch.
    const std::shared_ptr<SpeechEngine> engine = m_engine;
    const auto progress = [&engine] {
        const SpeechEngine::Stats stats = engine->stats();
        return stats.decoded + stats.steps;
    };
    std::uint64_t decoded = progress();
    auto lastProgress = std::chrono::steady_clock::now();
    const auto guard = Clock::scaled(stopGuard);
    while (!session->lane->idle()) {
        co_await Clock::sleep(stopPoll);
        const std::uint64_t now = progress();
        if (now != decoded) {
            decoded = now;
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress >= guard) {
            qCWarning(
                audioLog,
                "%s: speech recognition got no further for %.0f s: stopped without the rest of its text",
                qPrintable(m_source), std::chrono::duration<double>(guard).count());
            break;
        }
    }
    session->lane->close();
    m_state = State::stopped;
}

} // namespace nuvra
