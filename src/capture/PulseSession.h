#pragma once

#include "audio/PcmBuffer.h"
#include "capture/CaptureTimeline.h"
#include "capture/SoundOutage.h"
#include "common/Expected.h"

#include <QCoroTask>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

namespace nuvra {

// One connection to the sound server (PulseAudio, or PipeWire's pulse server) recording one device and
// following the default: when the default output (or input) changes, the old stream is read to its end and
// a new one opens on the new device. When the server goes away once the capture runs (a restart, a crash, an
// update), the session connects again with a growing pause between tries and goes on where it left off, the
// time in between becoming silence. Everything but start() and stop() runs on the connection's own thread
// (named by the owner), under m_mutex; so does every delivery, up to the last one at stop().
class PulseSession
{
public:
    enum class Target {
        outputMonitor, // the monitor of the default output: 48000 Hz, its channels averaged into mono
        input,         // the default input, in its own rate and channel count
    };
    enum class Problem { noServer, noAnswer, noDevice, notAMicrophone, refused, stopped };
    struct Failure
    {
        Problem problem = Problem::stopped;
        std::string detail; // the server's own words, for logs
    };
    using Started = Expected<AudioFormat, Failure>;
    // Gets every buffer on the connection's thread, the buffers of one read one after the other; it must
    // hand them on without blocking: the stream is read again only once it returns.
    using Deliver = std::function<void(PcmBuffer)>;
    // Gets, on the connection's thread and in order with the buffers, each time the server went away and each
    // time the capture runs again after that; it must not block.
    using Notify = std::function<void(SoundOutage)>;

    // Buffers of about this many frames: ~43 ms at 48000 Hz, and what an input tap is usually given.
    static constexpr int framesPerBuffer = 2048;
    // While a stream runs, the connection's thread wakes at most this often: servers send audio as their
    // device renders it (every ~10 ms for a call's low latency), and each wake-up costs far more than the
    // copying.
    static constexpr std::chrono::milliseconds readInterval{200};
    // Pauses between tries to reach a server that went away: servers come back within 1 to 3 s.
    static constexpr std::chrono::milliseconds firstRetry{250};
    static constexpr std::chrono::milliseconds longestRetry{2000};
    // Lookups of a missing default device (0.25 + 0.5 + 1 s) before the connection is made anew.
    static constexpr int lookupsBeforeReconnecting = 3;

    // threadName: the connection's thread as tools show it, cut to the system's 15 characters.
    PulseSession(Target target, Deliver deliver, Notify notify = {}, std::string threadName = "nuvra.pulse");
    ~PulseSession();

    PulseSession(const PulseSession &) = delete;
    PulseSession &operator=(const PulseSession &) = delete;

    // Connects, finds the device and opens the stream; gives the format of its buffers once it runs. Call once.
    // Resumes on the awaiting thread; touches this object only before its first suspension.
    QCoro::Task<Started> start();
    // Closes the stream and the connection and ends the thread; an unfinished start() gives Problem::stopped.
    // Bounded by our own callbacks, never by the server. No buffer is delivered once it returns.
    void stop();

private:
    struct Answer;
    struct Device
    {
        std::string source;
        pa_sample_spec spec;
        pa_channel_map map;
    };

    void begin();
    void newContext();
    void serverLost(const std::string &detail);
    void connectAgain();
    void streamBegins(std::int64_t readableFrames);
    void answer(Started result);
    void resolve();
    void resolved(const std::string &source, const pa_sample_spec &spec, const pa_channel_map &map);
    // lookAgain: the server named a default device it could not find; it is looked up again after a pause.
    void resolveFailed(Problem problem, std::string detail, bool lookAgain = false);
    void open(const std::string &source, const pa_sample_spec &spec, const pa_channel_map &map);
    void closeStream();
    void collect(const std::byte *data, size_t bytes);
    void collectSilence(std::int64_t frames);
    void fill(const std::byte *data, std::int64_t frames);
    std::optional<PcmBuffer::TimePoint> captureTimeOfNextRead(std::int64_t readableFrames);
    PcmBuffer::TimePoint::duration framesToDuration(std::int64_t frames) const;
    void advanceCapture(std::int64_t frames);
    void keepOnTheClock();
    void keepUpWithTheServer(std::int64_t frames);
    void addLostTime(std::int64_t frames);
    void endPending();
    void cancelLookAgain();
    void readStream(bool toTheEnd);
    void deliverReady();
    void flushPending();
    std::string lastError() const;
    const char *sourceName() const;

    static void onConnect(pa_mainloop_api *api, void *self);
    static void onContextState(pa_context *context, void *self);
    static void onEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index, void *self);
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *self);
    static void onSinkInfo(pa_context *context, const pa_sink_info *info, int eol, void *self);
    static void onSourceInfo(pa_context *context, const pa_source_info *info, int eol, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onStreamRead(pa_stream *stream, size_t bytes, void *self);
    static void onDeadline(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    static void onRetry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    static void onLookAgain(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *self);
    static void onOpenPending(pa_mainloop_api *api, void *self);
    static int onPoll(struct pollfd *fds, unsigned long count, int timeout, void *self);

    const Target m_target;
    const Deliver m_deliver;
    const Notify m_notify;
    const std::string m_threadName;
    pa_mainloop *m_loop = nullptr; // the owner's thread: made by start(), freed by stop()
    std::thread m_thread;          // the owner's thread: runs m_loop, holding m_mutex but while it waits
    std::mutex m_mutex;
    std::condition_variable m_wake;   // ends a wait between reads early
    std::condition_variable m_polled; // the connection's thread has come back to wait
    bool m_ending = false;            // guarded by m_mutex: stop() has begun, no more waits between reads
    bool m_loopEnded = false;         // guarded by m_mutex: the loop's thread is through
    std::uint64_t m_polls = 0;        // guarded by m_mutex: times the thread read the stream and came back to wait
    std::chrono::steady_clock::time_point m_lastWake; // connection thread
    pa_context *m_context = nullptr;        // connection thread
    pa_time_event *m_deadline = nullptr;    // connection thread: armed until start() has its answer
    pa_time_event *m_retry = nullptr;       // connection thread: the next try to reach a server that went away
    int m_retries = 0;                      // connection thread: tries since the server went away
    pa_time_event *m_lookAgain = nullptr;   // connection thread: the next lookup of a default that was not there
    int m_lookups = 0;                      // connection thread: lookups since the default was last found
    bool m_running = false;                 // connection thread: start() succeeded: a lost server is sought again
    std::optional<std::int64_t> m_lostAt;   // connection thread: when the server went away (pa_rtclock_now)
    std::string m_lostDetail;               // connection thread: and the words it went away with
    bool m_draining = false;                // connection thread: taking in what the server sent, round after round
    std::optional<Device> m_pendingOpen;    // connection thread: the device to open once the old stream is read
    std::shared_ptr<Answer> m_answer;       // connection thread: until start() has its answer
    pa_stream *m_stream = nullptr;          // connection thread
    bool m_streaming = false;               // connection thread: m_stream is ready and delivers audio
    bool m_unread = false;                  // connection thread: m_stream has audio not read yet
    std::string m_source;                   // connection thread: the device m_stream records
    bool m_streamStarts = false;            // connection thread: m_stream has delivered nothing yet
    bool m_streamOpened = false;            // connection thread: m_stream has not been read yet
    bool m_countSamples = false;            // connection thread: m_stream's timing is not to be trusted
    bool m_catchingUp = false;              // connection thread: m_stream is read without the wait
    // connection thread: when m_stream was last read, and how much audio its reads owe to the time they took
    std::optional<std::chrono::steady_clock::time_point> m_lastRead;
    std::chrono::steady_clock::duration m_owed{};
    AudioFormat m_format;                   // connection thread: of m_stream's buffers
    int m_streamChannels = 1;               // connection thread: of m_stream itself, mixed down for an output
    std::vector<float> m_mixed;             // connection thread: an output's audio, mixed down in place
    PcmBuffer m_pending;                    // connection thread: a buffer being filled from m_stream
    std::int64_t m_pendingFrames = 0;       // connection thread: frames of m_pending filled so far
    std::vector<PcmBuffer> m_ready;         // connection thread: whole buffers of this read, to hand on
    CaptureTimeline m_timeline;             // connection thread: across every stream of this session
    std::int64_t m_skipFrames = 0;          // connection thread: audio to leave out, ahead of the clock
    // connection thread: when the next frame read was captured
    std::optional<PcmBuffer::TimePoint> m_nextCapture;
    std::string m_refusedSource;            // connection thread: not retried until a device appears
    std::string m_sought;                   // connection thread: the default device being looked up
    bool m_resolving = false;               // connection thread: a device lookup is under way
    bool m_resolveAgain = false;            // connection thread: something changed during that lookup
};

} // namespace nuvra
