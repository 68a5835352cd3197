#include "capture/PulseSession.h"

#include "audio/AudioLog.h"
#include "common/Backoff.h"

#include <QCoroFuture>
#include <QPromise>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <poll.h>
#include <pthread.h>

namespace nuvra {

namespace {

// Long enough for a busy server, short enough that a hung one does not keep a recording from starting.
constexpr pa_usec_t startBound = 5 * PA_USEC_PER_SEC;
// A record stream's latency is at least the audio waiting in it; a server whose timing says less (PipeWire's
// pulse server reports its positions late and in jumps) is not to be trusted, beyond this much jitter.
constexpr pa_usec_t timingSlack = 50 * PA_USEC_PER_MSEC;

bool isGood(pa_context *context)
{
    return context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

} // namespace

struct PulseSession::Answer
{
    std::optional<Started> result;
    QPromise<void> done;
};

PulseSession::PulseSession(Target target, Deliver deliver, Notify notify, std::string threadName)
    : m_target(target), m_deliver(std::move(deliver)), m_notify(std::move(notify)),
      m_threadName(threadName.substr(0, 15))
{}

PulseSession::~PulseSession()
{
    stop();
}

QCoro::Task<PulseSession::Started> PulseSession::start()
{
    assert(!m_loop && !m_answer);
    auto answer = std::make_shared<Answer>();
    answer->done.start();
    QFuture<void> done = answer->done.future();
    m_answer = answer;
    begin();
    co_await done;
    if (!answer->result)
        co_return unexpected(Failure{Problem::stopped, {}});
    co_return std::move(*answer->result);
}

void PulseSession::begin()
{
    m_loop = pa_mainloop_new();
    pa_mainloop_set_poll_func(m_loop, &PulseSession::onPoll, this);
    pa_mainloop_api *api = pa_mainloop_get_api(m_loop);
    newContext();
    m_deadline = pa_context_rttime_new(m_context, pa_rtclock_now() + startBound, &PulseSession::onDeadline, this);
    // Connecting may look up a host name: let the connection's thread wait for that, not the caller's.
    pa_mainloop_api_once(api, &PulseSession::onConnect, this);
    try {
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), m_threadName.c_str());
            std::unique_lock lock(m_mutex);
            pa_mainloop_run(m_loop, nullptr);
            m_loopEnded = true; // also when the loop ended on its own: stop() must not wait for it
            m_polled.notify_all();
        });
    } catch (const std::system_error &) {
        answer(unexpected(Failure{Problem::noServer, "the sound server's thread did not start"}));
    }
}

void PulseSession::newContext()
{
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Nuvra IA");
    m_context = pa_context_new_with_proplist(pa_mainloop_get_api(m_loop), "Nuvra IA", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(m_context, &PulseSession::onContextState, this);
    pa_context_set_subscribe_callback(m_context, &PulseSession::onEvent, this);
}

int PulseSession::onPoll(struct pollfd *fds, unsigned long count, int timeout, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    std::unique_lock lock(s->m_mutex, std::adopt_lock); // the loop's thread holds it around each dispatch
    // Without a shared-memory channel (PipeWire's pulse server has none), libpulse takes in one packet of the
    // socket per round of the loop: after a pause, the rounds follow each other without waiting until the
    // socket is empty, and only then is the stream read. Otherwise the server's queue for us fills up while
    // we wait, and it throws audio away.
    const bool draining = s->m_draining;
    if (!draining) {
        // Whatever came in since the last read is read and goes on at once; a stream being left, to its end.
        // At the stop, the buffer being filled goes on too, from here: consumers get every buffer on this
        // thread.
        s->readStream(s->m_ending || s->m_pendingOpen.has_value());
        if (s->m_ending)
            s->flushPending();
        else
            s->deliverReady();
        if (s->m_pendingOpen) {
            pa_mainloop_api_once(pa_mainloop_get_api(s->m_loop), &PulseSession::onOpenPending, s);
            timeout = 0; // the loop counted its wait before this job was there
        }
        ++s->m_polls;
        s->m_polled.notify_all();
    }
    // Not while the server is sending audio it held back: that is taken in as soon as it comes.
    if (!draining && s->m_streaming && !s->m_ending && !s->m_catchingUp && timeout != 0) {
        const auto now = std::chrono::steady_clock::now();
        auto until = s->m_lastWake + readInterval;
        if (timeout > 0)
            until = std::min(until, now + std::chrono::milliseconds(timeout));
        if (until > now) {
            s->m_wake.wait_until(lock, until, [s] { return s->m_ending; });
            if (timeout > 0) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - now);
                timeout = std::max(0, timeout - static_cast<int>(waited.count()));
            }
        }
    }
    lock.unlock();
    const int result = ::poll(fds, count, draining ? 0 : timeout);
    lock.lock();
    if (!draining)
        s->m_lastWake = std::chrono::steady_clock::now();
    s->m_draining = result > 0 && (s->m_streaming || s->m_pendingOpen);
    lock.release();
    return result;
}

void PulseSession::onOpenPending(pa_mainloop_api *, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    if (!s->m_pendingOpen || !isGood(s->m_context))
        return;
    const Device device = *std::exchange(s->m_pendingOpen, std::nullopt);
    s->open(device.source, device.spec, device.map);
}

void PulseSession::onConnect(pa_mainloop_api *, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    if (!s->m_context)
        return; // stopped before the thread came round to it
    // No autospawn: a program that records must not start a sound server of its own.
    if (pa_context_connect(s->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        s->answer(unexpected(Failure{Problem::noServer, s->lastError()}));
}

void PulseSession::stop()
{
    if (!m_loop)
        return;
    std::unique_lock lock(m_mutex, std::defer_lock);
    if (m_thread.joinable()) {
        lock.lock();
        m_ending = true;
        m_wake.notify_all();
        // What the server sent before the stop still goes out: the thread reads it before the stream closes
        // (twice round the loop, in case a read left more waiting).
        for (int round = 0; round < 2 && m_stream && !m_loopEnded; ++round) {
            const std::uint64_t polls = m_polls;
            pa_mainloop_wakeup(m_loop);
            m_polled.wait(lock, [&] { return m_polls != polls || !m_stream || m_loopEnded; });
        }
    }
    closeStream();
    m_pendingOpen.reset();
    cancelLookAgain();
    if (m_retry) {
        pa_mainloop_get_api(m_loop)->time_free(m_retry);
        m_retry = nullptr;
    }
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    answer(unexpected(Failure{Problem::stopped, {}}));
    pa_mainloop_quit(m_loop, 0);
    if (lock.owns_lock())
        lock.unlock();
    pa_mainloop_wakeup(m_loop);
    if (m_thread.joinable())
        m_thread.join();
    pa_mainloop_free(m_loop);
    m_loop = nullptr;
}

void PulseSession::answer(Started result)
{
    if (m_deadline) {
        pa_mainloop_get_api(m_loop)->time_free(m_deadline);
        m_deadline = nullptr;
    }
    if (!m_answer)
        return;
    m_answer->result.emplace(std::move(result));
    m_answer->done.finish();
    m_answer.reset();
}

std::string PulseSession::lastError() const
{
    return pa_strerror(pa_context_errno(m_context));
}

const char *PulseSession::sourceName() const
{
    return m_target == Target::outputMonitor ? "tab" : "mic";
}

void PulseSession::onContextState(pa_context *context, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        if (s->m_lostAt)
            qCDebug(audioLog, "%s: connected to the sound server again", s->sourceName());
        s->m_retries = 0;
        // The defaults change with server events; devices come and go with sink and source events.
        pa_operation_unref(pa_context_subscribe(
            context,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr));
        s->resolve();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        const std::string detail = s->lastError();
        s->closeStream();
        if (s->m_running)
            s->serverLost(detail);
        else
            s->answer(unexpected(Failure{Problem::noServer, detail}));
        break;
    }
    default:
        break;
    }
}

// The server went away while the capture ran (or a try to reach it again failed): a new connection is tried
// after a pause that grows with each failed try.
void PulseSession::serverLost(const std::string &detail)
{
    if (!m_lostAt) {
        m_lostAt = static_cast<std::int64_t>(pa_rtclock_now());
        m_lostDetail = detail;
        qCWarning(audioLog, "%s: the sound server went away (%s); connecting again", sourceName(), detail.c_str());
        if (m_notify)
            m_notify(SoundOutage{SoundOutage::Kind::lost, 0, QString::fromStdString(detail)});
    }
    m_lookups = 0;
    connectAgain();
}

// Drops this connection and plans a new one, after a pause that grows with each failed try.
void PulseSession::connectAgain()
{
    m_pendingOpen.reset();
    cancelLookAgain();
    m_resolving = false;
    m_resolveAgain = false;
    m_refusedSource.clear();
    // Called from the old connection's own callback, which holds a reference of its own for as long as it runs.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    newContext();
    const auto pause = backoffPause(firstRetry, longestRetry, m_retries++);
    // One try at a time: a connection that fails at once says so twice (its state, then its answer).
    if (m_retry)
        pa_mainloop_get_api(m_loop)->time_free(m_retry);
    m_retry = pa_context_rttime_new(m_context,
                                    pa_rtclock_now() + static_cast<pa_usec_t>(pause.count()) * PA_USEC_PER_MSEC,
                                    &PulseSession::onRetry, this);
}

void PulseSession::onRetry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    api->time_free(event);
    s->m_retry = nullptr;
    qCDebug(audioLog, "%s: trying to reach the sound server again (try %d)", s->sourceName(), s->m_retries);
    // A connection refused at once has already been handled through its state, and the next try planned.
    if (pa_context_connect(s->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && !s->m_retry)
        s->serverLost(s->lastError());
}

// The first audio of a stream that follows another (another device, or the server back after it went away):
// the time in between goes on the timeline as silence, before that audio, so that this capture stays in step
// with the clock and with the other source.
void PulseSession::streamBegins(std::int64_t readableFrames)
{
    const auto queuedUs = static_cast<std::int64_t>(double(readableFrames) * 1e6 / m_format.sampleRate);
    const std::int64_t lost =
        m_timeline.catchUp(static_cast<std::int64_t>(pa_rtclock_now()) - queuedUs, m_format.sampleRate);
    if (lost > 0)
        addLostTime(lost);
    const double seconds = double(lost) / m_format.sampleRate;
    if (!m_lostAt) {
        if (lost > 0)
            qCInfo(audioLog, "%s: %.3f s between the old device's last sound and the new one's first, silence in "
                             "its place",
                   sourceName(), seconds);
        return;
    }
    const double awaySeconds = double(static_cast<std::int64_t>(pa_rtclock_now()) - *m_lostAt) / 1e6;
    qCWarning(audioLog, "%s: the sound server is back after %.1f s; %.2f s of sound lost (%s), silence in its place",
              sourceName(), awaySeconds, seconds, m_lostDetail.c_str());
    m_lostAt.reset();
    if (m_notify)
        m_notify(SoundOutage{SoundOutage::Kind::restored, seconds, {}});
}

void PulseSession::onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        s->resolve();
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // A device that reappears (a headset reconnecting under the same name) deserves a new try.
        if (kind == PA_SUBSCRIPTION_EVENT_NEW)
            s->m_refusedSource.clear();
        s->resolve();
    }
}

void PulseSession::resolve()
{
    if (m_resolving) {
        m_resolveAgain = true;
        return;
    }
    m_resolving = true;
    pa_operation_unref(pa_context_get_server_info(m_context, &PulseSession::onServerInfo, this));
}

void PulseSession::onServerInfo(pa_context *context, const pa_server_info *info, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    if (!info) {
        s->resolveFailed(Problem::noServer, s->lastError());
        return;
    }
    if (s->m_target == Target::outputMonitor) {
        // Not "@DEFAULT_MONITOR@": PipeWire's pulse server quietly records the microphone for it.
        if (!info->default_sink_name || !*info->default_sink_name) {
            s->resolveFailed(Problem::noDevice, "the server has no default output");
            return;
        }
        s->m_sought = info->default_sink_name;
        pa_operation_unref(
            pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseSession::onSinkInfo, self));
    } else {
        if (!info->default_source_name || !*info->default_source_name) {
            s->resolveFailed(Problem::noDevice, "the server has no default input");
            return;
        }
        s->m_sought = info->default_source_name;
        pa_operation_unref(pa_context_get_source_info_by_name(context, info->default_source_name,
                                                              &PulseSession::onSourceInfo, self));
    }
}

void PulseSession::onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    if (eol < 0) {
        s->resolveFailed(Problem::noDevice, s->m_sought + ": " + s->lastError(), true);
        return;
    }
    if (eol > 0)
        return;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, info->sample_spec.channels};
    s->resolved(info->monitor_source_name, spec, info->channel_map);
}

void PulseSession::onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    if (eol < 0) {
        s->resolveFailed(Problem::noDevice, s->m_sought + ": " + s->lastError(), true);
        return;
    }
    if (eol > 0)
        return;
    // With no microphone, servers fall back to some output's monitor as the default input.
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
        s->resolveFailed(Problem::notAMicrophone, std::string("the default input ") + info->name +
                                                      " is the monitor of " +
                                                      (info->monitor_of_sink_name ? info->monitor_of_sink_name : "?"));
        return;
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, info->sample_spec.rate, info->sample_spec.channels};
    s->resolved(info->name, spec, info->channel_map);
}

void PulseSession::resolved(const std::string &source, const pa_sample_spec &spec, const pa_channel_map &map)
{
    m_lookups = 0;
    cancelLookAgain();
    if ((!m_stream || source != m_source) && source != m_refusedSource) {
        if (m_streaming) {
            // What the old device sent up to now is still on its way: taken in and read before the switch.
            m_pendingOpen = Device{source, spec, map};
            m_draining = true;
        } else {
            m_pendingOpen.reset();
            open(source, spec, map);
        }
    } else if (m_stream && source == m_source) {
        // Back to the device being recorded before the switch away from it was made (quick switches there
        // and back): that switch is off. Made anyway, it would leave the capture on a device that is not the
        // default, and nothing would come to say so.
        m_pendingOpen.reset();
    }
    m_resolving = false;
    if (m_resolveAgain) {
        m_resolveAgain = false;
        resolve();
    }
}

void PulseSession::resolveFailed(Problem problem, std::string detail, bool lookAgain)
{
    // Once running, a lookup that fails keeps whatever stream there is: the old device may still work.
    m_resolving = false;
    if (lookAgain && m_running && !m_stream && !m_lookAgain && isGood(m_context)) {
        // Nothing is being recorded, and the server may not say when its default is there again: PipeWire's
        // pulse server can name a default that has just gone and send no event when the session manager picks
        // the next one. It is looked up again after a pause that grows with each miss.
        qCDebug(audioLog, "%s: no default device to record (%s); looking again", sourceName(), detail.c_str());
        const auto pause = backoffPause(firstRetry, longestRetry, m_lookups++);
        m_lookAgain = pa_context_rttime_new(
            m_context, pa_rtclock_now() + static_cast<pa_usec_t>(pause.count()) * PA_USEC_PER_MSEC,
            &PulseSession::onLookAgain, this);
    }
    answer(unexpected(Failure{problem, std::move(detail)}));
    if (m_resolveAgain && isGood(m_context)) {
        m_resolveAgain = false;
        resolve();
    }
}

void PulseSession::onLookAgain(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    api->time_free(event);
    s->m_lookAgain = nullptr;
    if (s->m_stream || !isGood(s->m_context))
        return;
    if (s->m_lookups != lookupsBeforeReconnecting) {
        s->resolve();
        return;
    }
    // A connection can keep naming a default that is gone while a new one is told the right device (seen on
    // PipeWire's pulse server after a microphone was removed): with nothing being recorded, a new connection
    // costs nothing.
    qCInfo(audioLog, "%s: the server keeps naming a default device that is not there; connecting again",
           s->sourceName());
    ++s->m_lookups; // once per missing device: the next misses are only looked up again
    s->connectAgain();
}

void PulseSession::cancelLookAgain()
{
    if (m_lookAgain) {
        pa_mainloop_get_api(m_loop)->time_free(m_lookAgain);
        m_lookAgain = nullptr;
    }
}

void PulseSession::open(const std::string &source, const pa_sample_spec &spec, const pa_channel_map &map)
{
    closeStream();
    const char *name = m_target == Target::outputMonitor ? "Som do computador" : "Microfone";
    m_stream = pa_stream_new(m_context, name, &spec, &map);
    if (!m_stream) {
        answer(unexpected(Failure{Problem::refused, lastError()}));
        return;
    }
    // Native-endian float from the server: its samples are already in this machine's byte order, no swapping.
    // An output's monitor is recorded in the output's own channels and averaged here: servers mix down to mono
    // differently (PipeWire's pulse server sums, 3 dB louder than PulseAudio's average).
    m_streamChannels = spec.channels;
    m_format = AudioFormat{static_cast<int>(spec.rate), m_target == Target::outputMonitor ? 1 : spec.channels,
                           SampleType::float32, true};
    m_source = source;
    m_streamStarts = true;
    m_streamOpened = true;
    m_countSamples = false;
    m_catchingUp = false;
    m_owed = {};
    m_lastRead.reset();
    pa_stream_set_state_callback(m_stream, &PulseSession::onStreamState, this);
    pa_stream_set_read_callback(m_stream, &PulseSession::onStreamRead, this);

    // Only the fragment size: with the server's default, audio comes in 2-second bursts. No latency request:
    // a low one shrinks PipeWire's quantum and makes the call's own audio stutter.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(framesPerBuffer * pa_frame_size(&spec));
    // Following the default is our job: the server must not move the stream elsewhere on its own.
    // Timing updates from the server let each buffer say when it was captured, however late it is read.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(m_stream, source.c_str(), &attr, flags) < 0) {
        const std::string detail = lastError();
        closeStream();
        answer(unexpected(Failure{Problem::refused, detail}));
    }
}

void PulseSession::closeStream()
{
    if (!m_stream)
        return;
    flushPending();
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_streaming = false;
    m_source.clear();
}

void PulseSession::onStreamState(pa_stream *stream, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        qCDebug(audioLog, "%s: recording %s", s->sourceName(), s->m_source.c_str());
        s->m_streaming = true;
        s->m_running = true;
        s->answer(s->m_format);
        break;
    case PA_STREAM_FAILED: {
        // Also how a device that disappears ends a stream that may not move; the next default takes over.
        const std::string detail = s->lastError();
        qCInfo(audioLog, "%s: the stream from %s ended (%s)", s->sourceName(), s->m_source.c_str(), detail.c_str());
        s->m_refusedSource = s->m_source;
        s->closeStream();
        s->answer(unexpected(Failure{Problem::refused, detail}));
        if (isGood(s->m_context))
            s->resolve();
        break;
    }
    default:
        break;
    }
}

void PulseSession::onStreamRead(pa_stream *, size_t, void *self)
{
    // The server sends every few milliseconds, and each call into the stream costs a system call (its fork
    // check): the loop reads once a round, whatever came in the meantime.
    static_cast<PulseSession *>(self)->m_unread = true;
}

void PulseSession::readStream(bool toTheEnd)
{
    if (!std::exchange(m_unread, false) || !m_streaming)
        return;
    size_t readable = pa_stream_readable_size(m_stream);
    if (readable == static_cast<size_t>(-1))
        return;
    const auto frameBytes = static_cast<size_t>(m_streamChannels) * sizeof(float);
    const auto readableFrames = static_cast<std::int64_t>(readable / frameBytes);
    auto captured = captureTimeOfNextRead(readableFrames);
    if (!captured) {
        // Until the server's timing says when it was captured, audio waits there (a few tens of milliseconds
        // at a stream's start), unless the timing does not come or the stream is being left.
        if (!toTheEnd && readable < static_cast<size_t>(m_format.sampleRate / 4) * frameBytes) {
            m_unread = true;
            return;
        }
        captured = std::chrono::steady_clock::now() - framesToDuration(readableFrames);
    }
    if (readableFrames > 0 && std::exchange(m_streamOpened, false))
        streamBegins(readableFrames);
    m_nextCapture = captured;
    // Only what the server says is there: more may come in while reading.
    while (readable > 0) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream, &data, &bytes) < 0)
            return;
        if (bytes == 0)
            break;
        // No data with a length is a hole in the recording: it lasted that long all the same.
        if (data) {
            collect(static_cast<const std::byte *>(data), bytes);
        } else {
            const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
            qCWarning(audioLog, "%s: the server reports %.3f s of its audio missing; silence in its place",
                      sourceName(), double(frames) / m_format.sampleRate);
            m_timeline.advance(frames, m_format.sampleRate);
            collectSilence(frames);
        }
        pa_stream_drop(m_stream);
        readable -= std::min(readable, bytes);
    }
    keepUpWithTheServer(readableFrames);
    keepOnTheClock();
}

// A server hands over only so much audio at a time, the rest once that has been taken in: PipeWire's pulse
// server was seen to send 85 ms of a stereo output's monitor to a read and the rest 13 ms later, PulseAudio,
// after quick device switches on a busy machine, 50 ms a read (100 ms of a mono microphone). Read once an
// interval, that audio comes in bursts up to 0.6 s apart (PipeWire) or ever later (PulseAudio, whose latency
// grew by 0.75 s a second), and the timeline takes the delay for lost audio and fills it with silence, the
// late audio following behind. So once the reads owe more than half an interval of audio to the time they
// took, more than an uneven delivery owes, they follow each other without the wait while each brings clearly
// more than the time since the last (the server is sending what it held) and more than a little is still
// owed. A read that brings no more says that the rest is not on its way: lost, for the timeline to put back.
void PulseSession::keepUpWithTheServer(std::int64_t frames)
{
    const auto now = std::chrono::steady_clock::now();
    const auto last = std::exchange(m_lastRead, now);
    if (!last)
        return;
    const auto since = now - *last;
    const auto brought = framesToDuration(frames);
    m_owed = std::max(m_owed + since - brought, decltype(m_owed)::zero());
    if (m_catchingUp) {
        const bool sending = brought > since * 5 / 4;
        m_catchingUp = sending && m_owed > readInterval / 8;
        if (!sending)
            m_owed = decltype(m_owed)::zero();
        return;
    }
    m_catchingUp = m_owed > readInterval / 2;
    if (m_catchingUp)
        qCDebug(audioLog, "%s: %.0f ms of audio not yet come; reading without the wait", sourceName(),
                std::chrono::duration<double, std::milli>(m_owed).count());
}

std::optional<PcmBuffer::TimePoint> PulseSession::captureTimeOfNextRead(std::int64_t readableFrames)
{
    // Counted from the samples since the stream's first read, once the server's timing proved wrong.
    if (m_countSamples && m_nextCapture)
        return m_nextCapture;
    const auto now = std::chrono::steady_clock::now();
    // A stream's first timing update is from before it captured anything: its latency is off by tens of
    // milliseconds.
    const pa_timing_info *timing = pa_stream_get_timing_info(m_stream);
    if (!timing || timing->write_index_corrupt || timing->write_index <= 0)
        return std::nullopt;
    pa_usec_t latency = 0;
    int negative = 0;
    // The latency counts from the capture of the next byte to be read to now, whenever we read. For an output's
    // monitor, libpulse takes the output's own buffer off: the time is when the output plays the sound, what
    // the echo canceller needs, so the last samples of a read can be dated a few milliseconds after it.
    if (pa_stream_get_latency(m_stream, &latency, &negative) < 0)
        return std::nullopt;
    const auto queued = static_cast<pa_usec_t>(double(readableFrames) * 1e6 / m_format.sampleRate);
    if (negative || latency + timingSlack < queued) {
        qCInfo(audioLog, "%s: the sound server's timing is off (latency %s%llu us with %llu us queued): capture "
                         "times are counted from the samples",
               sourceName(), negative ? "-" : "", static_cast<unsigned long long>(latency),
               static_cast<unsigned long long>(queued));
        m_countSamples = true;
        return std::nullopt; // the count starts from what is queued now
    }
    return now - std::chrono::microseconds(latency);
}

PcmBuffer::TimePoint::duration PulseSession::framesToDuration(std::int64_t frames) const
{
    return std::chrono::duration_cast<PcmBuffer::TimePoint::duration>(
        std::chrono::duration<double>(double(frames) / m_format.sampleRate));
}

void PulseSession::advanceCapture(std::int64_t frames)
{
    if (m_nextCapture && m_format.sampleRate > 0)
        *m_nextCapture += framesToDuration(frames);
}

void PulseSession::keepOnTheClock()
{
    const std::int64_t frames =
        m_timeline.correction(static_cast<std::int64_t>(pa_rtclock_now()), m_format.sampleRate);
    if (frames > 0) {
        qCWarning(audioLog, "%s: %.3f s of audio never came from the server; silence in its place", sourceName(),
                  double(frames) / m_format.sampleRate);
        addLostTime(frames);
    } else if (frames < 0) {
        qCInfo(audioLog, "%s: the device runs %.3f s ahead of the clock; that much audio left out", sourceName(),
               double(-frames) / m_format.sampleRate);
        m_skipFrames -= frames;
    }
}

void PulseSession::collect(const std::byte *data, size_t bytes)
{
    // The server sends whatever its device rendered (every ~12 ms from a null sink, whatever fragsize says):
    // gather whole buffers so that consumers get ~43 ms at a time.
    const auto frameBytes = static_cast<size_t>(m_streamChannels) * sizeof(float);
    auto frames = static_cast<std::int64_t>(bytes / frameBytes);
    m_timeline.advance(frames, m_format.sampleRate);
    const std::int64_t skipped = std::min(frames, m_skipFrames);
    m_skipFrames -= skipped;
    frames -= skipped;
    advanceCapture(skipped);
    data += skipped * static_cast<std::int64_t>(frameBytes);
    if (m_streamChannels == m_format.channels) {
        fill(data, frames);
        return;
    }
    // Mixed down in place: frame i is written where its own first sample was, or before.
    const auto channels = static_cast<std::size_t>(m_streamChannels);
    m_mixed.resize(static_cast<std::size_t>(frames) * channels);
    std::memcpy(m_mixed.data(), data, m_mixed.size() * sizeof(float));
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c)
            sum += m_mixed[i * channels + c];
        m_mixed[i] = sum / float(channels);
    }
    fill(reinterpret_cast<const std::byte *>(m_mixed.data()), frames);
}

void PulseSession::collectSilence(std::int64_t frames)
{
    fill(nullptr, frames);
}

// Adds frames to the buffer being filled (silence when data is null), a whole buffer going on as it fills up.
void PulseSession::fill(const std::byte *data, std::int64_t frames)
{
    const auto frameBytes =
        static_cast<std::int64_t>(m_format.channels) * static_cast<std::int64_t>(sizeof(float));
    while (frames > 0) {
        if (m_pendingFrames == 0) {
            m_pending = PcmBuffer(m_format, framesPerBuffer); // zero-filled
            m_pending.setCaptured(m_nextCapture);
            m_pending.setStartsStream(std::exchange(m_streamStarts, false));
        }
        const std::int64_t taken = std::min<std::int64_t>(frames, framesPerBuffer - m_pendingFrames);
        advanceCapture(taken);
        if (data) {
            std::memcpy(m_pending.plane(0) + m_pendingFrames * frameBytes, data,
                        static_cast<size_t>(taken * frameBytes));
            data += taken * frameBytes;
        }
        m_pendingFrames += taken;
        frames -= taken;
        if (m_pendingFrames == framesPerBuffer) {
            m_pendingFrames = 0;
            m_ready.push_back(std::move(m_pending));
        }
    }
}

// Silence for time the stream lost earlier (a device switch, a stall, the server away), which keeps its
// sample count on the clock. Its capture times already passed over that time: this silence was never
// captured, and its buffer says so (no capture time), apart from the audio around it. One gap, whatever its
// length: an hour of zeros would be 700 MB.
void PulseSession::addLostTime(std::int64_t frames)
{
    endPending();
    // Capture times counted from the samples pass over it as the server's would have.
    if (m_countSamples)
        advanceCapture(frames);
    m_ready.push_back(PcmBuffer::gap(m_format, frames));
}

// A buffer being filled goes on as it is.
void PulseSession::endPending()
{
    if (m_pendingFrames == 0)
        return;
    PcmBuffer part(m_pending.format(), m_pendingFrames);
    part.setCaptured(m_pending.captured());
    part.setStartsStream(m_pending.startsStream());
    std::memcpy(part.plane(0), m_pending.plane(0), part.planeBytes());
    m_pendingFrames = 0;
    m_ready.push_back(std::move(part));
}

void PulseSession::deliverReady()
{
    // Handed on together, so that the consumer's thread wakes once for a batch rather than once a buffer.
    for (PcmBuffer &buffer : m_ready)
        m_deliver(std::move(buffer));
    m_ready.clear();
}

void PulseSession::flushPending()
{
    endPending();
    deliverReady();
}

void PulseSession::onDeadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    auto *s = static_cast<PulseSession *>(self);
    s->answer(unexpected(Failure{Problem::noAnswer, "no answer from the sound server within 5 s"}));
}

} // namespace nuvra
