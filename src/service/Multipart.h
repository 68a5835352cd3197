#pragma once

#include <QByteArray>

namespace nuvra {

// A new multipart boundary: "nuvra-" and a random UUID in upper case.
QByteArray newMultipartBoundary();

// The form-data body of a chunk upload: the fields source, startMs and durationMs, then the file part "audio".
// Values go in unescaped, as the service expects them.
QByteArray chunkUploadBody(const QByteArray &boundary, const QByteArray &source, qint64 startMs, qint64 durationMs,
                           const QByteArray &fileName, const QByteArray &contentType, const QByteArray &data);

} // namespace nuvra
