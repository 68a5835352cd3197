#include "FuzzCheck.h"
#include "service/Multipart.h"

#include <httplib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// Input: startMs and durationMs (8 bytes each, little-endian), then source, file name and content type (each
// one length byte and that many bytes), then the file's bytes. The body chunkUploadBody builds goes, as the
// request the client sends, through a real HTTP server's request and multipart parsers (cpp-httplib's), and
// every field must come back exactly.
using namespace nuvra;
using fuzz::check;

namespace {

class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    qint64 integer()
    {
        std::uint64_t raw = 0;
        for (int i = 0; i < 8 && m_position < m_size; ++i)
            raw |= static_cast<std::uint64_t>(m_data[m_position++]) << (8 * i);
        qint64 value = 0;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }

    QByteArray text()
    {
        if (m_position >= m_size)
            return {};
        return bytes(m_data[m_position++]);
    }

    QByteArray rest() { return bytes(m_size - m_position); }

private:
    QByteArray bytes(std::size_t count)
    {
        count = std::min(count, m_size - m_position);
        QByteArray value(reinterpret_cast<const char *>(m_data) + m_position, static_cast<qsizetype>(count));
        m_position += count;
        return value;
    }

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// The request as a byte stream for the server to read; its reply is dropped.
class RequestStream : public httplib::Stream
{
public:
    explicit RequestStream(std::string request) : m_request(std::move(request)) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
        const size_t count = std::min(size, m_request.size() - m_position);
        std::memcpy(ptr, m_request.data() + m_position, count);
        m_position += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char *, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string m_request;
    size_t m_position = 0;
};

// An HTTP server that reads one request from memory and keeps the form it parsed.
class FormServer : public httplib::Server
{
public:
    FormServer()
    {
        Post("/api/meetings/m1/chunks", [this](const httplib::Request &request, httplib::Response &response) {
            m_form = request.files;
            response.status = 200;
        });
    }

    std::optional<httplib::MultipartFormDataMap> receive(const QByteArray &boundary, const QByteArray &body)
    {
        m_form.reset();
        std::string request = "POST /api/meetings/m1/chunks HTTP/1.1\r\nHost: nuvraia.com.br\r\n"
                              "Content-Type: multipart/form-data; boundary=" +
                              boundary.toStdString() + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body.toStdString();
        RequestStream stream(std::move(request));
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request &) {});
        return std::move(m_form);
    }

private:
    std::optional<httplib::MultipartFormDataMap> m_form;
};

// The builder writes header values unescaped. A line break ends the header line (the parser reads what
// follows as another header), and a quote ends the file name's quoted string (what follows is read as more
// parameters): values with them are outside what the form can carry. Spaces and tabs around a header's value
// are not part of it in HTTP.
bool carriableFileName(const QByteArray &name)
{
    return !name.contains('\r') && !name.contains('\n') && !name.contains('"');
}

bool carriableContentType(const QByteArray &type)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !type.contains('\r') && !type.contains('\n') &&
           (type.isEmpty() || (!blank(type.front()) && !blank(type.back())));
}

std::string str(const QByteArray &bytes)
{
    return bytes.toStdString();
}

void checkField(const httplib::MultipartFormDataMap &form, const char *name, const QByteArray &value)
{
    check(form.count(name) == 1, "a field is missing or repeated");
    const httplib::MultipartFormData &part = form.find(name)->second;
    check(part.content == str(value), "a field's value came back different");
    check(part.filename.empty() && part.content_type.empty(), "a plain field came back as a file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FormServer server;
    Reader in(data, size);
    const qint64 startMs = in.integer();
    const qint64 durationMs = in.integer();
    const QByteArray source = in.text();
    const QByteArray fileName = in.text();
    const QByteArray contentType = in.text();
    const QByteArray file = in.rest();

    const QByteArray boundary = newMultipartBoundary();
    const QByteArray body =
        chunkUploadBody(boundary, source, startMs, durationMs, fileName, contentType, file);
    const auto form = server.receive(boundary, body);

    if (!carriableFileName(fileName) || !carriableContentType(contentType)) {
        // Whatever the parser makes of it, the plain fields before the file part cannot change.
        if (form)
            for (const auto &[name, value] :
                 {std::pair{"source", source}, std::pair{"startMs", QByteArray::number(startMs)},
                  std::pair{"durationMs", QByteArray::number(durationMs)}})
                if (form->count(name))
                    check(form->find(name)->second.content == str(value), "a plain field changed");
        return 0;
    }
    check(form.has_value(), "the server refused the upload body");
    check(form->size() == 4, "the form does not have exactly four parts");
    checkField(*form, "source", source);
    checkField(*form, "startMs", QByteArray::number(startMs));
    checkField(*form, "durationMs", QByteArray::number(durationMs));
    check(form->count("audio") == 1, "the file part is missing or repeated");
    const httplib::MultipartFormData &audio = form->find("audio")->second;
    check(audio.filename == str(fileName), "the file name came back different");
    check(audio.content_type == str(contentType), "the content type came back different");
    check(audio.content == str(file), "the file's bytes came back different");
    return 0;
}
