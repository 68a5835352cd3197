#include "support/LoopbackService.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra::test {

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process. send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Finds lower-case names only, as serveOne stores them that way. An absent header and an empty one
// both give an empty string.
std::string RecordedRequest::header(const std::string &lowerCaseName) const
{
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

LoopbackService::LoopbackService()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; getsockname
    // reads the choice back for baseUrl.
    address.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 64) != 0)
        throw std::runtime_error("loopback service: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The flag is set before anything is woken, so a thread that wakes sees it. Shutting down the
// sockets ends blocked recv and accept4 calls, and notify_all ends delayed replies. The accept
// thread is joined first because until then it could add connections.
LoopbackService::~LoopbackService()
{
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listenFd, SHUT_RDWR);
    m_acceptThread.join();
    ::close(m_listenFd);
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    // Joined outside the lock, because serve takes m_mutex once more before its thread ends.
    for (auto &t : connections)
        t.join();
}

QUrl LoopbackService::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

void LoopbackService::script(const std::string &method, const std::string &path, std::vector<ScriptedReply> replies)
{
    std::lock_guard lock(m_mutex);
    // Replaces what was left of an earlier script for the same key. The path is given without a
    // query, as replyFor cuts that off before the lookup.
    m_scripts[method + " " + path] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

void LoopbackService::setFallback(std::function<ScriptedReply(const RecordedRequest &)> fallback)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(fallback);
}

std::vector<RecordedRequest> LoopbackService::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> LoopbackService::requests(const std::string &method, const std::string &path) const
{
    std::vector<RecordedRequest> matching;
    for (auto &r : requests())
        if (r.method == method && r.path.substr(0, r.path.find('?')) == path)
            matching.push_back(r);
    return matching;
}

int LoopbackService::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_requests.size());
}

bool LoopbackService::waitForRequests(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return static_cast<int>(m_requests.size()) >= n; });
}

void LoopbackService::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void LoopbackService::reset()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_scripts.clear();
    m_fallback = nullptr;
}

void LoopbackService::acceptLoop()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // Held from the stop check to the registration, so either the destructor finds the socket
        // in m_openFds or this loop sees the flag and closes it.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        m_openFds.push_back(fd);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

ScriptedReply LoopbackService::replyFor(const RecordedRequest &request)
{
    std::function<ScriptedReply(const RecordedRequest &)> fallback;
    {
        std::lock_guard lock(m_mutex);
        const auto key = request.method + " " + request.path.substr(0, request.path.find('?'));
        auto it = m_scripts.find(key);
        if (it != m_scripts.end() && !it->second.empty()) {
            ScriptedReply reply = it->second.front();
            // The last reply stays and answers later requests: a script of 503 and 401 gives 503
            // once and 401 from then on.
            if (it->second.size() > 1)
                it->second.pop_front();
            return reply;
        }
        // Copied out so that it runs without the lock and may itself call methods that take it.
        fallback = m_fallback;
    }
    return fallback ? fallback(request) : ScriptedReply::json(404, "{}");
}

bool LoopbackService::sleepUnlessStopping(std::chrono::milliseconds d)
{
    std::unique_lock lock(m_mutex);
    // True when the full time has passed. A newly recorded request wakes this wait too, but the
    // predicate sends it back to sleep.
    return !m_changed.wait_for(lock, d, [this] { return m_stopping; });
}

void LoopbackService::serve(int fd)
{
    std::string buffer;
    while (serveOne(fd, buffer)) {
    }
    std::lock_guard lock(m_mutex);
    // Removed before the close and under the same lock: the kernel may reuse the number at once,
    // and the destructor could then shut down an unrelated descriptor.
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Handles one request and returns whether the connection goes on. The buffer belongs to the caller
// because one recv can also bring the first bytes of the next request.
bool LoopbackService::serveOne(int fd, std::string &buffer)
{
    const auto readMore = [&] {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore())
            return false;

    RecordedRequest request;
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    // A length of 27 becomes 027, which stoul still reads as decimal; without the leading 0 an
    // absent header would make it throw.
    std::string digits = "0"; // no header is no body
    digits += request.header("content-length");
    const std::size_t length = std::stoul(digits);
    while (buffer.size() < length)
        if (!readMore())
            return false;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    request.receivedAt = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        // Recorded once the body is complete but before any delay, so a test can see a request
        // whose reply is still pending.
        m_requests.push_back(request);
    }
    m_changed.notify_all();

    const ScriptedReply reply = replyFor(request);
    if (reply.delay.count() > 0 && !sleepUnlessStopping(reply.delay))
        return false;
    if (reply.drop)
        return false;
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.contentType.empty())
        response += "Content-Type: " + reply.contentType + "\r\n";
    if (reply.status != 204)
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: keep-alive\r\n\r\n";
    if (reply.truncated) {
        // Content-Length has announced the full body: of 10 bytes only 5 are sent, then the
        // connection closes on the waiting client.
        sendAll(fd, response + reply.body.substr(0, reply.body.size() / 2));
        return false;
    }
    if (reply.status != 204)
        response += reply.body;
    return sendAll(fd, response);
}

} // namespace nuvra::test
