#include "audio/EchoCanceller.h"

#include <QCoroFuture>
#include <QPromise>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nuvra {

namespace {

// How long the earliest arrival is remembered: longer than any burst of late deliveries, short enough to
// follow clock drift.
constexpr double clockWindow = 2.0;
// A capture whose samples come this much later than their count says has restarted (a new device) or lost
// time.
constexpr double clockJump = 0.1;
// Delays from the reference to its echo that the engine finds by itself.
constexpr double followedDelay = 0.1;
// Reference kept waiting for a microphone that does not come, at most.
constexpr std::size_t maxReferenceFrames = 200;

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

constexpr double leadSeconds = std::chrono::duration<double>(EchoCanceller::lead).count();
constexpr double maxHoldSeconds = std::chrono::duration<double>(EchoCanceller::maxHold).count();

} // namespace

void EchoCanceller::StreamClock::arrived(double arrival, std::int64_t totalFrames)
{
    const double offset = arrival - double(totalFrames) / EchoEngine::sampleRate;
    if (!m_offsets.empty() && offset > m_anchor + clockJump)
        m_offsets.clear();
    m_offsets.emplace_back(arrival, offset);
    while (m_offsets.front().first < arrival - clockWindow)
        m_offsets.pop_front();
    m_anchor = std::min_element(m_offsets.begin(), m_offsets.end(), [](const auto &a, const auto &b) {
                   return a.second < b.second;
               })->second;
}

bool EchoCanceller::enabledInSettings()
{
    return QSettings().value(QString::fromLatin1(settingKey), true).toBool();
}

EchoCanceller::EchoCanceller(OnBuffer onMicrophone, std::unique_ptr<EchoEngine> engine)
    : m_onMicrophone(std::move(onMicrophone)), m_engine(std::move(engine))
{}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::appendMicrophone(const PcmBuffer &buffer, TimePoint arrival)
{
    m_worker.post([this, buffer, at = seconds(arrival)] {
        take(m_microphone, buffer, at);
        pump(false);
    });
}

void EchoCanceller::appendReference(const PcmBuffer &buffer, TimePoint arrival)
{
    m_worker.post([this, buffer, at = seconds(arrival)] {
        take(m_reference, buffer, at);
        pump(false);
    });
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
    const PcmBuffer converted = stream.converter.convert(buffer);
    if (converted.isEmpty())
        return;
    const float *samples = converted.floatPlane(0);
    const std::int64_t frames = converted.frames();
    // Where the partial frame starts, counted before these samples join it.
    std::int64_t frameStart = stream.position - std::int64_t(stream.partial.size());
    stream.position += frames;
    stream.clock.arrived(arrival, stream.position);
    stream.partial.insert(stream.partial.end(), samples, samples + frames);
    std::size_t used = 0;
    while (stream.partial.size() - used >= std::size_t(EchoEngine::frameSamples)) {
        Frame frame;
        std::memcpy(frame.samples, stream.partial.data() + used, sizeof frame.samples);
        frame.time = stream.clock.timeOf(frameStart);
        frame.arrival = arrival;
        stream.newest = frame.time + double(EchoEngine::frameSamples) / EchoEngine::sampleRate;
        if (&stream == &m_reference)
            m_path.reference(frame.time, rmsOf(frame.samples));
        stream.frames.push_back(frame);
        used += EchoEngine::frameSamples;
        frameStart += EchoEngine::frameSamples;
    }
    stream.partial.erase(stream.partial.begin(), stream.partial.begin() + std::ptrdiff_t(used));
    while (m_reference.frames.size() > maxReferenceFrames)
        m_reference.frames.pop_front();
}

bool EchoCanceller::referenceLive() const
{
    return m_latest - m_reference.lastArrival < maxHoldSeconds;
}

void EchoCanceller::pump(bool flushing)
{
    const int delayMs = int(EchoCanceller::lead.count());
    while (!m_microphone.frames.empty()) {
        Frame &frame = m_microphone.frames.front();
        // The reference of this frame's echo, and a little more.
        const double needed = frame.time - m_shift + leadSeconds;
        while (!m_reference.frames.empty() && m_reference.frames.front().time <= needed) {
            m_engine->farEnd(m_reference.frames.front().samples);
            m_reference.frames.pop_front();
            m_referenceFed = true;
        }
        const bool live = referenceLive();
        if (!flushing && live && m_reference.newest < needed && m_latest - frame.arrival < maxHoldSeconds)
            break;
        m_path.microphone(frame.time, rmsOf(frame.samples));
        // The engine follows delays near the one it is told by itself; farther ones move the reference
        // instead.
        const double delay = m_path.delay();
        const double shift = delay < 0 || delay > followedDelay ? delay : 0;
        if (std::abs(shift - m_shift) > 0.02) {
            // The reference now comes from another moment: what the engine learnt of an earlier path no
            // longer fits (before the first, it learnt nothing worth keeping).
            if (m_pathFound)
                m_engine->reset();
            m_shift = shift;
        }
        m_pathFound = m_pathFound || m_path.state() == EchoPath::State::heard;
        if (live && m_referenceFed) {
            Frame processed = frame;
            m_engine->nearEnd(processed.samples, delayMs);
            // With no echo to take away, the canceller would only dim the voice while the computer plays.
            if (m_path.state() != EchoPath::State::absent)
                frame = processed;
        }
        m_out.insert(m_out.end(), std::begin(frame.samples), std::end(frame.samples));
        m_microphone.frames.pop_front();
    }
    if (flushing) {
        // The end of the recording: the last part of a frame goes out as it is.
        m_out.insert(m_out.end(), m_microphone.partial.begin(), m_microphone.partial.end());
        m_microphone.partial.clear();
    }
    if (m_out.empty())
        return;
    PcmBuffer buffer(outputFormat, std::int64_t(m_out.size()));
    std::memcpy(buffer.floatPlane(0), m_out.data(), m_out.size() * sizeof(float));
    m_out.clear();
    m_onMicrophone(buffer);
}

} // namespace nuvra
