#include "capture/PulseMicrophoneUseWatcher.h"

#include "common/Backoff.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

namespace nuvra {

namespace {

QString propertyText(const pa_proplist *properties, const char *key)
{
    const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

PulseMicrophoneUseWatcher::PulseMicrophoneUseWatcher(QObject *parent) : MicrophoneUseWatcher(parent) {}

PulseMicrophoneUseWatcher::~PulseMicrophoneUseWatcher()
{
    stop();
}

void PulseMicrophoneUseWatcher::start()
{
    if (m_loop)
        return;
    ++m_connection;
    m_loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(m_loop, "nuvra.mic-watch");
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Nuvra IA");
    m_context = pa_context_new_with_proplist(api, "Nuvra IA", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(m_context, &PulseMicrophoneUseWatcher::onContextState, this);
    pa_context_set_subscribe_callback(m_context, &PulseMicrophoneUseWatcher::onEvent, this);
    // Connecting may look up a host name: the connection's thread waits for that, not the GUI.
    pa_mainloop_api_once(api, &PulseMicrophoneUseWatcher::onConnect, this);
    if (pa_threaded_mainloop_start(m_loop) < 0)
        stop();
}

void PulseMicrophoneUseWatcher::stop()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
    // The connection's thread has ended: what it kept is ours to clear, and what it posted is left unapplied.
    m_sources.clear();
    m_streams.clear();
    m_reported.reset();
    m_listed = false;
    lost();
}

void PulseMicrophoneUseWatcher::post(std::function<void()> work)
{
    // Applied on the GUI thread only if this connection is still the current one by then.
    QMetaObject::invokeMethod(
        this,
        [this, connection = m_connection, work = std::move(work)] {
            if (m_loop && connection == m_connection)
                work();
        },
        Qt::QueuedConnection);
}

void PulseMicrophoneUseWatcher::onConnect(pa_mainloop_api *, void *self)
{
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    if (!s->m_context)
        return;
    // No autospawn: watching must never start a sound server.
    if (pa_context_connect(s->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        s->post([s] { s->reconnectLater(); });
}

void PulseMicrophoneUseWatcher::reconnectLater()
{
    const auto pause = backoffPause(firstRetry, longestRetry, m_retries++);
    QTimer::singleShot(pause, this, [this, connection = m_connection] {
        // Not when stopped, or started anew, in the meantime.
        if (!m_loop || connection != m_connection)
            return;
        stop();
        start();
    });
}

void PulseMicrophoneUseWatcher::onContextState(pa_context *context, void *self)
{
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        s->post([s] { s->m_retries = 0; });
        // Subscribed first, then listed: whatever changes meanwhile arrives as an event after the lists.
        pa_operation_unref(
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                     PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                 nullptr, nullptr));
        pa_operation_unref(
            pa_context_get_source_info_list(context, &PulseMicrophoneUseWatcher::onSourceInfo, self));
        pa_operation_unref(
            pa_context_get_source_output_info_list(context, &PulseMicrophoneUseWatcher::onStreamList, self));
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        s->m_listed = false;
        s->m_reported.reset();
        // The server went away (a restart, an update): it is sought again until it is back.
        s->post([s] {
            s->lost();
            s->reconnectLater();
        });
        break;
    default:
        break;
    }
}

void PulseMicrophoneUseWatcher::onEvent(pa_context *context, pa_subscription_event_type_t type,
                                        std::uint32_t index, void *self)
{
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (removed) {
            s->m_sources.erase(index);
            s->recount();
        } else {
            pa_operation_unref(pa_context_get_source_info_by_index(
                context, index, &PulseMicrophoneUseWatcher::onSourceInfo, self));
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        // A change also covers a stream moved to another source, paused or resumed.
        if (removed) {
            s->m_streams.erase(index);
            s->recount();
        } else {
            pa_operation_unref(pa_context_get_source_output_info(
                context, index, &PulseMicrophoneUseWatcher::onStreamInfo, self));
        }
    }
}

void PulseMicrophoneUseWatcher::onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *self)
{
    // An error here is a source gone before its answer: its removal event does the rest.
    if (eol != 0 || !info)
        return;
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    s->m_sources[info->index] = info->monitor_of_sink == PA_INVALID_INDEX;
    s->recount();
}

void PulseMicrophoneUseWatcher::onStreamInfo(pa_context *, const pa_source_output_info *info, int eol,
                                             void *self)
{
    if (eol != 0 || !info)
        return;
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    s->remember(*info);
    s->recount();
}

void PulseMicrophoneUseWatcher::onStreamList(pa_context *, const pa_source_output_info *info, int eol,
                                             void *self)
{
    auto *s = static_cast<PulseMicrophoneUseWatcher *>(self);
    if (eol < 0)
        return;
    if (eol > 0) {
        s->m_listed = true;
        s->recount();
        return;
    }
    s->remember(*info);
}

void PulseMicrophoneUseWatcher::remember(const pa_source_output_info &info)
{
    Stream stream;
    stream.source = info.source;
    static const QString ownProcess = QString::number(::getpid());
    // Streams without a client are the server's own (loopbacks, echo cancellers); paused ones record nothing.
    if (info.client != PA_INVALID_INDEX && !info.corked &&
        propertyText(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) != ownProcess) {
        stream.program = propertyText(info.proplist, PA_PROP_APPLICATION_NAME);
        if (stream.program.isEmpty())
            stream.program = propertyText(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    }
    m_streams[info.index] = std::move(stream);
}

void PulseMicrophoneUseWatcher::recount()
{
    if (!m_listed)
        return;
    std::set<QString> programs;
    for (const auto &[index, stream] : m_streams) {
        const auto source = m_sources.find(stream.source);
        if (!stream.program.isEmpty() && source != m_sources.end() && source->second)
            programs.insert(stream.program);
    }
    // The first report, even of nobody, is what makes the watcher watching.
    if (m_reported == programs)
        return;
    m_reported = programs;
    post([this, programs] { report(programs); });
}

} // namespace nuvra
