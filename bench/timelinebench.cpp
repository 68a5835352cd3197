// A long recording of both sources on a private sound server, with the default output and the default input
// switched to another device every few minutes (the input half a step after the output; the other
// microphone runs at 44100 Hz), reporting how far each source's audio is
// from the wall clock: the frames it delivered against the time from its first buffer's start to its last
// buffer's arrival. Runs in real time.
//
// usage: build/bench/timelinebench [--minutes N] [--switch-every SECONDS]   (defaults: 30 minutes, 300 s)

#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseSystemAudio.h"
#include "support/PrivateSoundServer.h"
#include "support/TestAsync.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace nuvra;
using namespace nuvra::test;

namespace {

// Counts what a source delivers and when, from its delivery thread.
class Timeline
{
public:
    explicit Timeline(const QElapsedTimer &clock) : m_clock(clock) {}

    std::function<void(const PcmBuffer &)> receiver()
    {
        return [this](const PcmBuffer &buffer) {
            std::lock_guard lock(m_mutex);
            const double atMs = double(m_clock.nsecsElapsed()) / 1e6;
            const double ms = double(buffer.frames()) * 1000 / buffer.format().sampleRate;
            if (m_audioMs == 0)
                m_firstMs = atMs - ms;
            m_audioMs += ms;
            m_lastMs = atMs;
        };
    }
    // Positive: the audio runs ahead of the clock.
    double offsetMs() const
    {
        std::lock_guard lock(m_mutex);
        return m_audioMs - (m_lastMs - m_firstMs);
    }
    double audioSeconds() const
    {
        std::lock_guard lock(m_mutex);
        return m_audioMs / 1000;
    }

private:
    const QElapsedTimer &m_clock;
    mutable std::mutex m_mutex;
    double m_audioMs = 0; // guarded by m_mutex
    double m_firstMs = 0; // guarded by m_mutex
    double m_lastMs = 0;  // guarded by m_mutex
};

bool addDevices(PrivateSoundServer &server)
{
    return server.pactl(
               {"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2"}) &&
           server.keepAlive("headset", 48000, 2) &&
           server.pactl(
               {"load-module", "module-null-sink", "sink_name=headsetfeed", "rate=44100", "channels=1"}) &&
           server.pactl({"load-module", "module-remap-source", "master=headsetfeed.monitor",
                         "source_name=headsetmic", "master_channel_map=mono", "channel_map=mono"}) &&
           server.keepAlive("headsetfeed", 44100, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    double minutes = 30;
    int switchEvery = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--minutes"))
            minutes = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--switch-every"))
            switchEvery = std::atoi(argv[i + 1]);
    }

    PrivateSoundServer server;
    if (!server.start(PrivateSoundServer::standardLayout()) || !server.keepAlive("speakers", 48000, 2) ||
        !server.keepAlive("micfeed", 48000, 1) || !addDevices(server)) {
        std::fprintf(stderr, "the private sound server did not start\n");
        return 1;
    }
    ScopedPulseServer pointed(server.address());

    QElapsedTimer clock;
    clock.start();
    Timeline micTimeline(clock), systemTimeline(clock);
    PulseMicrophoneSource microphone;
    PulseSystemAudio system;
    const auto micStarted = await(microphone.start(micTimeline.receiver()));
    const auto systemStarted = await(system.start(systemTimeline.receiver()));
    if (!micStarted || !micStarted->hasValue() || !systemStarted || !systemStarted->hasValue()) {
        std::fprintf(stderr, "a capture did not start\n");
        return 1;
    }
    std::printf("recording %.1f minutes, each default device switched every %d s\n", minutes, switchEvery);

    // Each source is switched once per step: the output at the step, the input half a step later.
    int step = 0;
    QTimer switches;
    const qint64 endMs = qint64(minutes * 60000);
    QObject::connect(&switches, &QTimer::timeout, [&] {
        // The offsets are read at the end, not in the middle of a switch.
        if (clock.elapsed() + 1000 >= endMs)
            return;
        const bool toHeadset = step % 2 == 0;
        server.pactl({"set-default-sink", toHeadset ? "headset" : "speakers"});
        QTimer::singleShot(switchEvery * 500, [&server, toHeadset] {
            server.pactl({"set-default-source", toHeadset ? "headsetmic" : "virtmic"});
        });
        ++step;
        std::printf("%6.1f s  switched both defaults to %s\n", double(clock.elapsed()) / 1000,
                    toHeadset ? "the headset" : "the standard devices");
        std::fflush(stdout);
    });
    switches.start(switchEvery * 1000);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::printf("%6.1f s  offset from the wall clock: microphone %+6.1f ms, system audio %+6.1f ms\n",
                    double(clock.elapsed()) / 1000, micTimeline.offsetMs(), systemTimeline.offsetMs());
        std::fflush(stdout);
    });
    report.start(60000);
    QTimer::singleShot(endMs, &app, &QCoreApplication::quit);
    app.exec();

    await(microphone.stop());
    await(system.stop());
    std::printf("after %.1f minutes and %d switches of each source:\n", minutes, step);
    std::printf("  microphone   %8.1f s of audio, %+6.1f ms from the wall clock\n",
                micTimeline.audioSeconds(), micTimeline.offsetMs());
    std::printf("  system audio %8.1f s of audio, %+6.1f ms from the wall clock\n",
                systemTimeline.audioSeconds(), systemTimeline.offsetMs());
    const bool met = std::abs(micTimeline.offsetMs()) < 150 && std::abs(systemTimeline.offsetMs()) < 150;
    std::printf("target (under 150 ms for each): %s\n", met ? "met" : "missed");
    return 0;
}
