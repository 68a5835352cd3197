#include "speech/OnDeviceSpeech.h"
#include "common/SavedSetting.h"

#include "common/MainThread.h"
#include "speech/SpeechEngine.h"
#include "speech/WhisperModel.h"

#include <QPointer>
#include <QSettings>

#include <thread>

namespace nuvra {

namespace {

constexpr const char *enabledKey = "speech/onDevice";
constexpr const char *modelKey = "speech/model";

SpeechModelChoice choice(const char *key, qint64 bytes, const QString &words)
{
    const QString name = QString::fromLatin1(key);
    return {name, QStringLiteral("openai/whisper-") + name, bytes,
            QStringLiteral("%1 — %2, %3").arg(words, name, byteSizeText(bytes))};
}

} // namespace

const std::vector<SpeechModelChoice> &speechModelChoices()
{
    // Sizes of the hub's files; speeds and accuracy as measured here on two cores.
    static const std::vector<SpeechModelChoice> choices{
        choice("tiny", 155'099'075, QStringLiteral("Rápido, erra mais")),
        choice("base", 294'441'399, QStringLiteral("Equilibrado (recomendado)")),
        choice("small", 971'032'588, QStringLiteral("Mais preciso, três vezes mais lento")),
    };
    return choices;
}

const SpeechModelChoice &defaultSpeechModel()
{
    return speechModelChoices()[1];
}

OnDeviceSpeech::OnDeviceSpeech(QNetworkAccessManager &network, SpeechModelPlaces places, HubAccess hub,
                               QObject *parent)
    : QObject(parent), m_places(places),
      m_download(std::make_unique<ModelDownload>(network, std::move(places), std::move(hub)))
{
    QSettings settings;
    m_enabled = settings.value(QString::fromLatin1(enabledKey), false).toBool();
    m_modelKey = settings.value(QString::fromLatin1(modelKey), defaultSpeechModel().key).toString();
    connect(m_download.get(), &ModelDownload::progress, this, [this](qint64 done, qint64 total) {
        const std::optional<int> percent =
            total > 0 ? std::optional<int>(int(std::min<qint64>(100, done * 100 / total))) : std::nullopt;
        if (percent != m_percent) {
            m_percent = percent;
            emit progressChanged();
        }
    });
    connect(m_download.get(), &ModelDownload::finished, this, &OnDeviceSpeech::load);
    connect(m_download.get(), &ModelDownload::failed, this,
            [this](const QString &message) { setState(State::unavailable, message); });
    if (m_enabled)
        begin();
}

OnDeviceSpeech::~OnDeviceSpeech() = default;

const SpeechModelChoice &OnDeviceSpeech::model() const
{
    for (const SpeechModelChoice &choice : speechModelChoices())
        if (choice.key == m_modelKey)
            return choice;
    return defaultSpeechModel();
}

void OnDeviceSpeech::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    saveSetting(QString::fromLatin1(enabledKey), enabled);
    emit enabledChanged(enabled);
    if (enabled) {
        begin();
        return;
    }
    ++m_generation;
    m_download->cancel();
    // A recording that runs keeps its own hold on the engine until it ends.
    m_engine.reset();
    setState(State::off);
}

void OnDeviceSpeech::setModel(const QString &key)
{
    const auto &choices = speechModelChoices();
    if (key == model().key ||
        std::none_of(choices.begin(), choices.end(), [&](const auto &choice) { return choice.key == key; }))
        return;
    m_modelKey = key;
    saveSetting(QString::fromLatin1(modelKey), key);
    emit modelChanged();
    if (m_enabled)
        begin();
}

QString OnDeviceSpeech::statusText() const
{
    switch (m_state) {
    case State::off:
        return {};
    case State::downloading:
        return m_percent ? QStringLiteral("Baixando o modelo de fala… %1 %").arg(*m_percent)
                         : QStringLiteral("Baixando o modelo de fala…");
    case State::loading:
        return QStringLiteral("Preparando o modelo de fala…");
    case State::ready:
        return QStringLiteral("Modelo de fala pronto (%1).").arg(model().key);
    case State::unavailable:
        return m_reason;
    }
    return {};
}

void OnDeviceSpeech::begin()
{
    ++m_generation;
    m_download->cancel();
    m_engine.reset();
    const SpeechModelChoice &wanted = model();
    // A model already on this computer (the user's own hub cache included) is never fetched again.
    if (const auto found = findSpeechModel(m_places, wanted.repository)) {
        load(found->path);
        return;
    }
    m_percent.reset();
    setState(State::downloading);
    if (!m_download->start(wanted.repository))
        setState(State::unavailable, QStringLiteral("Não deu para começar a baixar o modelo de fala."));
}

void OnDeviceSpeech::load(const QString &folder)
{
    setState(State::loading);
    const int generation = m_generation;
    QPointer<OnDeviceSpeech> self(this);
    // Reading and checking the files takes a while for the larger models; the weights are mapped, not read.
    std::thread([self, generation, folder] {
        auto model = WhisperModel::load(folder.toStdString());
        std::shared_ptr<SpeechEngine> engine;
        QString error;
        if (model)
            engine = SpeechEngine::start(*model);
        else
            error = QStringLiteral("O modelo de fala em %1 não pôde ser lido: %2.")
                        .arg(folder, QString::fromStdString(model.error()));
        runOnGuiThread([self, generation, engine, error] {
            if (!self || generation != self->m_generation || !self->m_enabled)
                return;
            if (!engine) {
                self->setState(State::unavailable, error);
                return;
            }
            self->m_engine = engine;
            self->setState(State::ready);
        });
    }).detach();
}

void OnDeviceSpeech::setState(State state, QString reason)
{
    if (state == m_state && reason == m_reason)
        return;
    m_state = state;
    m_reason = std::move(reason);
    emit stateChanged();
}

} // namespace nuvra
