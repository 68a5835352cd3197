#pragma once

#include "support/PrivateSoundServer.h"

#include <QProcess>
#include <QString>

#include <cstdint>

#include <memory>
#include <vector>

namespace nuvra::test {

// A stretch of a 16 kHz timeline, in samples.
struct Window
{
    std::int64_t from = 0;
    std::int64_t to = 0;
};
// Mean square of the samples in a window.
double power(const std::vector<float> &samples, Window window);
double decibels(double powerRatio);
// RMS of every 10 ms of a 16 kHz window.
std::vector<double> envelope(const std::vector<float> &samples, Window window);
double correlation(const std::vector<double> &a, const std::vector<double> &b);
// How alike two windows' envelopes are, b allowed to lag a by up to 10 ms (a canceller's own short delay).
double envelopeCorrelation(const std::vector<float> &a, const std::vector<float> &b, Window window);

// A room on a private sound server: what the computer plays (the default output, "speakers") reaches the
// virtual microphone ("virtmic", fed through "micfeed") through a real delayed and attenuated path, the way
// laptop speakers reach its microphone; the user's own voice is played into the microphone alone.
class EchoRig
{
public:
    enum class Path {
        loopback,    // the server's loopback from the output's monitor into the microphone's feed
        reverberant, // the same through sox's reverb, outside the server
        none,        // headphones: the microphone never hears the output
    };
    // -10 dB: PulseAudio's software volume is cubic, 0.68³.
    static constexpr int echoVolumePercent = 68;

    ~EchoRig();

    // Starts the server and makes the echo path; latencyMs is the loopback's.
    bool start(Path path, int latencyMs);
    PrivateSoundServer &server() { return m_server; }

    // Plays a file into the computer's output (device: a sink, the default when empty) or into the
    // microphone.
    std::unique_ptr<QProcess> playOut(const QString &file, const QString &device = {});
    std::unique_ptr<QProcess> playIn(const QString &file);

    // Another output with its own path into the microphone, made the default: the old one falls silent.
    bool switchOutput(const QString &sink, int latencyMs);

private:
    bool addLoopback(const QString &sink, int latencyMs);
    bool addReverberantPath();

    PrivateSoundServer m_server;
    std::vector<std::unique_ptr<QProcess>> m_path; // the reverberant path's processes, upstream first
};

} // namespace nuvra::test
