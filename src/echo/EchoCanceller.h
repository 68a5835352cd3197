#pragma once

#include "audio/AudioConverter.h"
#include "audio/PcmBuffer.h"
#include "common/SerialWorker.h"
#include "echo/EchoEngine.h"
#include "echo/EchoPath.h"

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace nuvra {

// Takes the computer's own sound out of the microphone. Fed with the microphone's buffers and with what the
// computer plays (the reference), each from its own capture thread, it hands the microphone on as 16 kHz mono
// float with the reference's echo removed, on a thread of its own ("nuvra.echo"). The two captures have their
// own latencies and rates: every buffer is placed in time by when its capture says it was captured (by when
// it arrived where it does not say), and a microphone frame waits (up to maxHold) until the reference of its
// moment has arrived. With no reference arriving (no system audio,
// or it stopped) the microphone goes on unprocessed and unheld. Appending only copies and hands over: a
// capture thread never waits for the processing.
// When the computer first plays, the microphone is held (up to maxUndecided) until the echo's path is known:
// without headphones the engine then learns the path on the held audio before processing it for real, so the
// first seconds carry no echo either; with headphones the held audio goes on untouched. The same again when
// either capture starts over on another device: the path found before may no longer be.
class EchoCanceller
{
public:
    using OnBuffer = std::function<void(const PcmBuffer &)>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr AudioFormat outputFormat = chunkAudioFormat;
    // The reference must have arrived this far past a microphone frame's moment before the frame is
    // processed: room for the reference's capture to run later than the microphone's.
    static constexpr std::chrono::milliseconds lead{60};
    // The longest a microphone frame waits for the reference; with none for that long, the reference is gone.
    static constexpr std::chrono::milliseconds maxHold{500};
    // The longest the microphone is held while the first sound of the computer tells whether it echoes.
    static constexpr std::chrono::milliseconds maxUndecided{4000};
    // The settings-file switch, for troubleshooting: on unless set to false.
    static constexpr const char *settingKey = "nuvra.echoCancellation";
    static bool enabledInSettings();

    // onMicrophone gets the processed microphone, one buffer at a time, on the canceller's thread.
    explicit EchoCanceller(OnBuffer onMicrophone,
                           std::unique_ptr<EchoEngine> engine = makeWebRtcEchoEngine());
    // Sends the frames it still holds, as flush does; onMicrophone is not called once it returns.
    ~EchoCanceller();

    EchoCanceller(const EchoCanceller &) = delete;
    EchoCanceller &operator=(const EchoCanceller &) = delete;

    // From the microphone's delivery thread. arrival: when the buffer came (a recording replayed gives its
    // own).
    void appendMicrophone(const PcmBuffer &buffer, TimePoint arrival = std::chrono::steady_clock::now());
    // From the system audio's delivery thread.
    void appendReference(const PcmBuffer &buffer, TimePoint arrival = std::chrono::steady_clock::now());
    // Sends every microphone frame still held (the captures have stopped); returns, on the awaiting thread,
    // once onMicrophone had them.
    QCoro::Task<> flush();

private:
    struct Frame
    {
        float samples[EchoEngine::frameSamples];
        double time = 0;    // when its first sample was captured, on the steady clock (seconds)
        double arrival = 0; // when its last sample arrived
        float rms = 0;
        bool measured = false; // its loudness went into the path's estimate
    };

    // Where a capture's samples lie in time: the earliest end time seen lately (capture time, or arrival),
    // counted back by the samples delivered, which follows a drifting clock and skips late deliveries and the
    // server's jittery timing.
    class StreamClock
    {
    public:
        void arrived(double end, std::int64_t totalFrames);
        // The capture started over: its place in time is found anew.
        void restart() { m_offsets.clear(); }
        double timeOf(std::int64_t position) const
        {
            return m_anchor + double(position) / EchoEngine::sampleRate;
        }

    private:
        std::deque<std::pair<double, double>> m_offsets; // arrival, arrival minus position
        double m_least = 0;                              // the least offset of the window
        double m_anchor = 0;                             // the offset the samples are placed by
        double m_movedAt = 0;                            // when the anchor last moved
    };

    struct Stream
    {
        SourceConverter converter{outputFormat};
        StreamClock clock;
        std::vector<float> partial; // samples of a frame not yet whole
        std::int64_t position = 0;  // samples converted so far
        std::deque<Frame> frames;
        double newest = -1e300; // end time of the newest frame made
        double lastArrival = -1e300;
        bool stamped = false; // its buffers carry capture times
    };

    void take(Stream &stream, const PcmBuffer &buffer, double arrival);
    void passGap(const PcmBuffer &gap);
    void restarted(const Stream &stream, double time);
    void pump(bool flushing);
    bool continueReference(const Frame &frame);
    bool referenceLive() const;
    void feedReference(const Frame &frame, bool mayHold);
    void release();
    void rehearse(const std::deque<Frame> &microphone, const std::deque<Frame> &reference);
    void moveReference(double shift);
    void logPath();

    // The canceller's thread only.
    OnBuffer m_onMicrophone;
    std::unique_ptr<EchoEngine> m_engine;
    Stream m_microphone;
    Stream m_reference;
    double m_latest = -1e300; // the latest arrival of either capture
    bool m_referenceFed = false;
    std::vector<float> m_out;
    EchoPath m_path;
    double m_shift = 0; // seconds the reference is taken from before the microphone's moment
    bool m_pathFound = false;
    // While the first sound of the computer is undecided: the microphone held, and the reference of its
    // moments.
    std::deque<Frame> m_heldMicrophone;
    std::deque<Frame> m_heldReference;
    // The last moments processed, as they came: an engine started over for a moved path learns it on them.
    std::deque<Frame> m_recentMicrophone;
    std::deque<Frame> m_recentReference;
    bool m_holding = false;
    EchoPath::State m_loggedState = EchoPath::State::unknown;
    int m_loggedDelay = 0;
    bool m_decided = false;          // whether the echo is heard or not is known: no more holding
    double m_releasedUntil = -1e300; // reference released undecided does not start a hold again

    // Last, so that it is the first to go: its thread finishes its jobs while the fields above still exist.
    SerialWorker m_worker{"nuvra.echo"};
};

} // namespace nuvra
