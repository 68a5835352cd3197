#pragma once

#include "capture/MicrophoneSource.h"
#include "capture/SystemAudio.h"
#include "common/Clock.h"
#include "speech/SpeechRecognizer.h"

#include <QCoroTask>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nuvra::test {

// A 440 Hz tone (rms 0 gives digital silence) in buffers of `frames` frames.
inline std::vector<PcmBuffer> toneBuffers(AudioFormat format, double seconds, int frames, double rms)
{
    std::vector<PcmBuffer> buffers;
    const std::int64_t total = std::llround(seconds * format.sampleRate);
    for (std::int64_t done = 0; done < total; done += frames) {
        // The last buffer holds just the rest: 1 s at 48000 Hz in buffers of 1024 frames gives 46
        // full ones and one of 896.
        PcmBuffer buffer(format, std::min<std::int64_t>(frames, total - done));
        // Samples are interleaved, so i / channels is the frame and each channel of a frame gets
        // the same value. Adding `done` carries the phase over from one buffer to the next,
        // without a click at the seam. A sine's peak is its rms times the square root of 2.
        for (std::int64_t i = 0; i < buffer.frames() * format.channels; ++i)
            buffer.floatPlane(0)[i] = float(rms * std::sqrt(2.0) * std::sin(2 * M_PI * 440 * double(done + i / format.channels) / format.sampleRate));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// What a fake audio source holds; the test drives it, the recorder sees a source.
struct FakeSourceState
{
    std::mutex mutex;
    std::function<void(const PcmBuffer &)> onBuffer; // guarded by mutex
    // To be set before the source starts: FakeMicrophone reads it, and startDelay, without the
    // mutex.
    bool permission = true;
    std::optional<QString> failure;                   // start fails with this description
    AudioFormat format{48000, 1, SampleType::float32, true};
    std::chrono::milliseconds startDelay{0};
    int starts = 0;
    int stops = 0;
    int running = 0;    // taps in place
    int maxRunning = 0; // most taps ever in place at once

    // Delivers the buffers on a thread of its own, as a capture thread would, and waits for it.
    void deliver(const std::vector<PcmBuffer> &buffers)
    {
        std::thread([&] {
            for (const auto &b : buffers) {
                // Held while the callback runs, so once stop() has cleared onBuffer no further
                // buffer arrives. The callback must not call stop() or hasConsumer() itself, since
                // the mutex is not recursive.
                std::lock_guard lock(mutex);
                if (onBuffer)
                    onBuffer(b);
            }
        }).join();
    }
    bool hasConsumer()
    {
        std::lock_guard lock(mutex);
        return bool(onBuffer);
    }
};

class FakeMicrophone : public MicrophoneSource
{
public:
    explicit FakeMicrophone(std::shared_ptr<FakeSourceState> state) : m_state(std::move(state)) {}

    QCoro::Task<bool> requestPermission() override { co_return m_state->permission; }

    QCoro::Task<Expected<AudioFormat, Failure>> start(OnBuffer onBuffer) override
    {
        auto state = m_state;
        ++state->starts;
        {
            // Like the real capture: the callback is kept from the start on, also when the start fails.
            std::lock_guard lock(state->mutex);
            state->onBuffer = std::move(onBuffer);
        }
        // The lock above is released before this wait, so deliver() and stop() can take the mutex
        // meanwhile.
        if (state->startDelay.count() > 0)
            co_await Clock::sleep(state->startDelay);
        if (state->failure)
            co_return unexpected(Failure{Failure::Kind::refused, *state->failure, {}});
        std::lock_guard lock(state->mutex);
        m_tapped = true;
        // Two microphones on one state that overlap give running 2, and maxRunning stays 2 after
        // both have stopped.
        state->maxRunning = std::max(state->maxRunning, ++state->running);
        co_return state->format;
    }

    QCoro::Task<> stop() override
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->stops;
        // A second stop, or one after a failed start, still counts in stops but leaves running
        // alone, which therefore cannot fall below zero.
        if (std::exchange(m_tapped, false))
            --m_state->running;
        m_state->onBuffer = nullptr;
        co_return;
    }

private:
    std::shared_ptr<FakeSourceState> m_state;
    bool m_tapped = false;
};

class FakeSystemAudio : public SystemAudio
{
public:
    explicit FakeSystemAudio(std::shared_ptr<FakeSourceState> state) : m_state(std::move(state)) {}

    QCoro::Task<Expected<void, Failure>> start(OnBuffer onBuffer) override
    {
        ++m_state->starts;
        std::lock_guard lock(m_state->mutex);
        m_state->onBuffer = std::move(onBuffer);
        if (m_state->failure)
            co_return unexpected(Failure{Failure::Kind::refused, *m_state->failure, {}});
        co_return {};
    }

    QCoro::Task<> stop() override
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->stops;
        m_state->onBuffer = nullptr;
        co_return;
    }

private:
    std::shared_ptr<FakeSourceState> m_state;
};

struct FakeRecognizerState
{
    QString source;
    bool startResult = true;
    bool started = false;
    int starts = 0;
    int stops = 0;
    std::atomic_int appended = 0;
    std::atomic<std::int64_t> appendedFrames = 0;
    SpeechRecognizer::OnText onText;
    // Given to onText during stop, as a recognizer's last final result.
    std::optional<std::tuple<QString, bool, double>> lastResult;

    // Needs an earlier start, which sets onText. The caller blocks until the callback returns, so
    // a callback that waits for the calling thread would deadlock.
    void say(const QString &text, bool isFinal, double seconds)
    {
        std::thread([&] { onText(text, isFinal, seconds); }).join();
    }
};

class FakeRecognizer : public SpeechRecognizer
{
public:
    explicit FakeRecognizer(std::shared_ptr<FakeRecognizerState> state) : m_state(std::move(state)) {}

    QCoro::Task<bool> start(OnText onText) override
    {
        ++m_state->starts;
        m_state->onText = std::move(onText);
        m_state->started = m_state->startResult;
        co_return m_state->startResult;
    }
    void append(const PcmBuffer &buffer) override
    {
        ++m_state->appended;
        m_state->appendedFrames += buffer.frames();
    }
    QCoro::Task<> stop() override
    {
        ++m_state->stops;
        // The last result goes out before stop finishes, so whoever awaits stop already has it. It
        // is left out when start returned false.
        if (m_state->started && m_state->lastResult) {
            const auto [text, isFinal, seconds] = *m_state->lastResult;
            m_state->say(text, isFinal, seconds);
        }
        m_state->started = false;
        co_return;
    }

private:
    std::shared_ptr<FakeRecognizerState> m_state;
};

} // namespace nuvra::test
