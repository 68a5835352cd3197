#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace nuvra::test {

// One recording of the speech corpus: a meeting sentence in Brazilian Portuguese said by an espeak-ng voice.
struct CorpusItem
{
    QString id;    // sentence and take, e.g. "s07-fast"; unique within the corpus
    QString text;  // the reference transcript, written as a transcript would show it (digits, %)
    QString voice; // espeak-ng voice with its variant, e.g. "pt-br+f2"
    int wordsPerMinute = 0;
    double silenceBefore = 0; // seconds of digital silence added around espeak's own output
    double silenceAfter = 0;
    QString wavPath;         // mono 16-bit WAV at 22050 Hz once rendered, empty before
    double speechStart = -1; // seconds from the file's start to the first audible sample, -1 before rendering
    double speechEnd = -1;   // seconds to just after the last audible sample
    double duration = -1;    // the file's length in seconds
};

// The sentences of the corpus in order, one per reference.
QStringList corpusSentences();

// Every take of every sentence, not rendered yet: two speeds each, both voices heard for each sentence and
// about a third of the takes padded with a second of silence on both sides.
QList<CorpusItem> corpusItems();

struct CorpusRendering
{
    QList<CorpusItem> items; // with wavPath and the measured times filled in
    QString error;           // why rendering stopped; empty when every item was rendered
    bool ok() const { return error.isEmpty(); }
};

// Renders the given items (all of them by default) as WAV files in dir, reusing files already rendered with
// the same text and parameters, which the file names encode. Stops at the first failure and says why.
CorpusRendering renderCorpus(const QString &dir, const QList<CorpusItem> &items = corpusItems());

// Speech times measured in a 16-bit mono WAV file: the first and last samples louder than a whisper. False
// when the file cannot be read as such a WAV.
bool measureSpeech(const QString &wavPath, double *start, double *end, double *duration);

// Text as both sides are compared: NFC, lower case with accents kept, punctuation gone, whitespace collapsed,
// "%" as "por cento", "R$ 5" as "cinco reais" and numbers written in digits as Brazilian Portuguese words.
QString normalizeTranscript(const QString &text);
// The same as single words.
QStringList transcriptWords(const QString &text);
// An integer in Brazilian Portuguese words, masculine ("vinte e um", "dois mil e vinte e sete"), for 0 up to
// 999 999 999 999; empty outside that range.
QString numberInWords(qint64 number);

struct WordErrors
{
    int substitutions = 0;
    int deletions = 0;
    int insertions = 0;
    int referenceWords = 0;

    int edits() const { return substitutions + deletions + insertions; }
    // Edits per reference word; with no reference words, the insertions themselves.
    double rate() const { return double(edits()) / double(referenceWords > 0 ? referenceWords : 1); }
    WordErrors &operator+=(const WordErrors &other);
};

// A least-edit alignment of the two normalized transcripts over words.
WordErrors wordErrors(const QString &reference, const QString &hypothesis);
// The share of the references' words that the hypothesis holds, each word of it counted once: a recognizer
// that hears a voice poorly still gets some, one that heard nothing, or another speaker, gets few.
double wordsHeard(const QStringList &references, const QString &hypothesis);
// Corpus-level rate: all edits over all reference words, so long sentences weigh more than short ones. Pairs
// are taken by index; a missing hypothesis counts as empty.
double wordErrorRate(const QStringList &references, const QStringList &hypotheses);

} // namespace nuvra::test
