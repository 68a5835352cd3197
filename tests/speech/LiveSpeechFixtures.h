#pragma once

#include "audio/PcmBuffer.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace nuvra::test {

// Debian's English acoustic model laid out as an installed Brazilian Portuguese model would be: the acoustic
// model's files linked into dir/acoustic, plus a small bigram language model and a dictionary cut down to the
// words of the given sentences, so that the engine recognizes exactly those sentences. Empty when a word is
// missing from the English dictionary or a file cannot be written.
QString makeSentenceModel(const QString &dir, const QStringList &sentences);

// Where Debian's English acoustic model lives.
QString englishAcousticModel();

// English speech from espeak-ng as mono float samples at the given rate; empty when it could not be made.
std::vector<float> englishSpeech(const QString &dir, const QString &name, const QString &text,
                                 int sampleRate);

// Where speech begins in samples: the first sample louder than a whisper.
std::size_t speechOnset(const std::vector<float> &samples);

// Mono float samples in any layout, cut into buffers of `frames` frames (channels carry the same signal).
std::vector<PcmBuffer> toBuffers(const std::vector<float> &samples, const AudioFormat &format, int frames);

} // namespace nuvra::test
