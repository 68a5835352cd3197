#include "app/AppDelegate.h"
#include "app/Appearance.h"
#include "app/Autostart.h"
#include "app/SingleInstance.h"
#include "app/TrayWatcher.h"
#include "audio/ChunkWriter.h"
#include "audio/LiveSpeech.h"
#include "audio/PendingChunks.h"
#include "audio/PulseMicrophoneSource.h"
#include "audio/PulseSystemAudio.h"
#include "common/Detach.h"
#include "common/ServiceConfig.h"
#include "recording/MeetingRecorder.h"
#include "service/APIClient.h"
#include "session/MacSession.h"
#include "ui/Icons.h"
#include "ui/Style.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QSystemTrayIcon>

#include <cstdio>

#include <malloc.h>

namespace {

// Wayland gives clients no way to stay on top or to place their window; XWayland does both.
void preferX11OnWayland()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

void describe(QCoreApplication &app, QCommandLineParser &parser)
{
    QCoreApplication::setOrganizationName(QStringLiteral("nuvra"));
    QCoreApplication::setApplicationName(QStringLiteral("nuvra"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVRA_VERSION));
    parser.setApplicationDescription(QStringLiteral("Nuvra IA: grava suas reuniões (o seu microfone e o som "
                                                    "do computador), mostra a transcrição ao vivo num "
                                                    "painel flutuante e gera a ata no fim."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        QCommandLineOption(QString::fromLatin1(nuvra::Autostart::argument + 2),
                           QStringLiteral("Aberto ao entrar no computador: começa com o painel escondido "
                                          "quando há um ícone na bandeja.")));
    parser.parse(app.arguments());
}

} // namespace

int main(int argc, char *argv[])
{
    // Each chunk file gets a new encoder; without some slack at the top of the heap, glibc hands that memory
    // back after every file and the next one page-faults it in again (about 15 % of the encoding cost,
    // measured).
    mallopt(M_TOP_PAD, 8 << 20);
    {
        // --help and --version answer before anything needs a display.
        QCoreApplication early(argc, argv);
        QCommandLineParser parser;
        describe(early, parser);
        if (parser.isSet(QStringLiteral("help")))
            parser.showHelp();
        if (parser.isSet(QStringLiteral("version")))
            parser.showVersion();
    }
    preferX11OnWayland();
    QApplication app(argc, argv);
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

    nuvra::SingleInstance instance;
    if (instance.notifyRunningInstance())
        return 0;

    const auto base = nuvra::serviceBaseUrl();
    if (!base) {
        std::fprintf(stderr, "%s\n", qPrintable(base.error()));
        return 2;
    }
    // No other instance of ours runs now: chunk files in the temporary directory are what a crash left.
    if (instance.listen())
        nuvra::ChunkWriter::removeStaleChunkFiles();

    auto &client = nuvra::APIClient::shared();
    auto session = std::make_unique<nuvra::MacSession>();
    auto recorder = std::make_unique<nuvra::MeetingRecorder>(
        client, std::make_unique<nuvra::PulseMicrophoneSource>(), std::make_unique<nuvra::PulseSystemAudio>(),
        [](const QString &) { return std::make_unique<nuvra::LiveSpeech>(); });
    nuvra::TrayWatcher tray(&QSystemTrayIcon::isSystemTrayAvailable);
    nuvra::AppDelegate delegate(client, std::move(session), std::move(recorder), *base, tray.available());
    QObject::connect(&tray, &nuvra::TrayWatcher::availableChanged, &delegate,
                     &nuvra::AppDelegate::setTrayAvailable);
    QObject::connect(&instance, &nuvra::SingleInstance::activationRequested, &delegate,
                     &nuvra::AppDelegate::showPanel);
    // Started at login with a tray to come back through, the program waits there with its panel hidden.
    delegate.makePanel(!atLogin);
    // Chunks an earlier run could not upload go out once someone is signed in.
    const auto sendKeptChunks = [&client] { nuvra::detach(nuvra::PendingChunks::sendKept(client)); };
    if (delegate.session().loggedIn())
        sendKeptChunks();
    else
        QObject::connect(&delegate.session(), &nuvra::MacSession::loggedInChanged, &delegate, sendKeptChunks,
                         Qt::SingleShotConnection);
    return app.exec();
}
