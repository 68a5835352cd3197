#pragma once

#include <QString>

#include <vector>

namespace nuvra::test {

// Brazilian Portuguese speech from espeak-ng, as a WAV file in dir; empty when it could not be made. voice:
// an espeak-ng voice with its variant ("pt-br+f2"), so that two sources can sound like two people.
QString makeSpeech(const QString &dir, const QString &name, const QString &text,
                   const QString &voice = QStringLiteral("pt-br"));
// A sine tone (sox) of the given length and peak amplitude, mono 48000 Hz.
QString makeTone(const QString &dir, const QString &name, double seconds, double amplitude);
// A sound file's samples as mono float at the given rate (sox); empty when it could not be read.
std::vector<float> readMono(const QString &path, int sampleRate);
// The same for any file FFmpeg reads (an .m4a chunk: sox has no AAC); empty when it could not be read.
std::vector<float> decodeMono(const QString &path, int sampleRate);

} // namespace nuvra::test
