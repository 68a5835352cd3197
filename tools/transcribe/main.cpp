// nuvra-transcribe --model DIR [--json] FILE...: the text of each audio file, as the recorder would
// transcribe it on this computer.

#include "audio/AudioFile.h"
#include "speech/WhisperTranscriber.h"

#include <nlohmann/json.hpp>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The exit codes, worst last: a run over several files ends with the worst one.
enum Exit { text = 0, noSpeech = 1, modelUnusable = 2, fileUnreadable = 3 };

void printLine(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Rounded to a number of decimals, so that the JSON says 0.47 and not 0.47000000000000003.
double rounded(double value, double scale)
{
    return std::round(value * scale) / scale;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra-transcribe"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Transcreve arquivos de áudio em português com um modelo Whisper, neste computador.\n"
                       "Saída: 0 com texto, 1 quando um arquivo não tem fala, 2 quando o modelo não pode ser "
                       "usado, 3 quando "
                       "um arquivo não pode ser lido (com vários arquivos, o pior)."));
    parser.addHelpOption();
    const QCommandLineOption model(QStringLiteral("model"),
                                   QStringLiteral("A pasta do modelo (config.json, model.safetensors, …)."),
                                   QStringLiteral("PASTA"));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Um objeto JSON por arquivo, um por linha: file, text, stretches "
                       "(start, end, text, em segundos) e seconds gastos."));
    const QCommandLineOption threads(
        QStringLiteral("threads"),
        QStringLiteral("Quantas threads os produtos de matrizes usam (padrão: uma por "
                       "núcleo, até 8)."),
        QStringLiteral("N"));
    const QCommandLineOption window(
        QStringLiteral("window"),
        QStringLiteral("O que o codificador vê: “audio”, só o áudio que há e uma margem "
                       "(padrão), ou “full”, a janela inteira de 30 s."),
        QStringLiteral("audio|full"), QStringLiteral("audio"));
    parser.addOptions({model, json, threads, window});
    parser.addPositionalArgument(QStringLiteral("ARQUIVO"),
                                 QStringLiteral("Arquivos de áudio que o FFmpeg leia."),
                                 QStringLiteral("ARQUIVO..."));
    parser.process(app);

    const auto refuse = [&](const QString &message) {
        std::fprintf(stderr, "nuvra-transcribe: %s\n\n%s", qPrintable(message),
                     qPrintable(parser.helpText()));
        return Exit::modelUnusable;
    };
    if (!parser.isSet(model))
        return refuse(QStringLiteral("falta --model PASTA."));
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return refuse(QStringLiteral("falta ao menos um arquivo de áudio."));
    const QString windowChoice = parser.value(window);
    if (windowChoice != QLatin1String("audio") && windowChoice != QLatin1String("full"))
        return refuse(QStringLiteral("--window é “audio” ou “full”."));
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int threadCount = std::min(cores, 8);
    if (parser.isSet(threads)) {
        bool number = false;
        threadCount = parser.value(threads).toInt(&number);
        if (!number || threadCount < 1)
            return refuse(QStringLiteral("--threads é um número a partir de 1."));
    }
    nuvra::setInferenceThreads(threadCount);

    const QString folder = parser.value(model);
    auto loaded = nuvra::WhisperModel::load(folder.toStdString());
    if (!loaded) {
        std::fprintf(stderr, "nuvra-transcribe: o modelo em %s não pode ser usado: %s\n", qPrintable(folder),
                     loaded.error().c_str());
        return Exit::modelUnusable;
    }
    nuvra::WhisperTranscriber transcriber(*loaded);
    nuvra::TranscriptionOptions options;
    options.shortenedWindow = windowChoice == QLatin1String("audio");

    int worst = Exit::text;
    for (const QString &file : files) {
        const auto started = std::chrono::steady_clock::now();
        auto samples = nuvra::readAudioFile(file.toStdString());
        if (!samples) {
            std::fprintf(stderr, "nuvra-transcribe: %s: %s\n", qPrintable(file), samples.error().c_str());
            if (parser.isSet(json))
                printLine(
                    nlohmann::ordered_json{{"file", file.toStdString()}, {"error", samples.error()}}.dump());
            worst = std::max<int>(worst, Exit::fileUnreadable);
            continue;
        }
        const nuvra::Transcript transcript = transcriber.transcribe(*samples, options);
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string text = transcript.text();
        if (text.empty())
            worst = std::max<int>(worst, Exit::noSpeech);

        if (parser.isSet(json)) {
            nlohmann::ordered_json stretches = nlohmann::ordered_json::array();
            for (const nuvra::Stretch &stretch : transcript.stretches)
                stretches.push_back({{"start", rounded(stretch.start, 100)},
                                     {"end", rounded(stretch.end, 100)},
                                     {"text", stretch.text}});
            printLine(nlohmann::ordered_json{{"file", file.toStdString()},
                                             {"text", text},
                                             {"stretches", stretches},
                                             {"seconds", rounded(spent, 1000)}}
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
            printLine(files.size() > 1 ? file.toStdString() + ": " + text : text);
        }
    }
    return worst;
}
