#pragma once

#include "speech/ModelDownload.h"
#include "speech/SpeechModelLocation.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace nuvra {

class SpeechEngine;
class WhisperModel;

// The models a user may choose, smallest first.
struct SpeechModelChoice
{
    QString key;        // kept in the settings: "tiny", "base", "small"
    QString repository; // on the hub
    qint64 downloadBytes = 0;
    QString title; // as the menu shows it, with its size and speed in words
};
const std::vector<SpeechModelChoice> &speechModelChoices();
const SpeechModelChoice &defaultSpeechModel();

// Whether recordings are transcribed on this computer, with which model, and that model on its way: found on
// disk or fetched from the hub, then loaded off the GUI thread, so that a recording never waits for it. Until
// the engine is ready, recordings run in server mode. The choice is kept in the settings. GUI thread.
class OnDeviceSpeech : public QObject
{
    Q_OBJECT

public:
    enum class State {
        off,         // the user has not turned it on
        downloading, // see progress()
        loading,     // the model is on disk and being read
        ready,       // engine() is there
        unavailable, // reason() says why, in Portuguese
    };
    Q_ENUM(State)

    // places: where models are looked for and downloaded to. Reads the settings, and when on, starts at once
    // (the search is cheap; the rest happens in the background).
    OnDeviceSpeech(QNetworkAccessManager &network, SpeechModelPlaces places, HubAccess hub,
                   QObject *parent = nullptr);
    ~OnDeviceSpeech() override;

    bool enabled() const { return m_enabled; }
    // Turning it on looks for the model and fetches it when missing; turning it off cancels a download and
    // frees the engine once no recording uses it.
    void setEnabled(bool enabled);
    const SpeechModelChoice &model() const;
    void setModel(const QString &key);

    State state() const { return m_state; }
    // While downloading: 0…100, or nullopt before the size is known.
    std::optional<int> progressPercent() const { return m_percent; }
    // Why the engine cannot be had, as a whole sentence: "Sem conexão com o Hugging Face: a rede do
    // computador está fora do ar."
    const QString &reason() const { return m_reason; }
    // One line for the menu, the panel and the tray: "Baixando o modelo de fala… 42 %"; empty when off.
    QString statusText() const;
    // Whether the next recording is transcribed on this computer.
    bool nextRecordingLocal() const { return m_state == State::ready; }

    // The program's engine, shared by both sources of a recording; null unless ready.
    std::shared_ptr<SpeechEngine> engine() const { return m_engine; }

    // Tests only.
    ModelDownload &download() { return *m_download; }

signals:
    void stateChanged();
    void progressChanged();
    void enabledChanged(bool enabled);
    void modelChanged();

private:
    void begin();
    void load(const QString &folder);
    void setState(State state, QString reason = {});

    SpeechModelPlaces m_places;
    std::unique_ptr<ModelDownload> m_download;
    bool m_enabled = false;
    QString m_modelKey;
    State m_state = State::off;
    std::optional<int> m_percent;
    QString m_reason;
    std::shared_ptr<SpeechEngine> m_engine;
    int m_generation = 0; // of begin(): a load that finishes after a change of mind is dropped
};

} // namespace nuvra
