#include "app/AppDelegate.h"
#include "app/AppFolders.h"
#include "app/Appearance.h"
#include "app/Autostart.h"
#include "app/CursorBlink.h"
#include "app/GlobalShortcut.h"
#include "app/InstanceCommands.h"
#include "app/QtTranslations.h"
#include "app/RemoteCommand.h"
#include "app/SingleInstance.h"
#include "app/TrayWatcher.h"
#include "audio/FFmpegLibraries.h"
#include "capture/PulseMicrophoneSource.h"
#include "capture/PulseMicrophoneUseWatcher.h"
#include "capture/PulseSystemAudio.h"
#include "chunks/ChunkWriter.h"
#include "common/Detach.h"
#include "common/SerialWorker.h"
#include "common/ServiceConfig.h"
#include "recording/CrashRecovery.h"
#include "recording/KeptDelivery.h"
#include "recording/MeetingRecorder.h"
#include "recording/PendingCaptions.h"
#include "recording/RecordingJournal.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"
#include "session/MacSession.h"
#include "speech/LiveSpeech.h"
#include "speech/OnDeviceSpeech.h"
#include "speech/SpeechEngine.h"
#include "ui/Icons.h"
#include "ui/Style.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDir>
#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <malloc.h>

namespace {

// Wayland gives clients no way to stay on top or to place their window; XWayland does both.
void preferX11OnWayland()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// Caption events a recording cut short could not send reach its meeting before the recovery ends it.
QCoro::Task<bool> sendKeptCaptions(nuvra::APIClient &client, QString meetingId)
{
    auto captions = nuvra::PendingCaptions::open(meetingId, nuvra::KeptFolders::defaultRoot());
    co_await captions->flush(client);
    co_return captions->isEmpty();
}

// Describes the options and the verbs, and parses the arguments; false when they do not parse.
bool describe(QCoreApplication &app, QCommandLineParser &parser)
{
    nuvra::appFolders::nameProgram();
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVRA_VERSION));
    parser.setApplicationDescription(QStringLiteral(
        "Nuvra IA: grava suas reuniões (o seu microfone e o som do computador), mostra a transcrição ao vivo "
        "num painel flutuante e gera a ata no fim.\n"
        "\n"
        "Comandos para o Nuvra IA aberto (record, toggle e show o abrem antes, se preciso):\n"
        "  record [--title NOME]  começa a gravar, como o botão \"Gravar reunião\" (sem --title, com o nome\n"
        "                         digitado no painel, se houver)\n"
        "  stop                   encerra a gravação e gera a ata\n"
        "  toggle                 grava ou encerra: o comando para um atalho de teclado\n"
        "  status [--json]        diz o estado numa linha: gravando 12:34 \"Nome\", parado, não conectado,\n"
        "                         encerrando\n"
        "  show                   traz o painel para a frente\n"
        "\n"
        "Saída dos comandos: 0 feito (status: gravando), 1 nada sendo gravado, 2 o Nuvra IA não está\n"
        "aberto, 3 fora da conta, 4 já está gravando, 5 uma gravação está sendo encerrada, 6 comando\n"
        "desconhecido, 7 não deu certo, 8 sem resposta em 5 s."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        QCommandLineOption(QString::fromLatin1(nuvra::Autostart::argument + 2),
                           QStringLiteral("Aberto ao entrar no computador: começa com o painel escondido "
                                          "quando há um ícone na bandeja.")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("title"), QStringLiteral("Com record: o nome da reunião."), QStringLiteral("nome")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("json"), QStringLiteral("Com status: o estado em JSON, para scripts e barras de "
                                               "status.")));
    parser.addPositionalArgument(QStringLiteral("comando"),
                                 QStringLiteral("Um dos comandos acima; sem nenhum, abre o Nuvra IA."),
                                 QStringLiteral("[comando]"));
    return parser.parse(app.arguments());
}

int refuseUsage(const QString &text)
{
    std::fputs((text + u'\n').toUtf8().constData(), stderr);
    return nuvra::remote::usage;
}

// A verb given on the command line goes to the running instance, and its exit code is the program's; nothing
// for a normal launch.
std::optional<int> runVerb(const QCommandLineParser &parser, bool parsed)
{
    namespace remote = nuvra::remote;
    const QStringList positional = parser.positionalArguments();
    const bool titled = parser.isSet(QStringLiteral("title"));
    const bool json = parser.isSet(QStringLiteral("json"));
    // Qt's own options (-platform xcb…) are unknown here and their values read as words: only a known verb,
    // or a command line that parsed whole, names a verb.
    const bool verbGiven =
        std::any_of(positional.begin(), positional.end(),
                    [](const QString &word) { return remote::knownVerbs().contains(word); }) ||
        (parsed && !positional.isEmpty());
    if (!verbGiven && !titled && !json)
        return std::nullopt;
    if (!parsed)
        return refuseUsage(parser.errorText());
    if (!verbGiven)
        return refuseUsage(titled ? QStringLiteral("--title só vale com record.")
                                  : QStringLiteral("--json só vale com status."));
    const QString &verb = positional.first();
    if (!remote::knownVerbs().contains(verb))
        return refuseUsage(remote::unknownVerb(verb));
    if (positional.size() > 1)
        return refuseUsage(
            verb == remote::verbs::record
                ? QStringLiteral("O nome da reunião vai com --title: nuvra record --title \"%1\".")
                      .arg(positional.mid(1).join(u' '))
                : QStringLiteral("Um comando por vez."));
    if (titled && verb != remote::verbs::record)
        return refuseUsage(QStringLiteral("--title só vale com record."));
    if (json && verb != remote::verbs::status)
        return refuseUsage(QStringLiteral("--json só vale com status."));
    return remote::runVerb(remote::Request(verb, parser.value(QStringLiteral("title")), json));
}

} // namespace

int main(int argc, char *argv[])
{
    // Each chunk file gets a new encoder; without some slack at the top of the heap, glibc hands that memory
    // back after every file and the next one page-faults it in again (about 15 % of the encoding cost,
    // measured).
    mallopt(M_TOP_PAD, 8 << 20);
    // glibc gives each thread that allocates an arena of its own (17 while recording), and each keeps what it
    // freed at its top, up to that pad, resident; their high points crept up over a recording (2.3 MiB/h of
    // resident memory after the first ten minutes, measured). Two arenas shared by all threads stay flat.
    mallopt(M_ARENA_MAX, 2);
    {
        // --help, --version and the verbs answer before anything needs a display.
        QCoreApplication early(argc, argv);
        nuvra::loadQtTranslations(early);
        QCommandLineParser parser;
        const bool parsed = describe(early, parser);
        if (parser.isSet(QStringLiteral("help")))
            parser.showHelp();
        if (parser.isSet(QStringLiteral("version")))
            parser.showVersion();
        if (const auto code = runVerb(parser, parsed))
            return *code;
    }
    preferX11OnWayland();
    QApplication app(argc, argv);
    nuvra::loadQtTranslations(app);
    QCommandLineParser parser;
    describe(app, parser);
    // Qt has taken its own options (-platform…) out by now: anything left unknown is a mistake.
    parser.process(app);
    const bool atLogin = parser.isSet(QString::fromLatin1(nuvra::Autostart::argument + 2));
    QApplication::setApplicationDisplayName(QStringLiteral("Nuvra IA"));
    // Names the installed .desktop file, so that desktops match the window with its menu entry and icon.
    QApplication::setDesktopFileName(QStringLiteral("br.com.nuvraia.NuvraIA"));
    QApplication::setWindowIcon(nuvra::appIcon());
    // Light or dark as the desktop prefers, following its changes; the palette Qt found stands in without a
    // portal.
    nuvra::Appearance appearance(QDBusConnection::sessionBus(),
                                 nuvra::style::schemeOf(QApplication::palette()));
    nuvra::style::applyScheme(appearance.scheme());
    QObject::connect(&appearance, &nuvra::Appearance::schemeChanged, &app, &nuvra::style::applyScheme);
    // Closing or hiding the panel never ends the program: the tray icon stays.
    QApplication::setQuitOnLastWindowClosed(false);
    nuvra::CursorBlink cursorBlink;

    nuvra::SingleInstance instance;
    if (instance.notifyRunningInstance())
        return 0;

    const auto base = nuvra::serviceBaseUrl();
    if (!base) {
        std::fprintf(stderr, "%s\n", qPrintable(base.error()));
        return 2;
    }
    auto &client = nuvra::APIClient::shared();
    // No other instance of ours runs now: chunk files are what a crash left (also in the shared temporary
    // directory, where earlier versions wrote them). Those that a recording's journal names are finished and kept
    // first; the rest go.
    nuvra::CrashRecovery recovery(client);
    recovery.setKeptCaptionsSender(
        [&client](QString meetingId) { return sendKeptCaptions(client, std::move(meetingId)); });
    if (instance.listen()) {
        // Before anything reads them: what an earlier version kept one level deeper comes up, once.
        for (const QString &folder : nuvra::appFolders::all())
            if (!nuvra::appFolders::moveUpFromEarlierVersion(folder))
                std::fprintf(stderr, "Não deu para mover tudo de %s/nuvra para %s.\n", qPrintable(folder),
                             qPrintable(folder));
        recovery.adopt();
        nuvra::ChunkWriter::removeStaleChunkFiles();
        nuvra::ChunkWriter::removeStaleChunkFiles(QDir::tempPath());
    }

    auto session = std::make_unique<nuvra::MacSession>();
    // Interrupted recordings of ours are not the browser extension's meetings.
    for (const QString &id : recovery.meetingIds())
        session->ignoreMeeting(id);
    // The service client keeps its network manager to itself: the models come through one of their own. Both
    // outlive the recorder and the delegate, whose recognizers hold the engine.
    // Destroyed last of these: the engine's threads, told to end with the engine, are given a moment to leave
    // the matrix library before the program shuts it down.
    struct SpeechThreadsEnd
    {
        ~SpeechThreadsEnd() { nuvra::SpeechEngine::waitForThreadsToEnd(std::chrono::seconds(2)); }
    } speechThreadsEnd;
    QNetworkAccessManager modelNetwork;
    nuvra::OnDeviceSpeech onDevice(modelNetwork, nuvra::SpeechModelPlaces::fromEnvironment(),
                                   nuvra::HubAccess::fromEnvironment());
    auto recorder = std::make_unique<nuvra::MeetingRecorder>(
        client, std::make_unique<nuvra::PulseMicrophoneSource>(), std::make_unique<nuvra::PulseSystemAudio>(),
        [&onDevice](const QString &source) -> std::unique_ptr<nuvra::SpeechRecognizer> {
            auto engine = onDevice.engine();
            return engine ? std::make_unique<nuvra::LiveSpeech>(engine, source) : nullptr;
        });
    recorder->setJournalFolder(nuvra::RecordingJournal::defaultFolder());
    recorder->setCrashRecovery(&recovery);
    const auto tray = nuvra::TrayWatcher::forDesktop();
    nuvra::AppDelegate delegate(client, std::move(session), std::move(recorder), onDevice, *base,
                                tray->available());
    QObject::connect(tray.get(), &nuvra::TrayWatcher::availableChanged, &delegate,
                     &nuvra::AppDelegate::setTrayAvailable);
    nuvra::MacSession &signedIn = delegate.session();
    nuvra::MeetingRecorder &recording = delegate.recorder();
    // A journal names the account that recorded, so that only that account finishes the recording.
    const auto nameAccount = [&signedIn, &recording] {
        const auto &user = signedIn.user();
        recording.setAccount(user && user->email ? user->email : std::nullopt);
    };
    QObject::connect(&signedIn, &nuvra::MacSession::userChanged, &delegate, nameAccount);
    QObject::connect(&recording, &nuvra::MeetingRecorder::meetingIdChanged, &delegate,
                     [&signedIn, &recording] {
                         if (recording.meetingId() && !signedIn.user())
                             nuvra::detach(signedIn.refreshProfile());
                     });
    const auto recoverFor = [&recovery](bool loggedIn) {
        if (loggedIn)
            recovery.start();
        else
            recovery.stop();
    };
    QObject::connect(&signedIn, &nuvra::MacSession::loggedInChanged, &delegate, recoverFor);
    recoverFor(signedIn.loggedIn());
    // A recording that ended without its stop stays this program's meeting until the stop goes through.
    QObject::connect(&recovery, &nuvra::CrashRecovery::taken, &delegate,
                     [&signedIn](const QString &id) { signedIn.ignoreMeeting(id); });
    nuvra::InstanceCommands commands(delegate);
    // Where the desktop offers global shortcuts, one key records or ends, as `nuvra toggle`.
    nuvra::GlobalShortcut shortcut(QDBusConnection::sessionBus());
    delegate.offerGlobalShortcut(shortcut);
    QObject::connect(&shortcut, &nuvra::GlobalShortcut::activated, &commands,
                     &nuvra::InstanceCommands::toggleFromShortcut);
    instance.setHandler(
        [&commands](nuvra::remote::Request request) { return commands.answer(std::move(request)); });
    // Started at login with a tray to come back through, the program waits there with its panel hidden.
    delegate.makePanel(!atLogin);
    delegate.watchMicrophoneUse(std::make_unique<nuvra::PulseMicrophoneUseWatcher>());
    // FFmpeg is opened once the panel is up, away from the GUI thread: neither the start-up nor the first
    // recording waits for its libraries.
    nuvra::SerialWorker opener("nuvra.ffmpeg");
    QTimer::singleShot(std::chrono::seconds(1), &app, [&opener] {
        opener.post([] {
            if (const QString error = nuvra::openFFmpeg(); !error.isEmpty())
                std::fprintf(stderr, "%s\n", qPrintable(error));
        });
    });
    // Chunks and caption events that earlier recordings could not send go out at every sign-in, each to its
    // own account; a sign-out first ends what is under way, while the key still signs it.
    nuvra::KeptDelivery delivery(client);
    signedIn.addSignOutStep([&recovery, &delivery]() -> QCoro::Task<> {
        co_await recovery.stopAndWait();
        co_await delivery.stop();
    });
    const auto deliverFor = [&delivery](bool loggedIn) {
        if (loggedIn)
            delivery.start();
        else
            nuvra::detach(delivery.stop());
    };
    QObject::connect(&signedIn, &nuvra::MacSession::loggedInChanged, &delegate, deliverFor);
    if (signedIn.loggedIn())
        delivery.start();
    return app.exec();
}
