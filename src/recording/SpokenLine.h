#pragma once

#include "service/WireRecords.h"

#include <QString>

namespace nuvra {

// One line of a transcript.
struct SpokenLine
{
    QString id;       // identity within one transcript (row identity and scroll target)
    double start = 0; // seconds from the start of the recording or meeting
    QString name;     // speaker label
    QString text;
    bool live = false; // provisional: the recognizer may still change it

    bool operator==(const SpokenLine &) const = default;
};

// The shortest decimal text that reads back as the same number, always with a digit after the point and never
// with an exponent: 12.5 → "12.5", 3 → "3.0", 0 → "0.0".
QString decimalText(double value);

// A line for a segment of the service's transcript: id = decimalText(start) + "-" + name (or "-" alone when
// the segment has no name), the speaker defaulting to defaultName.
SpokenLine lineFromSegment(const Segment &segment, const QString &defaultName);

} // namespace nuvra
