#include "support/CapturedAudio.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

namespace nuvra::test {

namespace {

constexpr float loudThreshold = 0.02f;

double rmsOf(const float *samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

} // namespace

SoundLevel measureSound(const std::vector<float> &samples, int sampleRate)
{
    const auto loud = [](float x) { return std::fabs(x) > loudThreshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end())
        return {};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    const auto count = static_cast<std::size_t>(last - first);
    return {rmsOf(&*first, count), double(count) / sampleRate};
}

CapturedAudio::CapturedAudio()
{
    m_clock.start();
}

std::function<void(const PcmBuffer &)> CapturedAudio::receiver()
{
    return [this](const PcmBuffer &buffer) { receive(buffer); };
}

void CapturedAudio::receive(const PcmBuffer &buffer)
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const auto thread = std::hash<std::thread::id>()(std::this_thread::get_id());

    const AudioFormat format = buffer.format();
    std::vector<float> first(static_cast<std::size_t>(buffer.frames()));
    if (format.sampleType == SampleType::float32 && !buffer.isGap()) {
        // Planar audio has the first channel alone in its first plane.
        const auto stride = static_cast<std::size_t>(format.interleaved ? format.channels : 1);
        const float *data = buffer.floatPlane(0);
        for (std::size_t i = 0; i < first.size(); ++i)
            first[i] = data[i * stride];
    }

    std::lock_guard lock(m_mutex);
    if (std::find(m_formats.begin(), m_formats.end(), format) == m_formats.end())
        m_formats.push_back(format);
    if (std::find(m_threads.begin(), m_threads.end(), thread) == m_threads.end()) {
        m_threads.push_back(thread);
        m_threadNames.emplace_back(name);
    }
    m_arrivals.push_back({m_clock.elapsed(), buffer.frames(), rmsOf(first.data(), first.size()),
                          std::chrono::steady_clock::now(), buffer.captured(), buffer.startsStream(),
                          buffer.isGap()});
    m_samples.insert(m_samples.end(), first.begin(), first.end());
}

int CapturedAudio::bufferCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_arrivals.size());
}

std::vector<AudioFormat> CapturedAudio::formats() const
{
    std::lock_guard lock(m_mutex);
    return m_formats;
}

std::vector<std::string> CapturedAudio::threadNames() const
{
    std::lock_guard lock(m_mutex);
    return m_threadNames;
}

bool CapturedAudio::onOneThread() const
{
    std::lock_guard lock(m_mutex);
    return m_threads.size() == 1;
}

std::vector<float> CapturedAudio::samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

std::vector<CapturedAudio::Arrival> CapturedAudio::arrivals() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

double CapturedAudio::secondsSinceFirstLoud(float threshold) const
{
    std::lock_guard lock(m_mutex);
    const auto first = std::find_if(m_samples.begin(), m_samples.end(),
                                    [threshold](float x) { return std::fabs(x) > threshold; });
    if (first == m_samples.end())
        return 0;
    return double(m_samples.end() - first) / m_formats.back().sampleRate;
}

bool CapturedAudio::loudSince(qint64 sinceMs, double threshold) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_arrivals.begin(), m_arrivals.end(),
                       [&](const Arrival &a) { return a.atMs >= sinceMs && a.rms > threshold; });
}

} // namespace nuvra::test
