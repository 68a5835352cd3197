#pragma once

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::test {

// One request as it reached the service, with the body's raw bytes.
struct RecordedRequest
{
    std::string method;
    std::string path; // with the query, as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point receivedAt;

    std::string header(const std::string &lowerCaseName) const;
};

// What the service does with one request.
struct ScriptedReply
{
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0}; // before answering (a stall when long)
    bool drop = false;                  // close the connection without answering
    bool truncated = false;             // send the status and headers, then close halfway through the body

    static ScriptedReply json(int status, std::string body) { return {status, std::move(body)}; }
    static ScriptedReply dropped() { return {0, {}, {}, {}, true}; }
};

// An HTTP/1.1 service on 127.0.0.1 with a free port, in threads of its own: replies are scripted per request,
// and every request is recorded. Raw sockets, because the tests check multipart bodies byte by byte.
class LoopbackService
{
public:
    LoopbackService();
    ~LoopbackService();

    QUrl baseUrl() const;
    int port() const { return m_port; }

    // Replies for "METHOD /path" (path without query), used in order; the last one repeats.
    void script(const std::string &method, const std::string &path, std::vector<ScriptedReply> replies);
    // Decides the replies of requests that no script matches (404 with an empty object by default).
    void setFallback(std::function<ScriptedReply(const RecordedRequest &)> fallback);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string &method, const std::string &path) const;
    int requestCount() const;
    // Waits (on the calling thread, without an event loop) until at least n requests have arrived.
    bool waitForRequests(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();
    // Forgets scripts, fallback and recorded requests.
    void reset();

private:
    void acceptLoop();
    void serve(int fd);
    bool serveOne(int fd, std::string &buffer); // false: the connection is to be closed
    ScriptedReply replyFor(const RecordedRequest &request);
    bool sleepUnlessStopping(std::chrono::milliseconds d);

    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;                                       // guarded by m_mutex
    std::vector<RecordedRequest> m_requests;                       // guarded by m_mutex
    std::map<std::string, std::deque<ScriptedReply>> m_scripts;    // guarded by m_mutex
    std::function<ScriptedReply(const RecordedRequest &)> m_fallback; // guarded by m_mutex
    std::vector<int> m_openFds;                                    // guarded by m_mutex
    std::vector<std::thread> m_connections;                        // guarded by m_mutex
};

} // namespace nuvra::test
