#include "echo/EchoPath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nuvra {

namespace {

// Every quarter second, over the last second and a half (one second will do at the start), leaving room at
// the end for echoes that come early.
constexpr int estimateEvery = 25;
constexpr int window = 150;
constexpr int shortestWindow = 100;
constexpr int earlyRoom = -EchoPath::earliestStep;
// How alike the two loudness curves must be for the echo to count as heard: very, for a path not heard yet
// (the computer's sound alone gives 0.95 and more; two voices at once can look alike by chance, also at
// another delay than a path already heard), less to follow a path already heard while the user speaks over
// it.
constexpr double alikeAtFirst = 0.9;
constexpr double alike = 0.75;
// Quarter seconds of sound never heard before the path counts as absent: soon at the start, later once an
// echo was heard (both talking at once hides it for a while).
constexpr int absentAtStart = 8;
constexpr int absentOnceHeard = 32;

} // namespace

void EchoPath::Steps::put(double time, float value)
{
    const auto at = std::int64_t(std::llround(time * 100));
    const auto slot = std::size_t(((at % size) + size) % size);
    rms[slot] = value;
    step[slot] = at;
    latest = std::max(latest, at);
}

bool EchoPath::Steps::get(std::int64_t at, float &value) const
{
    const auto slot = std::size_t(((at % size) + size) % size);
    if (step[slot] != at || at < 0)
        return false;
    value = rms[slot];
    return true;
}

void EchoPath::reference(double time, float rms)
{
    m_reference.put(time, rms);
}

void EchoPath::microphone(double time, float rms)
{
    m_microphone.put(time, rms);
    if (++m_sinceEstimate >= estimateEvery) {
        m_sinceEstimate = 0;
        estimate();
    }
}

void EchoPath::forget(double time)
{
    m_state = State::unknown;
    m_candidateSteps = 1000;
    m_missed = 0;
    m_sinceEstimate = 0;
    m_since = std::llround(time * 100);
}

void EchoPath::estimate()
{
    const std::int64_t last = m_microphone.latest - earlyRoom;
    const std::int64_t first = std::max(last - window, m_since);
    if (last - first < shortestWindow)
        return;
    double played = 0;
    int count = 0;
    for (std::int64_t at = first - latestStep; at <= last - earliestStep; ++at) {
        float value = 0;
        if (m_reference.get(at, value)) {
            played += value;
            ++count;
        }
    }
    if (count < shortestWindow || played / count < EchoPath::playing)
        return;

    double best = -1;
    int bestStep = 0;
    for (int lag = earliestStep; lag <= latestStep; ++lag) {
        double sumA = 0, sumB = 0, sumAA = 0, sumBB = 0, sumAB = 0;
        int n = 0;
        for (std::int64_t at = first; at < last; ++at) {
            float mic = 0, ref = 0;
            if (!m_microphone.get(at, mic) || !m_reference.get(at - lag, ref))
                continue;
            sumA += mic;
            sumB += ref;
            sumAA += double(mic) * mic;
            sumBB += double(ref) * ref;
            sumAB += double(mic) * ref;
            ++n;
        }
        if (n < shortestWindow)
            continue;
        const double varA = sumAA - sumA * sumA / n, varB = sumBB - sumB * sumB / n;
        if (varA <= 1e-12 || varB <= 1e-12)
            continue;
        const double r = (sumAB - sumA * sumB / n) / std::sqrt(varA * varB);
        if (r > best) {
            best = r;
            bestStep = lag;
        }
    }
    m_likeness = best;
    m_bestSteps = bestStep;
    // A best match at the edge of the delays looked at is only the slope of something outside.
    const bool inside = bestStep > earliestStep + 1 && bestStep < latestStep - 1;
    const bool known = m_state == State::heard && std::abs(bestStep - m_delaySteps) <= 2;
    if (best >= (known ? alike : alikeAtFirst) && inside) {
        // A new delay counts once two estimates agree on it, so a chance likeness does not move the path.
        const bool confirmed = known || std::abs(bestStep - m_candidateSteps) <= 2;
        m_candidateSteps = bestStep;
        if (confirmed) {
            m_state = State::heard;
            m_delaySteps = bestStep;
        }
        m_missed = 0;
    } else if (++m_missed >= (m_state == State::heard ? absentOnceHeard : absentAtStart)) {
        m_state = State::absent;
    }
}

} // namespace nuvra
