#include "echo/EchoCanceller.h"

#include "audio/AudioLog.h"

#include <QCoroFuture>
#include <QPromise>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nuvra {

namespace {

// Reference buffers (about 43 ms each) that wait for the microphone's next batch, at most.
constexpr std::size_t maxUnhurriedReference = 24;

// How long the earliest arrival is remembered: longer than any burst of late deliveries, short enough to
// follow clock drift.
constexpr double clockWindow = 2.0;
// A capture whose samples come this much later than their count says has restarted (a new device) or lost
// time.
constexpr double clockJump = 0.1;
// Changes of a capture's place in time smaller than this are left alone.
constexpr double clockStep = 0.008;
// How fast a capture's place in time may wander, in seconds a second: ten times what the clocks of two sound
// devices drift apart (0.01 %), far less than what a loaded server's timing reports do.
constexpr double maxDrift = 0.001;
// Reference kept waiting for a microphone that does not come, at most.
constexpr std::size_t maxReferenceFrames = 200;
// How much of the past an engine started over learns from; the reference's reaches further back, to the
// latest delay a path may have.
constexpr std::size_t recentFrames = 150;
constexpr double recentReferenceReach = 0.7;
// Processed microphone kept back for the end of a burst, at most (a quarter of a second).
constexpr std::size_t maxOutSamples = EchoEngine::sampleRate / 4;
// The processed microphone goes on in buffers of at most 64 ms, about a capture's own.
constexpr std::size_t outPieceSamples = 1024;
constexpr auto maxUndecidedFrames = std::size_t(EchoCanceller::maxUndecided / std::chrono::milliseconds(10));
// The path's estimates wander by up to two 10 ms steps around a delay that has not changed: the reference
// moves for more than that only (a move starts the engine over).
constexpr double shiftTolerance = 0.025;
// What the engine is told of the reference's delay: room for the lead it is given.
constexpr int engineDelayMs = int(EchoCanceller::lead.count());

float rmsOf(const float *samples)
{
    float sum = 0;
    for (int i = 0; i < EchoEngine::frameSamples; ++i)
        sum += samples[i] * samples[i];
    return std::sqrt(sum / EchoEngine::frameSamples);
}

double seconds(EchoCanceller::TimePoint time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

constexpr double frameSeconds = double(EchoEngine::frameSamples) / EchoEngine::sampleRate;
constexpr double leadSeconds = std::chrono::duration<double>(EchoCanceller::lead).count();
constexpr double maxHoldSeconds = std::chrono::duration<double>(EchoCanceller::maxHold).count();

} // namespace

void EchoCanceller::StreamClock::arrived(double end, std::int64_t totalFrames)
{
    const double offset = end - double(totalFrames) / EchoEngine::sampleRate;
    const bool first = m_offsets.empty();
    if (!first && offset > m_least + clockJump)
        m_offsets.clear();
    m_offsets.emplace_back(end, offset);
    while (m_offsets.front().first < end - clockWindow)
        m_offsets.pop_front();
    const auto byOffset = [](const auto &a, const auto &b) { return a.second < b.second; };
    const double least = std::min_element(m_offsets.begin(), m_offsets.end(), byOffset)->second;
    const double jumped = std::abs(least - m_least);
    m_least = least;
    // A timeline that jumped (a stream started over, time lost or given twice) is followed at once.
    if (first || jumped > clockJump) {
        m_anchor = least;
        m_movedAt = end;
        return;
    }
    // The engine follows the echo where it learnt it: every step of the anchor moves it. Small steps are the
    // timing's jitter, not the clock's; a drifting clock is followed in steps of this size, and no faster
    // than a device's clock can drift: under load, a server's reported timing of one stream wandered by 20 ms
    // a second from the first second on, while the samples of both stayed in step, and followed, the echo
    // seemed to move 80 ms in 6 s.
    const double allowed = maxDrift * (end - m_movedAt);
    if (std::abs(least - m_anchor) > clockStep && allowed >= clockStep) {
        m_anchor += std::clamp(least - m_anchor, -allowed, allowed);
        m_movedAt = end;
    }
}

bool EchoCanceller::enabledInSettings()
{
    return QSettings().value(QString::fromLatin1(settingKey), true).toBool();
}

EchoCanceller::EchoCanceller(OnBuffer onMicrophone, std::unique_ptr<EchoEngine> engine)
    : m_onMicrophone(std::move(onMicrophone)), m_engine(std::move(engine))
{}

EchoCanceller::~EchoCanceller()
{
    // Gone while a recording runs (a quit that skips the finish): the microphone it holds goes on all the same,
    // to whatever keeps it for the next launch.
    m_worker.run([this] { pump(true); });
}

void EchoCanceller::appendMicrophone(const PcmBuffer &buffer, TimePoint arrival)
{
    m_worker.post([this, buffer, at = seconds(arrival)] {
        take(m_microphone, buffer, at);
        pump(false);
    });
}

void EchoCanceller::appendReference(const PcmBuffer &buffer, TimePoint arrival)
{
    // The reference waits for the microphone's next batch, which needs it: the order of the jobs, and so
    // every decision, is the same, and the thread wakes once a batch, not twice. Without a microphone, a
    // second of reference at most piles up.
    m_worker.postUnhurried(
        [this, buffer, at = seconds(arrival)] {
            take(m_reference, buffer, at);
            pump(false);
        },
        maxUnhurriedReference);
}

QCoro::Task<> EchoCanceller::flush()
{
    auto flushed = std::make_shared<QPromise<void>>();
    flushed->start();
    QFuture<void> done = flushed->future();
    m_worker.post([this, flushed] {
        pump(true);
        flushed->finish();
    });
    co_await done;
}

void EchoCanceller::take(Stream &stream, const PcmBuffer &buffer, double arrival)
{
    m_latest = std::max(m_latest, arrival);
    stream.lastArrival = arrival;
    stream.stamped = stream.stamped || buffer.captured();
    if (buffer.startsStream() && stream.position > 0) {
        stream.clock.restart();
        const double duration = double(buffer.frames()) / buffer.format().sampleRate;
        restarted(stream, buffer.captured() ? seconds(*buffer.captured()) : arrival - duration);
    }
    // Silence a capture adds for time it lost earlier has no moment of its own: the capture times already
    // passed over it. In the reference it would stand where the sound that follows belongs.
    if (&stream == &m_reference && ((stream.stamped && !buffer.captured()) || buffer.isGap()))
        return;
    if (buffer.isGap()) {
        passGap(buffer);
        return;
    }
    const PcmBuffer converted = stream.converter.convert(buffer);
    if (converted.isEmpty())
        return;
    const float *samples = converted.floatPlane(0);
    const std::int64_t frames = converted.frames();
    // Where the partial frame starts, counted before these samples join it.
    std::int64_t frameStart = stream.position - std::int64_t(stream.partial.size());
    stream.position += frames;
    // Placed by when the server captured it where it says so: arrivals move with how the captures are read
    // (in batches, late under load), captures do not.
    const double duration = double(buffer.frames()) / buffer.format().sampleRate;
    const double end = buffer.captured() ? seconds(*buffer.captured()) + duration : arrival;
    stream.clock.arrived(end, stream.position);
    stream.partial.insert(stream.partial.end(), samples, samples + frames);
    std::size_t used = 0;
    while (stream.partial.size() - used >= std::size_t(EchoEngine::frameSamples)) {
        Frame frame;
        std::memcpy(frame.samples, stream.partial.data() + used, sizeof frame.samples);
        frame.time = stream.clock.timeOf(frameStart);
        frame.arrival = arrival;
        frame.rms = rmsOf(frame.samples);
        used += EchoEngine::frameSamples;
        frameStart += EchoEngine::frameSamples;
        if (&stream == &m_reference && !continueReference(frame))
            continue;
        stream.newest = frame.time + frameSeconds;
        stream.frames.push_back(frame);
    }
    stream.partial.erase(stream.partial.begin(), stream.partial.begin() + std::ptrdiff_t(used));
    while (m_reference.frames.size() > maxReferenceFrames)
        m_reference.frames.pop_front();
}

// Time the microphone lost: what came before goes on first, processed as at the end of a recording, and the
// gap follows it as it is, at the output's rate; there is nothing in it to take an echo from.
void EchoCanceller::passGap(const PcmBuffer &gap)
{
    const PcmBuffer converted = m_microphone.converter.convert(gap);
    pump(true);
    if (converted.isEmpty())
        return;
    m_microphone.position += converted.frames();
    m_onMicrophone(converted);
}

// Another device: its echo may come another way, or not at all (headphones). Like at the computer's first
// sound, the microphone from then on is held until the path is known, and the engine learns it on the held
// audio before processing that for real.
void EchoCanceller::restarted(const Stream &stream, double time)
{
    m_path.forget(time);
    m_decided = false;
    // A hold starts with the reference of the new device's moments.
    m_releasedUntil = &stream == &m_reference ? time : time - m_shift;
}

// The engine takes the reference as one unbroken signal, frame after frame: where the capture's timeline
// jumped (silence added late for a gap, a stream restarted later than its count says), frames that go back
// over time already fed are left out and a hole is filled with silence, so that the echo stays where the
// engine learnt it. A longer hole is the reference gone and back: nothing to keep in step.
bool EchoCanceller::continueReference(const Frame &frame)
{
    const double newest = m_reference.newest;
    if (newest > -1e299 && frame.time < newest - frameSeconds / 2)
        return false;
    const double hole = frame.time - newest;
    if (newest > -1e299 && hole > frameSeconds * 1.5 && hole <= maxHoldSeconds) {
        const auto missing = std::size_t(std::llround(hole / frameSeconds));
        for (std::size_t i = 0; i < missing; ++i) {
            Frame silent{};
            silent.time = frame.time - double(missing - i) * frameSeconds;
            silent.arrival = frame.arrival;
            m_path.reference(silent.time, 0);
            m_reference.frames.push_back(silent);
        }
    }
    m_path.reference(frame.time, frame.rms);
    return true;
}

bool EchoCanceller::referenceLive() const
{
    return m_latest - m_reference.lastArrival < maxHoldSeconds;
}

void EchoCanceller::feedReference(const Frame &frame, bool mayHold)
{
    m_referenceFed = true;
    if (mayHold && !m_holding && !m_decided && frame.time > m_releasedUntil && frame.rms >= EchoPath::playing)
        m_holding = true;
    if (m_holding) {
        m_heldReference.push_back(frame);
        return;
    }
    m_engine->farEnd(frame.samples);
    m_recentReference.push_back(frame);
    const double reach =
        m_recentMicrophone.empty() ? frame.time : m_recentMicrophone.front().time - recentReferenceReach;
    while (!m_recentReference.empty() &&
           (m_recentReference.size() > 2 * recentFrames || m_recentReference.front().time < reach))
        m_recentReference.pop_front();
}

// Runs the engine over audio already dealt with, its output thrown away, so that it knows the path before
// the audio that matters.
void EchoCanceller::rehearse(const std::deque<Frame> &microphone, const std::deque<Frame> &reference)
{
    auto next = reference.cbegin();
    for (const Frame &frame : microphone) {
        const double needed = frame.time - m_shift + leadSeconds;
        for (; next != reference.cend() && next->time <= needed; ++next)
            m_engine->farEnd(next->samples);
        Frame rehearsal = frame;
        m_engine->nearEnd(rehearsal.samples, engineDelayMs);
    }
}

// A known path moved (another output, another device): the engine starts over and learns the new path on
// the last moments, and the reference it has not had in that new order comes again.
void EchoCanceller::moveReference(double shift)
{
    qCDebug(audioLog, "echo: the path moved from %d to %d ms; the canceller learns it again",
            int(std::lround(m_shift * 1000)), int(std::lround(shift * 1000)));
    m_engine->reset();
    m_shift = shift;
    const double cutoff =
        m_recentMicrophone.empty() ? -1e300 : m_recentMicrophone.back().time - m_shift + leadSeconds;
    std::deque<Frame> again;
    while (!m_recentReference.empty() && m_recentReference.back().time > cutoff) {
        again.push_front(m_recentReference.back());
        m_recentReference.pop_back();
    }
    rehearse(m_recentMicrophone, m_recentReference);
    m_reference.frames.insert(m_reference.frames.begin(), again.begin(), again.end());
}

// The hold ends: its audio goes back in line, to be processed like any other. Where the echo is heard, the
// engine first learns the path on that same audio, so the first seconds come out as clean as the rest.
void EchoCanceller::release()
{
    qCDebug(audioLog, "echo: %zu ms of microphone released (%s)", m_heldMicrophone.size() * 10,
            m_path.state() == EchoPath::State::heard    ? "after learning the path"
            : m_path.state() == EchoPath::State::absent ? "untouched: no echo"
                                                        : "the path still unknown");
    if (m_path.state() == EchoPath::State::heard) {
        // After a capture started over, the path found may lie at another delay. The engine keeps what it
        // learnt: with the reference taken from the moment of its echo, the echo stays where the engine
        // learnt it (started over instead, it removed 14 to 29 dB 3 to 5 s after an output switch, against
        // 32 to 64 dB).
        m_shift = m_path.delay();
        rehearse(m_heldMicrophone, m_heldReference);
    }
    if (!m_heldReference.empty())
        m_releasedUntil = m_heldReference.back().time;
    m_reference.frames.insert(m_reference.frames.begin(), m_heldReference.begin(), m_heldReference.end());
    m_microphone.frames.insert(m_microphone.frames.begin(), m_heldMicrophone.begin(), m_heldMicrophone.end());
    m_heldReference.clear();
    m_heldMicrophone.clear();
    m_holding = false;
    m_decided = m_decided || m_path.state() != EchoPath::State::unknown;
}

// What the canceller decided about the echo, once per change: the log of a recording whose microphone still
// carries the computer's sound says why.
void EchoCanceller::logPath()
{
    const auto state = m_path.state();
    const int delay = int(std::lround(m_path.delay() * 1000));
    if (state == m_loggedState && delay == m_loggedDelay)
        return;
    m_loggedState = state;
    m_loggedDelay = delay;
    switch (state) {
    case EchoPath::State::heard:
        qCDebug(audioLog,
                "echo: the microphone hears the computer's sound %d ms after its capture (likeness %.2f)",
                delay, m_path.likeness());
        break;
    case EchoPath::State::absent:
        qCDebug(audioLog,
                "echo: the microphone does not hear the computer's sound (best likeness %.2f at %d ms)",
                m_path.likeness(), int(std::lround(m_path.bestDelay() * 1000)));
        break;
    case EchoPath::State::unknown:
        qCDebug(audioLog, "echo: the path is looked for anew");
        break;
    }
}

void EchoCanceller::pump(bool flushing)
{
    // At the end, what is held goes out too, also when every microphone frame is held.
    if (m_holding && flushing)
        release();
    while (!m_microphone.frames.empty()) {
        if (m_holding && (m_path.state() != EchoPath::State::unknown || flushing || !referenceLive() ||
                          m_heldMicrophone.size() >= maxUndecidedFrames)) {
            release();
            continue;
        }
        Frame &frame = m_microphone.frames.front();
        // The reference of this frame's echo, and a little more.
        const double needed = frame.time - m_shift + leadSeconds;
        while (!m_reference.frames.empty() && m_reference.frames.front().time <= needed) {
            feedReference(m_reference.frames.front(), !flushing);
            m_reference.frames.pop_front();
        }
        const bool live = referenceLive();
        if (!flushing && live && m_reference.newest < needed && m_latest - frame.arrival < maxHoldSeconds)
            break;
        if (!frame.measured) {
            m_path.microphone(frame.time, frame.rms);
            frame.measured = true;
            logPath();
        }
        // The reference is taken from the moment its echo reaches the microphone, so that the engine finds
        // the echo where it is told to (left to find a 50 ms delay by itself, it took 2 dB more of the user's
        // voice while both spoke).
        const double shift = m_path.delay();
        if (std::abs(shift - m_shift) > shiftTolerance) {
            // The reference now comes from another moment: what the engine learnt of an earlier path no
            // longer fits (before the first, it learnt nothing worth keeping). This frame waits for its
            // reference in the new order. While the microphone is held, the release takes the new delay.
            if (m_pathFound && !m_holding) {
                moveReference(shift);
                continue;
            }
            m_shift = shift;
        }
        m_pathFound = m_pathFound || m_path.state() == EchoPath::State::heard;
        if (m_holding) {
            m_heldMicrophone.push_back(frame);
            m_microphone.frames.pop_front();
            continue;
        }
        m_recentMicrophone.push_back(frame);
        if (m_recentMicrophone.size() > recentFrames)
            m_recentMicrophone.pop_front();
        // With no echo to take away (headphones), the canceller would only dim the voice while the computer
        // plays, and processing is nearly all of its cost. The reference goes on into the engine (a twentieth
        // of it), which keeps it in step for when an echo is heard again.
        if (live && m_referenceFed && m_path.state() != EchoPath::State::absent)
            m_engine->nearEnd(frame.samples, engineDelayMs);
        m_out.insert(m_out.end(), std::begin(frame.samples), std::end(frame.samples));
        m_microphone.frames.pop_front();
    }
    if (flushing) {
        // The end of the recording: the last part of a frame goes out as it is.
        m_out.insert(m_out.end(), m_microphone.partial.begin(), m_microphone.partial.end());
        m_microphone.partial.clear();
    }
    // Handed on once a burst of buffers is through (the captures deliver in batches), all at once: each
    // hand-over that finds the consumer's thread asleep wakes it, and waking costs more than the samples. In
    // pieces as short as a capture's buffers, which is where the consumer may cut its chunks.
    if (m_out.empty() || (!flushing && m_out.size() < maxOutSamples && m_worker.hasWaitingJobs()))
        return;
    for (std::size_t from = 0; from < m_out.size(); from += outPieceSamples) {
        const std::size_t length = std::min(outPieceSamples, m_out.size() - from);
        PcmBuffer buffer(outputFormat, std::int64_t(length));
        std::memcpy(buffer.floatPlane(0), m_out.data() + from, length * sizeof(float));
        m_onMicrophone(buffer);
    }
    m_out.clear();
}

} // namespace nuvra
