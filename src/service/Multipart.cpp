/*
 * Builds the multipart/form-data body of a chunk upload in memory; the boundary passed in must
 * also be the one named in the request's Content-Type.
 */
#include "service/Multipart.h"

#include <QUuid>

namespace nuvra {

QByteArray newMultipartBoundary()
{
    return "nuvra-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
}

QByteArray chunkUploadBody(const QByteArray &boundary, const QByteArray &source, qint64 startMs, qint64 durationMs,
                           const QByteArray &fileName, const QByteArray &contentType, const QByteArray &data)
{
    QByteArray body;
    // Room for the part headers beside the data, to avoid regrowing; a longer body still fits.
    body.reserve(data.size() + 512);
    const auto field = [&](const QByteArray &name, const QByteArray &value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("source", source);
    field("startMs", QByteArray::number(startMs));
    field("durationMs", QByteArray::number(durationMs));
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"" + fileName +
            "\"\r\nContent-Type: " + contentType + "\r\n\r\n";
    body += data;
    // The line break before the boundary belongs to the delimiter, not to the audio; the trailing
    // "--" ends the body.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

} // namespace nuvra
