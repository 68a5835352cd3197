#include "recording/SpokenLine.h"

#include <charconv>
#include <cmath>

namespace nuvra {

QString decimalText(double value)
{
    char buffer[512];
    // Fixed notation with no precision given is the shortest form that reads back as the same value.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
        return QString::number(value, 'g', 17);
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (std::isfinite(value) && !text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

SpokenLine lineFromSegment(const Segment &segment, const QString &defaultName)
{
    return {decimalText(segment.start) + u'-' + segment.name.value_or(QString()), segment.start,
            segment.name.value_or(defaultName), segment.text, false};
}

} // namespace nuvra
