#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::dev {

struct DevServiceOptions
{
    std::string email = "demo@nuvra.local";
    std::string password; // never built in: the caller always provides it
    std::string userName = "Conta de demonstração";
    // The account's minutes; once its meetings add up to this many, recording calls answer 402.
    std::optional<std::int64_t> minutesLimit;
    // Share of requests (0 to 1) that fail on purpose: half with 503, half with a dropped connection.
    double failShare = 0;
    // An extra meeting in "recording", as if the browser extension recorded it, growing by one segment per
    // interval.
    bool extensionMeeting = false;
    std::chrono::milliseconds extensionInterval{4000};
    std::uint64_t seed = 0; // for the failures' draw; 0 picks one at random
    // Where each chunk's audio is kept, as <meeting id>/<source>-<startMs>.m4a, for tests that listen to what
    // arrived; empty: nowhere.
    std::string keepAudioDir;
    // Model folders served as the Hugging Face hub serves repositories (ModelHub.h), <root>/<owner>/<name>/;
    // empty: no such routes.
    std::string modelHubRoot;
    bool logRequests =
        false; // one line per request on stderr (method, path, status; never a header or a body)
};

// The Nuvra IA service's HTTP API, in memory, for one demo account: enough to run the program without an
// account on the real service. Listens on 127.0.0.1 only.
class DevService
{
public:
    explicit DevService(DevServiceOptions options);
    ~DevService();
    DevService(const DevService &) = delete;
    DevService &operator=(const DevService &) = delete;

    // Binds (port 0: a free one) and serves on threads of its own. Returns the port, or -1 when it cannot
    // bind.
    int start(int port = 0);
    // Stops serving and waits for the service's threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// "6,0": seconds with one decimal and a decimal comma, as the transcript's texts write them.
std::string decimalCommaText(double seconds);

} // namespace nuvra::dev
