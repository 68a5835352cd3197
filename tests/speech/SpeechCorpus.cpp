#include "SpeechCorpus.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nuvra::test {

namespace {

// Numbers are written in digits where a transcript would show digits; the normalizer turns them into the
// words espeak-ng says for them. Numbers are kept where espeak-ng and written Portuguese agree (it says "mil
// quinhentos" for 1500, so no such number), and never before a feminine noun, where "dois"/"duas" would
// differ from the masculine words the normalizer writes.
const QStringList sentences = {
    QStringLiteral("Bom dia a todos, vamos começar a reunião de planejamento."),
    QStringLiteral("A Ana vai apresentar o orçamento de 2027 na próxima semana."),
    QStringLiteral("O prazo de entrega do relatório para a Petrobras é dia 15 de março."),
    QStringLiteral("João, você conseguiu falar com o cliente sobre o contrato?"),
    QStringLiteral("Precisamos reduzir os custos em 30% até o fim do trimestre."),
    QStringLiteral("A Márcia ficou responsável pela apresentação para a diretoria."),
    QStringLiteral("O Luís confirmou que a equipe de vendas fechou 48 contratos este mês."),
    QStringLiteral("Não há orçamento para contratar mais pessoas neste semestre."),
    QStringLiteral("Vamos marcar uma reunião com o pessoal do Itaú na quinta-feira."),
    QStringLiteral("Qual é a previsão de receita para o segundo semestre?"),
    QStringLiteral("A migração do sistema atrasou 3 semanas por causa dos testes."),
    QStringLiteral("O investimento total do projeto é de 500 mil reais."),
    QStringLiteral("Alguém tem alguma dúvida antes de passarmos ao próximo item da pauta?"),
    QStringLiteral("A Natura pediu uma proposta revisada até sexta."),
    QStringLiteral("Então fica combinado assim."),
    QStringLiteral("A taxa de conversão dos clientes novos subiu de 12 para 18%."),
    QStringLiteral("O Rafael vai enviar a ata da reunião ainda hoje à tarde."),
    QStringLiteral("Precisamos de uma decisão sobre o fornecedor até o dia 20."),
    QStringLiteral("A Fernanda disse que o cliente está insatisfeito com o suporte técnico."),
    QStringLiteral("As vendas no Nordeste cresceram bastante no último trimestre."),
    QStringLiteral("A auditoria da Vale começa em 2026 e deve durar 45 dias."),
    QStringLiteral("Eu acho que a gente deveria rever as metas e as previsões de crescimento."),
    QStringLiteral("O contrato com a Embraer vence em dezembro e precisa ser renovado."),
    QStringLiteral("A Beatriz vai cuidar da negociação com os fornecedores de São Paulo."),
    QStringLiteral("Temos 120 clientes ativos e queremos chegar a 200 até o final do ano."),
    QStringLiteral("A equipe de marketing propôs uma campanha nova para o lançamento."),
    QStringLiteral("Vocês acham que o prazo de 10 dias é suficiente?"),
    QStringLiteral(
        "O Carlos pediu para adiar a reunião com a diretoria financeira para amanhã de manhã, porque o "
        "voo dele atrasou."),
    QStringLiteral("O custo do frete subiu 15% e isso afeta a nossa margem de lucro."),
    QStringLiteral("A Juliana vai consolidar os números e mandar para todo mundo."),
};

// Two Brazilian variants far enough apart in pitch and timbre that the engine is not tuned to one speaker.
const std::array<QString, 2> voices = {QStringLiteral("pt-br+m3"), QStringLiteral("pt-br+f2")};
const std::array<int, 2> speeds = {140, 185};

// A hundredth of full scale: espeak-ng's pauses are exact zeros, and every phoneme's onset passes it at once.
constexpr int audibleLevel = 328;

// Bumped when the way files are made changes, so that old renders are not reused.
const QString renderVersion = QStringLiteral("1");

struct Wav
{
    int sampleRate = 0;
    std::vector<qint16> samples;
};

// A mono 16-bit PCM WAV file, as espeak-ng writes it; nothing else is needed here.
bool readWav(const QString &path, Wav *wav)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return false;
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    bool haveFormat = false;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        // A writer that streams may leave the size as a placeholder, so the file's end bounds it.
        const qsizetype size = std::min<qsizetype>(u32(at + 4), bytes.size() - at - 8);
        const qsizetype body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || u16(body) != 1 || u16(body + 2) != 1 || u16(body + 14) != 16)
                return false;
            wav->sampleRate = int(u32(body + 4));
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat || wav->sampleRate <= 0)
                return false;
            wav->samples.resize(std::size_t(size / 2));
            for (std::size_t i = 0; i < wav->samples.size(); ++i)
                wav->samples[i] = qFromLittleEndian<qint16>(bytes.constData() + body + 2 * qsizetype(i));
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

bool writeWav(const QString &path, const Wav &wav)
{
    const quint32 dataBytes = quint32(wav.samples.size() * 2);
    QByteArray bytes(44, Qt::Uninitialized);
    char *h = bytes.data();
    std::memcpy(h, "RIFF", 4);
    qToLittleEndian<quint32>(36 + dataBytes, h + 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, h + 16);
    qToLittleEndian<quint16>(1, h + 20);
    qToLittleEndian<quint16>(1, h + 22);
    qToLittleEndian<quint32>(quint32(wav.sampleRate), h + 24);
    qToLittleEndian<quint32>(quint32(wav.sampleRate) * 2, h + 28);
    qToLittleEndian<quint16>(2, h + 32);
    qToLittleEndian<quint16>(16, h + 34);
    std::memcpy(h + 36, "data", 4);
    qToLittleEndian<quint32>(dataBytes, h + 40);
    bytes.resize(44 + qsizetype(dataBytes));
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        qToLittleEndian<qint16>(wav.samples[i], bytes.data() + 44 + 2 * qsizetype(i));

    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

bool run(const QString &program, const QStringList &arguments, QString *failure, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *failure = program + QStringLiteral(" failed: ") +
                   (process.error() == QProcess::UnknownError
                        ? QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                        : process.errorString());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// Everything that changes the samples goes into the name, so a file found under it can be used as it is; the
// readable part is for whoever looks into the folder.
QString fileName(const CorpusItem &item, const QByteArray &espeakVersion)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QString &part : {renderVersion, item.text, item.voice, QString::number(item.wordsPerMinute),
                                QString::number(item.silenceBefore), QString::number(item.silenceAfter)}) {
        hash.addData(part.toUtf8());
        hash.addData(QByteArrayView("\n"));
    }
    hash.addData(espeakVersion);
    QString voice = item.voice;
    voice.replace(QLatin1Char('+'), QLatin1Char('_'));
    return QStringLiteral("%1-%2-%3wpm-pad%4-%5.wav")
        .arg(item.id, voice)
        .arg(item.wordsPerMinute)
        .arg(item.silenceBefore, 0, 'f', 1)
        .arg(QString::fromLatin1(hash.result().toHex().left(10)));
}

// Written by us rather than copied, so that every file has the same plain header whatever espeak-ng wrote.
bool pad(const QString &from, const QString &to, double before, double after)
{
    Wav wav;
    if (!readWav(from, &wav))
        return false;
    Wav padded;
    padded.sampleRate = wav.sampleRate;
    const auto samplesOf = [&](double seconds) {
        return std::size_t(std::llround(seconds * wav.sampleRate));
    };
    padded.samples.assign(samplesOf(before), 0);
    padded.samples.insert(padded.samples.end(), wav.samples.begin(), wav.samples.end());
    padded.samples.insert(padded.samples.end(), samplesOf(after), 0);
    return writeWav(to, padded);
}

const std::array<const char *, 20> units = {
    "zero", "um",   "dois", "três",  "quatro",  "cinco",  "seis",      "sete",      "oito",    "nove",
    "dez",  "onze", "doze", "treze", "catorze", "quinze", "dezesseis", "dezessete", "dezoito", "dezenove"};
const std::array<const char *, 10> tens = {"",          "",         "vinte",   "trinta",  "quarenta",
                                           "cinquenta", "sessenta", "setenta", "oitenta", "noventa"};
const std::array<const char *, 10> hundreds = {
    "",           "cento",      "duzentos",   "trezentos",  "quatrocentos",
    "quinhentos", "seiscentos", "setecentos", "oitocentos", "novecentos"};

QString below1000(int n)
{
    if (n == 100)
        return QStringLiteral("cem");
    QStringList parts;
    if (n >= 100)
        parts << QString::fromUtf8(hundreds[std::size_t(n / 100)]);
    const int rest = n % 100;
    if (rest >= 20)
        parts << QString::fromUtf8(tens[std::size_t(rest / 10)]) +
                     (rest % 10 ? QStringLiteral(" e ") + QString::fromUtf8(units[std::size_t(rest % 10)])
                                : QString());
    else if (rest > 0 || parts.isEmpty())
        parts << QString::fromUtf8(units[std::size_t(rest)]);
    return parts.join(QStringLiteral(" e "));
}

QString digitByDigit(QStringView digits)
{
    QStringList words;
    for (const QChar c : digits)
        words << QString::fromUtf8(units[std::size_t(c.digitValue())]);
    return words.join(QLatin1Char(' '));
}

// Digits as they are read: a leading zero means a code or a phone number, said one digit at a time.
QString integerInWords(QStringView digits)
{
    if (digits.size() > 1 && digits.front() == QLatin1Char('0'))
        return digitByDigit(digits);
    bool ok = false;
    const qint64 value = digits.size() <= 12 ? digits.toLongLong(&ok) : 0;
    return ok ? numberInWords(value) : digitByDigit(digits);
}

// "2,5" is "dois vírgula cinco" and "2,05" is "dois vírgula zero cinco".
QString decimalInWords(QStringView digits)
{
    qsizetype zeros = 0;
    while (zeros < digits.size() - 1 && digits[zeros] == QLatin1Char('0'))
        ++zeros;
    const QString rest = integerInWords(digits.mid(zeros));
    return zeros ? digitByDigit(digits.left(zeros)) + QLatin1Char(' ') + rest : rest;
}

// Thousands are grouped with dots and decimals follow a comma, as written in Brazil; a dot not followed by
// exactly three digits ends the number, so "1.5" stays two numbers.
const QString numberPattern = QStringLiteral(R"(([0-9]{1,3}(?:\.[0-9]{3})+(?![0-9])|[0-9]+)(?:,([0-9]+))?)");

qint64 integerValue(const QString &digits)
{
    QString plain = digits;
    plain.remove(QLatin1Char('.'));
    return plain.size() <= 12 ? plain.toLongLong() : -1;
}

// "R$ 500 mil" and "R$ 2,50" as said aloud, still with digits for the number pass that follows.
QString moneyInWords(const QString &text)
{
    static const QRegularExpression money(
        QStringLiteral(R"(r\$\s*)") + numberPattern +
            QStringLiteral(R"((?:\s+(mil|milhão|milhões|bilhão|bilhões)\b)?)"),
        QRegularExpression::UseUnicodePropertiesOption);
    QString out;
    qsizetype done = 0;
    for (auto it = money.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(done, m.capturedStart() - done);
        done = m.capturedEnd();
        const QString integer = m.captured(1);
        const QString fraction = m.captured(2);
        const QString scale = m.captured(3);
        const qint64 value = integerValue(integer);
        QString said = integer;
        if (!scale.isEmpty()) {
            // "R$ 1,5 milhão": the comma is a decimal of the scale, not cents.
            said += (fraction.isEmpty() ? QString() : QLatin1Char(',') + fraction) + QLatin1Char(' ') + scale;
            said += scale == QLatin1String("mil") ? QStringLiteral(" reais") : QStringLiteral(" de reais");
        } else if (fraction.size() > 2) {
            said += QLatin1Char(',') + fraction + QStringLiteral(" reais");
        } else {
            const bool exactMillions = value >= 1000000 && value % 1000000 == 0;
            said += value == 1      ? QStringLiteral(" real")
                    : exactMillions ? QStringLiteral(" de reais")
                                    : QStringLiteral(" reais");
            // "R$ 2,5" is two reais and fifty cents.
            const int cents = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("0")).left(2).toInt();
            if (cents > 0)
                said += QStringLiteral(" e %1 %2")
                            .arg(cents)
                            .arg(cents == 1 ? QStringLiteral("centavo") : QStringLiteral("centavos"));
        }
        out += QLatin1Char(' ') + said + QLatin1Char(' ');
    }
    out += QStringView(text).mid(done);
    return out;
}

QString numbersInWords(const QString &text)
{
    static const QRegularExpression number(numberPattern);
    QString out;
    qsizetype done = 0;
    for (auto it = number.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(done, m.capturedStart() - done);
        done = m.capturedEnd();
        QString integer = m.captured(1);
        integer.remove(QLatin1Char('.'));
        QString said = integerInWords(integer);
        if (m.capturedLength(2) > 0)
            said += QStringLiteral(" vírgula ") + decimalInWords(m.capturedView(2));
        // Spaces keep "14h30" from gluing words to letters.
        out += QLatin1Char(' ') + said + QLatin1Char(' ');
    }
    out += QStringView(text).mid(done);
    return out;
}

// Spellings Brazilians use side by side for the same word.
QString canonicalSpelling(const QString &word)
{
    if (word == QLatin1String("quatorze"))
        return QStringLiteral("catorze");
    if (word == QStringLiteral("cinqüenta"))
        return QStringLiteral("cinquenta");
    return word;
}

WordErrors align(const QStringList &reference, const QStringList &hypothesis)
{
    const qsizetype n = reference.size();
    const qsizetype m = hypothesis.size();
    std::vector<int> d(std::size_t((n + 1) * (m + 1)));
    const auto at = [&](qsizetype i, qsizetype j) -> int & { return d[std::size_t(i * (m + 1) + j)]; };
    for (qsizetype i = 0; i <= n; ++i)
        at(i, 0) = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        at(0, j) = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int same = reference[i - 1] == hypothesis[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j - 1) + same, at(i - 1, j) + 1, at(i, j - 1) + 1});
        }
    }
    // Among alignments of least cost, substitutions are preferred, so the split between kinds is stable.
    WordErrors errors;
    errors.referenceWords = int(n);
    for (qsizetype i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 &&
            at(i, j) == at(i - 1, j - 1) + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)) {
            if (reference[i - 1] != hypothesis[j - 1])
                ++errors.substitutions;
            --i;
            --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            ++errors.deletions;
            --i;
        } else {
            ++errors.insertions;
            --j;
        }
    }
    return errors;
}

} // namespace

QStringList corpusSentences()
{
    return sentences;
}

QList<CorpusItem> corpusItems()
{
    QList<CorpusItem> items;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        for (std::size_t take = 0; take < speeds.size(); ++take) {
            CorpusItem item;
            item.id = QStringLiteral("s%1-%2")
                          .arg(i + 1, 2, 10, QLatin1Char('0'))
                          .arg(take == 0 ? QStringLiteral("slow") : QStringLiteral("fast"));
            item.text = sentences[i];
            item.voice = voices[(std::size_t(i) + take) % voices.size()];
            item.wordsPerMinute = speeds[take];
            // Every third take, spread over both speeds and voices.
            const bool padded = (2 * std::size_t(i) + take) % 3 == 0;
            item.silenceBefore = padded ? 1.0 : 0.0;
            item.silenceAfter = padded ? 1.0 : 0.0;
            items << item;
        }
    }
    return items;
}

bool measureSpeech(const QString &wavPath, double *start, double *end, double *duration)
{
    Wav wav;
    if (!readWav(wavPath, &wav))
        return false;
    const auto loud = [](qint16 s) { return std::abs(int(s)) >= audibleLevel; };
    const auto first = std::find_if(wav.samples.begin(), wav.samples.end(), loud);
    const auto last = std::find_if(wav.samples.rbegin(), wav.samples.rend(), loud);
    const double rate = wav.sampleRate;
    *duration = double(wav.samples.size()) / rate;
    *start = double(first - wav.samples.begin()) / rate;
    *end = double(wav.samples.rend() - last) / rate;
    return true;
}

CorpusRendering renderCorpus(const QString &dir, const QList<CorpusItem> &items)
{
    CorpusRendering rendering;
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty()) {
        rendering.error = QStringLiteral("espeak-ng is not installed (Debian: apt install espeak-ng), so the "
                                         "speech corpus cannot be rendered");
        return rendering;
    }
    QByteArray version;
    if (!run(espeak, {QStringLiteral("--version")}, &rendering.error, &version))
        return rendering;
    if (!QDir().mkpath(dir)) {
        rendering.error = QStringLiteral("cannot create %1").arg(dir);
        return rendering;
    }

    const QDir folder(dir);
    for (CorpusItem item : items) {
        const QString path = folder.filePath(fileName(item, version.trimmed()));
        if (!measureSpeech(path, &item.speechStart, &item.speechEnd, &item.duration)) {
            // espeak-ng writes beside the final name under a name of this process's own, and the file is put
            // in place whole by an atomic rename: an interrupted run leaves nothing a later run would take as
            // done, and tests rendering into the same folder at once do not see each other's half-written
            // files.
            const QString unfinished =
                path + QStringLiteral(".%1.tmp").arg(QCoreApplication::applicationPid());
            if (!run(espeak,
                     {QStringLiteral("-v"), item.voice, QStringLiteral("-s"),
                      QString::number(item.wordsPerMinute), QStringLiteral("-w"), unfinished, item.text},
                     &rendering.error)) {
                QFile::remove(unfinished);
                return rendering;
            }
            const bool placed = pad(unfinished, path, item.silenceBefore, item.silenceAfter);
            QFile::remove(unfinished);
            if (!placed || !measureSpeech(path, &item.speechStart, &item.speechEnd, &item.duration)) {
                rendering.error = QStringLiteral("could not write %1 as a 16-bit mono WAV file").arg(path);
                return rendering;
            }
        }
        if (item.speechEnd <= item.speechStart) {
            rendering.error = QStringLiteral("%1 is silent").arg(path);
            return rendering;
        }
        item.wavPath = path;
        rendering.items << item;
    }
    return rendering;
}

QString numberInWords(qint64 number)
{
    if (number < 0 || number > 999999999999)
        return {};
    if (number == 0)
        return QString::fromUtf8(units[0]);
    struct Group
    {
        int value;
        const char *one;
        const char *many;
    };
    const std::array<Group, 4> groups = {{{int(number / 1000000000), "bilhão", "bilhões"},
                                          {int(number / 1000000 % 1000), "milhão", "milhões"},
                                          {int(number / 1000 % 1000), "mil", "mil"},
                                          {int(number % 1000), "", ""}}};
    std::size_t lastGroup = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].value)
            lastGroup = g;
    }
    QString words;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const int value = groups[g].value;
        if (!value)
            continue;
        // "e" joins the last group only when it is short or round: "mil e quinhentos", "mil duzentos e dez".
        if (!words.isEmpty())
            words += g == lastGroup && (value < 100 || value % 100 == 0) ? QStringLiteral(" e ")
                                                                         : QStringLiteral(" ");
        const QString scale = QString::fromUtf8(value == 1 ? groups[g].one : groups[g].many);
        if (g == 2 && value == 1)
            words += scale; // "mil", never "um mil"
        else
            words += below1000(value) + (scale.isEmpty() ? QString() : QLatin1Char(' ') + scale);
    }
    return words;
}

QString normalizeTranscript(const QString &text)
{
    QString s = text.normalized(QString::NormalizationForm_C).toLower();
    s = moneyInWords(s);
    s.replace(QLatin1Char('%'), QStringLiteral(" por cento "));
    s = numbersInWords(s);

    // Whatever is not part of a word separates words: punctuation, quotes, dashes, hyphens, symbols.
    for (QChar &c : s) {
        if (!c.isLetterOrNumber() && !c.isMark())
            c = QLatin1Char(' ');
    }
    QStringList words;
    for (const QString &word : s.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        words << canonicalSpelling(word);
    return words.join(QLatin1Char(' '));
}

QStringList transcriptWords(const QString &text)
{
    return normalizeTranscript(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

WordErrors &WordErrors::operator+=(const WordErrors &other)
{
    substitutions += other.substitutions;
    deletions += other.deletions;
    insertions += other.insertions;
    referenceWords += other.referenceWords;
    return *this;
}

WordErrors wordErrors(const QString &reference, const QString &hypothesis)
{
    return align(transcriptWords(reference), transcriptWords(hypothesis));
}

double wordErrorRate(const QStringList &references, const QStringList &hypotheses)
{
    WordErrors total;
    for (qsizetype i = 0; i < std::max(references.size(), hypotheses.size()); ++i)
        total += wordErrors(references.value(i), hypotheses.value(i));
    return total.rate();
}

double wordsHeard(const QStringList &references, const QString &hypothesis)
{
    QStringList heard = transcriptWords(hypothesis);
    int found = 0;
    int total = 0;
    for (const QString &reference : references)
        for (const QString &word : transcriptWords(reference)) {
            ++total;
            if (const auto at = heard.indexOf(word); at >= 0) {
                ++found;
                heard.removeAt(at);
            }
        }
    return total ? double(found) / total : 0;
}

} // namespace nuvra::test
