#pragma once

#include "SpeechCorpus.h"

#include <cstdint>
#include <vector>

namespace nuvra::test {

// A corpus sentence cut to its measured speech (16 kHz mono), so that the pauses around it are the ones a
// test puts there.
struct Sentence
{
    QString id;
    QString text;
    std::vector<float> samples;
};

struct Placed
{
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct Stream
{
    std::vector<float> samples;
    std::vector<Placed> speech;
};

// Every rendered item as a sentence; empty with error set when a file cannot be read.
std::vector<Sentence> corpusSentencesSpoken(const CorpusRendering &rendering, QString *error);

// Sentences in order with the given pauses between them and a second before and after, over a hiss as a room
// has.
Stream joined(const std::vector<Sentence> &sentences, const std::vector<double> &pauses,
              float hissLevel = 0.0005f);

std::int64_t samplesOf(double seconds);

// A sound that sox synthesizes from nothing (`sox -n … ARGUMENTS`), as 16 kHz mono samples, made in dir;
// empty when sox failed.
std::vector<float> synthesized(const QString &dir, const QStringList &arguments);

} // namespace nuvra::test
