#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra {

// The files of a Whisper model folder. The required ones make a model; the others are fetched when the hub
// has them (older repositories lack some).
const QStringList &speechModelRequiredFiles();
const QStringList &speechModelOptionalFiles();

enum class SpeechModelSource { ChosenFolder, UserHubCache, DataFolder };

struct SpeechModelFolder
{
    QString path; // the folder that holds config.json, model.safetensors…
    SpeechModelSource source = SpeechModelSource::ChosenFolder;

    bool operator==(const SpeechModelFolder &) const = default;
};

// Where a model is looked for, in this order. The two caches have the hub's layout
// (models--owner--name/refs/main → snapshots/<commit>/), so that one reader serves both.
struct SpeechModelPlaces
{
    QString chosenFolder; // the model folder the user chose; empty: none
    QString userHubCache; // the hub's own client's cache, where the user may already have the model
    QString dataFolder;   // ours, which downloads fill

    // chosenFolder: the user's choice, else $NUVRA_SPEECH_MODEL. userHubCache: $HF_HUB_CACHE, else
    // $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub (~/.cache), as the hub's client reads them.
    // dataFolder: $XDG_DATA_HOME/nuvra/models (~/.local/share).
    static SpeechModelPlaces fromEnvironment(const QString &chosenFolder = {});
};

// "openai/whisper-base": one or two safe path segments, as the hub names repositories.
bool isHubRepositoryName(const QString &repository);
// <cache>/models--openai--whisper-base
QString hubRepositoryFolder(const QString &cache, const QString &repository);
// The snapshot folder that refs/<revision> names (a commit is its own snapshot); empty when there is none.
QString hubSnapshotFolder(const QString &cache, const QString &repository,
                          const QString &revision = QStringLiteral("main"));

// Cheap checks only (names, sizes, the safetensors header against the file's length), fit for the GUI thread;
// WhisperModel::load does the full check, off it.
bool isCompleteSafeTensors(const QString &file);
bool hasCompleteSpeechModel(const QString &folder);

// The first place that holds a complete model of the repository. The chosen folder is taken for any
// repository: the user's choice wins over the name the program asks for.
std::optional<SpeechModelFolder> findSpeechModel(const SpeechModelPlaces &places, const QString &repository);

} // namespace nuvra
