#pragma once

#include "capture/MicrophoneUseWatcher.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <pulse/pulseaudio.h>

namespace nuvra {

// Other programs' recording streams on the sound server (PulseAudio, or PipeWire's pulse server, which lists
// native PipeWire streams too). A program counts while it records an input that is not the monitor of an
// output (recording what the speakers play is no call); our own streams, paused ones and the server's own
// (loopbacks, echo cancellers) do not count. Learns of changes from the server's events: costs nothing while
// nothing changes. A server that goes away, or is not there yet, is sought again with a growing pause.
class PulseMicrophoneUseWatcher final : public MicrophoneUseWatcher
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds firstRetry{500};
    static constexpr std::chrono::milliseconds longestRetry{5000};

    explicit PulseMicrophoneUseWatcher(QObject *parent = nullptr);
    ~PulseMicrophoneUseWatcher() override;

    // Connects to the sound server (never starting one); without a server it stays not watching.
    void start() override;
    void stop() override;

private:
    struct Stream
    {
        QString program; // empty when the stream does not count whatever its source
        std::uint32_t source = PA_INVALID_INDEX;
    };

    void recount();
    void post(std::function<void()> work);
    void reconnectLater();

    static void onConnect(pa_mainloop_api *api, void *self);
    static void onContextState(pa_context *context, void *self);
    static void onEvent(pa_context *context, pa_subscription_event_type_t type, std::uint32_t index,
                        void *self);
    static void onSourceInfo(pa_context *context, const pa_source_info *info, int eol, void *self);
    static void onStreamInfo(pa_context *context, const pa_source_output_info *info, int eol, void *self);
    static void onStreamList(pa_context *context, const pa_source_output_info *info, int eol, void *self);
    void remember(const pa_source_output_info &info);

    pa_threaded_mainloop *m_loop = nullptr;      // GUI thread: made by start(), freed by stop()
    int m_connection = 0;                        // GUI thread; read by the connection thread while it runs
    int m_retries = 0;                           // GUI thread: tries since the server was last reached
    pa_context *m_context = nullptr;             // connection thread
    std::map<std::uint32_t, bool> m_sources;     // connection thread: source index → a real input
    std::map<std::uint32_t, Stream> m_streams;   // connection thread: recording streams by index
    std::optional<std::set<QString>> m_reported; // connection thread: what the GUI thread was last told
    bool m_listed = false;                       // connection thread: the first listing is complete
};

} // namespace nuvra
