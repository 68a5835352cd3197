/*
 * Splits a recorded multipart body into named parts by walking from one delimiter to the next. The
 * opening and closing delimiters are checked first, and a body that breaks the format gives
 * nullopt instead of a partial map.
 */
#include "support/FormData.h"

namespace nuvra::test {

namespace {

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    const auto start = text.find(open);
    if (start == std::string::npos)
        return {};
    const auto from = start + open.size();
    // Without a close the count exceeds what is left, so substr returns everything up to the end.
    return text.substr(from, text.find(close, from) - from);
}

} // namespace

std::optional<std::map<std::string, FormPart>> parseFormData(const RecordedRequest &request)
{
    const std::string contentType = request.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    if (contentType.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string delimiter = "--" + contentType.substr(prefix.size());
    const std::string &body = request.body;
    const std::string closing = "\r\n" + delimiter + "--\r\n";
    if (body.rfind(delimiter + "\r\n", 0) != 0 || body.size() < closing.size() ||
        body.compare(body.size() - closing.size(), closing.size(), closing) != 0)
        return std::nullopt;

    std::map<std::string, FormPart> parts;
    std::size_t position = delimiter.size() + 2;
    while (position < body.size()) {
        const auto headEnd = body.find("\r\n\r\n", position);
        if (headEnd == std::string::npos)
            return std::nullopt;
        const std::string head = body.substr(position, headEnd - position);
        const auto next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string::npos)
            return std::nullopt;
        FormPart part;
        part.data = body.substr(headEnd + 4, next - headEnd - 4);
        part.filename = between(head, "filename=\"", "\"");
        part.contentType = between(head, "Content-Type: ", "\r\n");
        // Name has to come before filename in the head, since filename=" also contains the text
        // searched for. Of parts with the same name the last one stays.
        parts[between(head, "name=\"", "\"")] = part;
        // Skips CRLF, delimiter and CRLF: boundary abc makes a delimiter of 5 characters, so the
        // next head starts at next + 9.
        position = next + 2 + delimiter.size() + 2;
        if (body.compare(next + 2 + delimiter.size(), 2, "--") == 0)
            break;
    }
    return parts;
}

} // namespace nuvra::test
