#include "ui/MainPane.h"

#include "common/Clock.h"
#include "common/Detach.h"
#include "common/PlatformTexts.h"
#include "common/ServiceConfig.h"
#include "echo/EchoCanceller.h"
#include "recording/CrashRecovery.h"
#include "recording/MeetingOffers.h"
#include "recording/MeetingRecorder.h"
#include "session/MacSession.h"
#include "speech/OnDeviceSpeech.h"
#include "ui/CopilotPane.h"
#include "ui/Icons.h"
#include "ui/LevelMeter.h"
#include "ui/LinesView.h"
#include "ui/Style.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

namespace nuvra {

namespace {

// Plain text keeps angle brackets in a caption from being read as rich text. The parent may be
// null when the label goes to hintRow, which adopts it.
QLabel *captionLabel(const QString &text, style::Text size, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(style::font(size));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    style::setRole(label, style::Role::secondary);
    return label;
}

// Takes over the text label: it becomes a child of the row and is deleted with it. The stretch of
// 1 gives the text the width that the icon leaves, and the icon stays at the top when the text
// wraps.
QWidget *hintRow(Symbol symbol, QLabel *text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *icon = new SymbolLabel(
        symbol, [](const QPalette &p) { return style::colorsFor(p).accent; }, 14, row);
    layout->addWidget(icon, 0, Qt::AlignTop);
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

// The next sentence after one that may close itself ("…", "42 %").
QString thenSentence(const QString &first, const QString &next)
{
    static const QString closing = QStringLiteral(".…!?");
    const bool closed = !first.isEmpty() && closing.contains(first.back());
    return first + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) + next;
}

// A reason given as a sentence of its own ("Sem conexão com o Hugging Face: tempo esgotado."), read after a
// colon: without its period, and its first word in lower case unless it begins a name ("Hugging Face",
// "OpenBLAS").
QString asClause(QString reason)
{
    reason = reason.trimmed();
    if (reason.endsWith(u'.'))
        reason.chop(1);
    const QString first = reason.section(u' ', 0, 0);
    const QString second = reason.section(u' ', 1, 1);
    const bool ordinaryWord =
        !first.isEmpty() && first.front().isUpper() && first.mid(1) == first.mid(1).toLower();
    const bool beginsName = !second.isEmpty() && second.front().isUpper();
    if (ordinaryWord && !beginsName)
        reason[0] = reason[0].toLower();
    return reason;
}

// What the next recording does with its audio, as on-device speech stands now.
QString nextRecordingMode(const OnDeviceSpeech &speech)
{
    const QString server = QStringLiteral("As gravações enviam o áudio para a Nuvra IA.");
    switch (speech.state()) {
    case OnDeviceSpeech::State::off:
        break;
    case OnDeviceSpeech::State::downloading:
        return thenSentence(speech.statusText(),
                            QStringLiteral("Até terminar, as gravações enviam o áudio para a Nuvra IA."));
    case OnDeviceSpeech::State::loading:
        return QStringLiteral(
            "Preparando a transcrição neste computador… Até lá, as gravações enviam o áudio para "
            "a Nuvra IA.");
    case OnDeviceSpeech::State::ready:
        return QStringLiteral("A próxima gravação será transcrita neste computador: o áudio não sai dele.");
    case OnDeviceSpeech::State::unavailable: {
        const QString reason = asClause(speech.reason());
        const QString unavailable = QStringLiteral("Transcrição neste computador indisponível");
        return reason.isEmpty() ? thenSentence(unavailable, server)
                                : thenSentence(unavailable + QStringLiteral(": ") + reason, server);
    }
    }
    return QStringLiteral("A próxima gravação envia o áudio para a Nuvra IA transcrever.");
}

// Starts empty: refresh() writes the text and decides whether the label shows.
QLabel *orangeCaption(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFont(style::font(style::Text::caption));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    style::setRole(label, style::Role::notice);
    return label;
}

QPushButton *linkButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(style::font(style::Text::caption));
    button->setProperty("kind", QStringLiteral("link"));
    style::setRole(button, style::Role::link);
    return button;
}

} // namespace

MainPane::MainPane(MacSession &session, MeetingRecorder &recorder, APIClient &client, const QUrl &site,
                   MeetingOffers *offers, OnDeviceSpeech *onDevice, QWidget *parent)
    : QWidget(parent), m_session(session), m_recorder(recorder), m_client(client), m_offers(offers),
      m_onDevice(onDevice), m_site(site)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    m_keyNotice = new QLabel(QStringLiteral("Não consegui guardar sua sessão no chaveiro do sistema: na próxima vez "
                                            "que abrir o Nuvra IA, entre de novo."),
                             this);
    m_keyNotice->setTextFormat(Qt::PlainText);
    m_keyNotice->setFont(style::font(style::Text::caption));
    m_keyNotice->setWordWrap(true);
    style::setRole(m_keyNotice, style::Role::notice);
    layout->addWidget(m_keyNotice);

    // Offers sit above the tabs, seen whichever tab is open: the panel that comes forward for one shows why.
    m_recordOffer = orangeCaption(this);
    m_finishOffer = orangeCaption(this);
    layout->addWidget(m_recordOffer);
    layout->addWidget(m_finishOffer);
    // A real tab bar: screen readers see page tabs, and the page follows the tab however it was chosen.
    m_tabs = new QTabBar(this);
    m_tabs->addTab(QStringLiteral("Transcrição"));
    m_tabs->addTab(QStringLiteral("Copiloto"));
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    m_tabs->setDocumentMode(true);
    m_tabs->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(m_tabs);

    m_transcript = new QWidget(this);
    m_transcriptLayout = new QVBoxLayout(m_transcript);
    m_transcriptLayout->setContentsMargins(0, 0, 0, 0);
    m_transcriptLayout->setSpacing(10);
    m_recordingFace = buildRecordingFace();
    m_extensionFace = buildExtensionFace();
    m_idleFace = buildIdleFace(site);
    // A banner, an error and an offer may leave the idle face less room than it needs at the panel's
    // smallest: it scrolls then, instead of cutting its hints.
    m_idleScroll = new QScrollArea(m_transcript);
    m_idleScroll->setWidgetResizable(true);
    m_idleScroll->setFrameShape(QFrame::NoFrame);
    m_idleScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_idleScroll->setProperty(style::surfaceProperty, false);
    m_idleScroll->setFocusPolicy(Qt::NoFocus); // its controls take the focus, and it scrolls to them
    m_idleScroll->viewport()->setAutoFillBackground(false);
    m_idleScroll->setWidget(m_idleFace);
    m_idleFace->setAutoFillBackground(false);
    for (auto *face : {m_recordingFace, m_extensionFace, static_cast<QWidget *>(m_idleScroll)})
        m_transcriptLayout->addWidget(face, 1);
    layout->addWidget(m_transcript, 1);
    rebuildLists();

    connect(m_tabs, &QTabBar::currentChanged, this, &MainPane::setTab);

    for (auto signal : {&MeetingRecorder::runningChanged, &MeetingRecorder::finishingChanged,
                        &MeetingRecorder::noticeChanged, &MeetingRecorder::appleSpeechChanged,
                        &MeetingRecorder::finishedTitleChanged, &MeetingRecorder::errorChanged,
                        &MeetingRecorder::stopPendingChanged})
        connect(&m_recorder, signal, this, &MainPane::refresh);
    connect(&m_recorder, &MeetingRecorder::linesChanged, this, [this] {
        if (m_recordingLines)
            m_recordingLines->setLines(m_recorder.lines());
    });
    connect(&m_session, &MacSession::externalLinesChanged, this, [this] {
        if (m_extensionLines)
            m_extensionLines->setLines(m_session.externalLines());
    });
    connect(&m_session, &MacSession::externalChanged, this, &MainPane::refresh);
    connect(&m_session, &MacSession::keyNotKeptChanged, this, &MainPane::refresh);
    // Starting a recording is the user moving on from the keyring notice.
    connect(&m_recorder, &MeetingRecorder::runningChanged, this, [this] {
        if (m_recorder.running())
            m_session.dismissKeyNotKept();
    });
    if (m_offers)
        connect(m_offers, &MeetingOffers::offerChanged, this, &MainPane::refresh);
    if (m_onDevice) {
        connect(m_onDevice, &OnDeviceSpeech::stateChanged, this, &MainPane::showNextRecordingMode);
        connect(m_onDevice, &OnDeviceSpeech::progressChanged, this, &MainPane::showNextRecordingMode);
        showNextRecordingMode();
    }
    if (CrashRecovery *recovery = m_recorder.crashRecovery())
        connect(recovery, &CrashRecovery::messagesChanged, this, &MainPane::refresh);
    // The follower must leave this program's own meeting alone: it learns every change (not the first value).
    connect(&m_recorder, &MeetingRecorder::meetingIdChanged, this, [this] {
        m_session.setOwnMeetingId(m_recorder.meetingId());
        refresh();
    });
    refresh();
}

QWidget *MainPane::buildRecordingFace()
{
    auto *face = new QWidget(m_transcript);
    auto *layout = new QVBoxLayout(face);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_notice = new QLabel(face);
    m_notice->setFont(style::font(style::Text::caption));
    m_notice->setWordWrap(true);
    m_notice->setTextFormat(Qt::PlainText);
    style::setRole(m_notice, style::Role::notice);
    m_recordingStop = makeStopButton(face);
    // The flag tells stopClicked() which meeting to end: false for the recorder's own, true for
    // the extension's.
    connect(m_recordingStop, &QPushButton::clicked, this, [this] { stopClicked(false); });
    m_transcription = captionLabel({}, style::Text::caption2, face);
    m_transcription->setAlignment(Qt::AlignCenter);
    // One thin row above the transcript: a source that stays silent while the other has sound shows at once.
    auto *levels = new QWidget(face);
    auto *levelsLayout = new QHBoxLayout(levels);
    levelsLayout->setContentsMargins(style::textInset, 0, style::textInset, 0);
    levelsLayout->setSpacing(16);
    // Captured by reference, this names the recorder itself and not the local variable, so the
    // meters can go on calling the lambdas after this function returns, as long as the recorder
    // lives.
    MeetingRecorder &recorder = m_recorder;
    m_microphoneMeter = new LevelMeter(
        QStringLiteral("Você"), [&recorder] { return recorder.level(QStringLiteral("mic")); }, levels);
    m_systemMeter = new LevelMeter(
        QStringLiteral("Participantes"), [&recorder] { return recorder.level(QStringLiteral("tab")); },
        levels);
    levelsLayout->addWidget(m_microphoneMeter);
    levelsLayout->addWidget(m_systemMeter);
    levelsLayout->addStretch(1);
    // The list goes after the levels, made by rebuildLists.
    layout->addWidget(levels);
    // Once the list is inserted, the face reads from top to bottom: levels, lines, notice, stop
    // button, transcription.
    layout->addWidget(m_notice);
    layout->addWidget(m_recordingStop);
    layout->addWidget(m_transcription);
    return face;
}

QWidget *MainPane::buildExtensionFace()
{
    auto *face = new QWidget(m_transcript);
    auto *layout = new QVBoxLayout(face);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_extensionTitle = new QLabel(face);
    m_extensionTitle->setFont(style::font(style::Text::headline));
    m_extensionTitle->setWordWrap(true);
    // The title comes from the session's external meeting, so it is shown literally, whatever
    // characters it holds.
    m_extensionTitle->setTextFormat(Qt::PlainText);
    layout->addWidget(m_extensionTitle);
    m_extensionStop = makeStopButton(face);
    connect(m_extensionStop, &QPushButton::clicked, this, [this] { stopClicked(true); });
    layout->addWidget(m_extensionStop);
    return face;
}

QWidget *MainPane::buildIdleFace(const QUrl &site)
{
    auto *face = new QWidget(m_transcript);
    auto *layout = new QVBoxLayout(face);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    m_bannerRow = new QWidget(face);
    auto *bannerLayout = new QHBoxLayout(m_bannerRow);
    bannerLayout->setContentsMargins(0, 0, 0, 0);
    bannerLayout->setSpacing(6);
    auto *check = new SymbolLabel(
        Symbol::check, [](const QPalette &p) { return style::colorsFor(p).green; }, 16, m_bannerRow);
    bannerLayout->addWidget(check, 0, Qt::AlignTop);
    m_banner = new QLabel(m_bannerRow);
    m_banner->setFont(style::font(style::Text::callout));
    m_banner->setWordWrap(true);
    m_banner->setTextFormat(Qt::PlainText);
    style::setRole(m_banner, style::Role::success);
    bannerLayout->addWidget(m_banner, 1);
    layout->addWidget(m_bannerRow);

    m_error = new QLabel(face);
    m_error->setFont(style::font(style::Text::callout));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    style::setRole(m_error, style::Role::error);
    layout->addWidget(m_error);

    m_recovery = new QLabel(face);
    m_recovery->setFont(style::font(style::Text::callout));
    m_recovery->setWordWrap(true);
    m_recovery->setTextFormat(Qt::PlainText);
    m_recovery->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_recovery);

    m_name = new QLineEdit(face);
    m_name->setPlaceholderText(QStringLiteral("Nome da reunião (opcional)"));
    m_name->setAccessibleName(QStringLiteral("Nome da reunião (opcional)"));
    layout->addWidget(m_name);

    m_record = new QPushButton(symbolIcon(Symbol::mic, Qt::white), QStringLiteral("Gravar reunião"), face);
    m_record->setMinimumHeight(40);
    m_record->setProperty("kind", QStringLiteral("primary"));
    connect(m_record, &QPushButton::clicked, this, [this] { detach(record()); });
    layout->addWidget(m_record);

    m_hints = new QWidget(face);
    auto *hintsLayout = new QVBoxLayout(m_hints);
    hintsLayout->setContentsMargins(0, 0, 0, 0);
    hintsLayout->setSpacing(6);
    hintsLayout->addWidget(
        hintRow(Symbol::personWave,
                captionLabel(texts::recordsWithoutExtension(), style::Text::caption, nullptr), m_hints));
    if (m_onDevice) {
        m_onDeviceHint = captionLabel({}, style::Text::caption, nullptr);
        hintsLayout->addWidget(hintRow(Symbol::mic, m_onDeviceHint, m_hints));
    }
    m_headphonesHint = captionLabel({}, style::Text::caption, nullptr);
    hintsLayout->addWidget(hintRow(Symbol::headphones, m_headphonesHint, m_hints));
    // A promise of privacy that the platform cannot keep is worse than none.
    if (texts::panelHiddenFromScreenCapture)
        hintsLayout->addWidget(
            hintRow(Symbol::eyeSlash,
                    captionLabel(QStringLiteral("Este painel não aparece quando você compartilha a tela."),
                                 style::Text::caption, nullptr),
                    m_hints));
    layout->addWidget(m_hints);
    layout->addStretch(1);

    auto *links = new QWidget(face);
    auto *linksLayout = new QHBoxLayout(links);
    linksLayout->setContentsMargins(0, 0, 0, 0);
    m_meetingsLink = linkButton(QStringLiteral("Abrir minhas reuniões"), links);
    m_signOutLink = linkButton(QStringLiteral("Sair da conta"), links);
    linksLayout->addWidget(m_meetingsLink);
    linksLayout->addStretch(1);
    linksLayout->addWidget(m_signOutLink);
    layout->addWidget(links);
    connect(m_meetingsLink, &QPushButton::clicked, this,
            [site] { QDesktopServices::openUrl(sitePage(site, QStringLiteral("/reunioes"))); });
    connect(m_signOutLink, &QPushButton::clicked, this, [this] { detach(m_session.signOut()); });
    return face;
}

// White on the red fill; on the grey of a disabled button ("Encerrando…") the disabled text's colour, which
// white would not reach contrast on.
QIcon MainPane::stopIcon() const
{
    QIcon icon = symbolIcon(Symbol::stop, Qt::white);
    const QIcon disabled = symbolIcon(Symbol::stop, style::colorsFor(palette()).disabledText);
    // Without a disabled picture of its own, Qt would derive one from the white icon. Each size
    // the second icon offers is added for the disabled mode, and the enabled picture stays as it
    // is.
    for (const QSize &size : disabled.availableSizes())
        icon.addPixmap(disabled.pixmap(size), QIcon::Disabled);
    return icon;
}

void MainPane::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The disabled colour is drawn into the icon, so a new palette needs new icons. The event can
    // arrive before the faces are built, which is why both pointers start as null and are tested.
    if (event->type() == QEvent::PaletteChange)
        for (QPushButton *button : {m_recordingStop, m_extensionStop})
            if (button)
                button->setIcon(stopIcon());
}

// Made without text: updateStopButtons() writes it, first through the refresh() that ends the
// constructor.
QPushButton *MainPane::makeStopButton(QWidget *parent)
{
    auto *button = new QPushButton(stopIcon(), {}, parent);
    button->setMinimumHeight(34);
    button->setProperty("kind", QStringLiteral("stop"));
    return button;
}

// Runs in the constructor, when both pointers are null and the deletes do nothing, and again on
// each return to the transcript tab. The faces must exist by then. Pointers got earlier from
// recordingLines() or extensionLines() are dead after this call.
void MainPane::rebuildLists()
{
    // A list comes back new (and unscrolled) whenever the transcript tab does.
    delete m_recordingLines;
    delete m_extensionLines;
    m_recordingLines = new LinesView(m_recordingFace);
    m_recordingLines->setEmptyText(
        QStringLiteral("Ouvindo… as falas aparecem aqui enquanto as pessoas falam."));
    m_recordingLines->setLines(m_recorder.lines());
    // Deleting the old list also took it out of the layout, so the index fits each time: levels
    // are 0, notice 1, stop button 2, and the new list goes in between levels and notice. Its
    // stretch gives it the spare height.
    static_cast<QVBoxLayout *>(m_recordingFace->layout())->insertWidget(1, m_recordingLines, 1);
    m_extensionLines = new LinesView(m_extensionFace);
    m_extensionLines->setEmptyText(QStringLiteral("Gravando pela extensão… as falas aparecem aqui."));
    m_extensionLines->setLines(m_session.externalLines());
    // Here index 1 lies between the title and the stop button.
    static_cast<QVBoxLayout *>(m_extensionFace->layout())->insertWidget(1, m_extensionLines, 1);
    m_recordingLines->setVisible(true);
    m_extensionLines->setVisible(true);
    // The button that ends the meeting comes before its lines with Tab, though it stands below them.
    QWidget::setTabOrder(m_recordingStop, m_recordingLines);
    QWidget::setTabOrder(m_extensionStop, m_extensionLines);
}

// Goes by the live state and not by what is visible, so refresh() can ask it in the middle of a
// change of faces. PanelView asks it too, when the pane is made and when the view is first shown.
QWidget *MainPane::firstFocus() const
{
    if (m_tab != 0)
        return m_tabs;
    // While a meeting runs, the keyboard (and a screen reader) starts on its transcript; the stop button is
    // one Shift+Tab away, and no stray Enter or Space arms it.
    switch (face()) {
    case Face::recording:
        return m_recordingLines;
    case Face::extension:
        return m_extensionLines;
    case Face::idle:
        break;
    }
    return m_name;
}

// This program's own recording wins when the extension records as well. The answer is worked out
// at each call, while m_shownFace remembers what the last refresh() put on screen.
MainPane::Face MainPane::face() const
{
    if (m_recorder.running())
        return Face::recording;
    if (m_session.external())
        return Face::extension;
    return Face::idle;
}

// Prefers this program's meeting, as face() does, but tests its id and not running(), so the two
// need not agree at every moment. Empty when neither side has a meeting.
std::optional<QString> MainPane::copilotMeetingId() const
{
    if (m_recorder.meetingId())
        return m_recorder.meetingId();
    if (m_session.external())
        return m_session.external()->id;
    return std::nullopt;
}

void MainPane::setTab(int tab)
{
    if (tab == m_tab)
        return;
    // Stored before the tab bar is told, because setCurrentIndex() emits currentChanged and comes
    // back here. For setTab(1), the inner call finds m_tab already 1 and returns; otherwise a
    // second copilot pane would be made. After a click the bar is already on the tab and emits
    // nothing more.
    m_tab = tab;
    m_tabs->setCurrentIndex(tab);
    if (tab == 0) {
        // The copilot's state goes with its pane. The pointer must be cleared, since the refresh()
        // below uses it whenever it is not null.
        delete m_copilot;
        m_copilot = nullptr;
        rebuildLists();
    } else {
        m_copilot = new CopilotPane(m_client, this);
        m_copilot->setMeetingId(copilotMeetingId());
        layout()->addWidget(m_copilot);
        m_copilot->show(); // a child added to a pane on screen stays hidden until told
    }
    m_transcript->setVisible(tab == 0);
    refresh();
}

void MainPane::refresh()
{
    const Face current = face();
    m_keyNotice->setVisible(m_session.keyNotKept());
    // A face that goes takes the focus with it: the keyboard goes on in the new face, not in the top bar.
    // (Asked before the faces change: hiding the focused field moves the focus on at once.)
    const QWidget *focus = window()->focusWidget();
    const bool focusInFace = !focus || m_transcript->isAncestorOf(focus);
    m_recordingFace->setVisible(current == Face::recording);
    m_extensionFace->setVisible(current == Face::extension);
    m_idleScroll->setVisible(current == Face::idle);
    if (m_shownFace && *m_shownFace != current && m_tab == 0 && focusInFace)
        firstFocus()->setFocus(Qt::OtherFocusReason);
    m_shownFace = current;

    // The setting is read at each recording's start: the hint tells what the next one will do.
    m_headphonesHint->setText(texts::headphonesHint(EchoCanceller::enabledInSettings()));
    for (LevelMeter *meter : {m_microphoneMeter, m_systemMeter})
        meter->setLive(m_recorder.running());
    m_notice->setText(m_recorder.notice().value_or(QString()));
    m_notice->setVisible(m_recorder.notice().has_value());
    using Kind = MeetingOffers::Offer::Kind;
    const auto offer = m_offers ? m_offers->offer() : std::nullopt;
    for (auto [label, kind] : {std::pair{m_recordOffer, Kind::record}, std::pair{m_finishOffer, Kind::finish}}) {
        const bool shown = offer && offer->kind == kind;
        label->setText(shown ? offer->notice() : QString());
        label->setVisible(shown);
    }
    m_transcription->setText(m_recorder.appleSpeech()
                                 ? texts::onDeviceTranscription()
                                 : QStringLiteral("Transcrição pelo servidor do Nuvra IA."));
    if (const auto &external = m_session.external())
        m_extensionTitle->setText(external->title);

    const auto &finished = m_recorder.finishedTitle();
    m_bannerRow->setVisible(finished.has_value());
    // Until the stop has gone through, the minutes are not on their way yet.
    if (finished && m_recorder.stopPending())
        m_banner->setText(QStringLiteral("“") + *finished +
                          QStringLiteral("” encerrada. Assim que a conexão voltar, o áudio que falta é enviado e a "
                                         "ata é gerada."));
    else if (finished)
        m_banner->setText(finishedBanner(*finished));
    m_error->setVisible(m_recorder.error().has_value());
    m_error->setText(m_recorder.error().value_or(QString()));
    const CrashRecovery *recovery = m_recorder.crashRecovery();
    const std::optional<QString> recovered = !recovery           ? std::nullopt
                                             : recovery->error() ? recovery->error()
                                             : recovery->stoppedTitle()
                                                 ? finishedBanner(*recovery->stoppedTitle())
                                                 : recovery->notice();
    m_recovery->setVisible(recovered.has_value());
    m_recovery->setText(recovered.value_or(QString()));
    style::setRole(m_recovery, recovery && recovery->error() ? style::Role::error : style::Role::notice);
    if (m_copilot)
        m_copilot->setMeetingId(copilotMeetingId());
    updateStopButtons();
}

QString MainPane::finishedBanner(const QString &title) const
{
    return QStringLiteral("“") + title +
           QStringLiteral("” encerrada. A ata fica pronta em alguns segundos em ") + m_site.host() + u'.';
}

// Finishing goes before the confirmation text, and it disables both buttons so that no further
// click gets through. Called alone when only the confirmation changes, and at the end of each
// refresh().
void MainPane::updateStopButtons()
{
    const bool finishing = m_recorder.finishing();
    const QString text = finishing       ? QStringLiteral("Encerrando…")
                         : m_confirmStop ? QStringLiteral("Clique de novo para encerrar")
                                         : QStringLiteral("Encerrar e gerar ata");
    for (auto *button : {m_recordingStop, m_extensionStop}) {
        button->setText(text);
        button->setEnabled(!finishing);
    }
}

void MainPane::showNextRecordingMode()
{
    m_onDeviceHint->setText(nextRecordingMode(*m_onDevice));
}

// The first click arms the button and starts the wait; a second one within stopConfirmation (4000
// ms) ends the meeting. A click at 0 ms and another at 2500 ms stop it, while one at 5000 ms finds
// the button disarmed and arms it again.
void MainPane::stopClicked(bool extension)
{
    if (!m_confirmStop) {
        setConfirmStop(true);
        detach(disarmLater());
        return;
    }
    // Disarmed before the stop begins, so that ending a later meeting, or trying again, takes two
    // clicks once more.
    setConfirmStop(false);
    if (extension)
        detach(m_session.stopExternal());
    else
        detach(m_recorder.finish());
}

void MainPane::setConfirmStop(bool confirm)
{
    m_confirmStop = confirm;
    updateStopButtons();
}

QCoro::Task<> MainPane::disarmLater()
{
    QPointer<MainPane> self(this);
    // Not cancelled by a later click: an earlier arming's wait may disarm a later one early.
    co_await Clock::sleep(stopConfirmation);
    // The pane may have been replaced during the wait, for example after signing out. If the
    // second click has already disarmed the button, this changes nothing.
    if (self)
        self->setConfirmStop(false);
}

// The recorder is taken into a local before the wait, and self is tested first after it, so a pane
// deleted meanwhile is not touched. An empty name is passed on as it is.
QCoro::Task<> MainPane::record()
{
    QPointer<MainPane> self(this);
    MeetingRecorder &recorder = m_recorder;
    co_await recorder.start(m_name->text());
    // A start that did not begin a recording keeps the typed name.
    if (self && recorder.running())
        self->m_name->clear();
}

} // namespace nuvra
