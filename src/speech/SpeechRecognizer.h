#pragma once

#include "audio/PcmBuffer.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace nuvra {

// Recognizes the speech of one source while a recording runs. The recorder talks to this interface only, so
// it can be tested with a fake; LiveSpeech is the on-device implementation. One object serves one recording.
class SpeechRecognizer
{
public:
    // One result: the text (trimmed; empty only when it takes back provisional text of the same stretch),
    // whether it is final for its stretch of speech, and where that stretch starts, in seconds on the audio
    // timeline that begins at 0 with the first buffer appended after start.
    using OnText = std::function<void(const QString &text, bool isFinal, double startSeconds)>;

    virtual ~SpeechRecognizer() = default;

    // Await on the GUI thread. True once recognition runs; false when it cannot run on this computer. onText
    // is then called on the recognizer's own thread, one result at a time and in order, until stop() ends; it
    // should return quickly (hop to the GUI thread and go).
    virtual QCoro::Task<bool> start(OnText onText) = 0;
    // From the source's delivery thread; never waits for recognition. Dropped unless running.
    virtual void append(const PcmBuffer &buffer) = 0;
    // Await on the GUI thread. Ends the input and completes once everything appended before has been
    // recognized and the last result delivered, or when recognition stops making progress, with no further
    // result after that. At once when not running.
    virtual QCoro::Task<> stop() = 0;
};

} // namespace nuvra
