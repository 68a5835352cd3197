#include "speech/SpeechModelLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace nuvra {

namespace {

// Larger than any header of a model we could run, and small enough to read on the GUI thread.
constexpr qint64 maximumHeaderBytes = 16 * 1024 * 1024;

QString environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// The hub's client expands "~" in its variables; so do we, so that both find the same cache.
QString expandHome(const QString &path)
{
    if (path == u'~' || path.startsWith(QStringLiteral("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool isNonEmptyFile(const QString &path)
{
    const QFileInfo info(path); // follows the snapshot's links to their blobs
    return info.isFile() && info.size() > 0;
}

} // namespace

const QStringList &speechModelRequiredFiles()
{
    static const QStringList files{QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
                                   QStringLiteral("tokenizer.json"), QStringLiteral("model.safetensors")};
    return files;
}

const QStringList &speechModelOptionalFiles()
{
    static const QStringList files{
        QStringLiteral("vocab.json"), QStringLiteral("merges.txt"), QStringLiteral("added_tokens.json"),
        QStringLiteral("special_tokens_map.json"), QStringLiteral("preprocessor_config.json")};
    return files;
}

SpeechModelPlaces SpeechModelPlaces::fromEnvironment(const QString &chosenFolder)
{
    SpeechModelPlaces places;
    places.chosenFolder = chosenFolder.isEmpty() ? environment("NUVRA_SPEECH_MODEL") : chosenFolder;

    if (const QString cache = environment("HF_HUB_CACHE"); !cache.isEmpty()) {
        places.userHubCache = expandHome(cache);
    } else {
        QString home = expandHome(environment("HF_HOME"));
        if (home.isEmpty()) {
            const QString xdgCache = environment("XDG_CACHE_HOME");
            home = QDir(QDir::isAbsolutePath(xdgCache) ? xdgCache
                                                       : QDir::home().filePath(QStringLiteral(".cache")))
                       .filePath(QStringLiteral("huggingface"));
        }
        places.userHubCache = QDir(home).filePath(QStringLiteral("hub"));
    }

    const QString xdgData = environment("XDG_DATA_HOME");
    const QString dataHome =
        QDir::isAbsolutePath(xdgData) ? xdgData : QDir::home().filePath(QStringLiteral(".local/share"));
    places.dataFolder = QDir(dataHome).filePath(QStringLiteral("nuvra/models"));
    return places;
}

bool isHubRepositoryName(const QString &repository)
{
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)?$"));
    return name.match(repository).hasMatch() && !repository.contains(QStringLiteral(".."));
}

QString hubRepositoryFolder(const QString &cache, const QString &repository)
{
    return QDir(cache).filePath(QStringLiteral("models--") +
                                QString(repository).replace(u'/', QStringLiteral("--")));
}

QString hubSnapshotFolder(const QString &cache, const QString &repository, const QString &revision)
{
    if (cache.isEmpty() || !isHubRepositoryName(repository) || revision.isEmpty() ||
        revision.contains(QStringLiteral("..")))
        return {};
    static const QRegularExpression commitId(QStringLiteral("^[0-9a-f]{40}$"));
    const QDir repositoryFolder(hubRepositoryFolder(cache, repository));
    QString commit = revision;
    if (!commitId.match(revision).hasMatch()) {
        QFile ref(repositoryFolder.filePath(QStringLiteral("refs/") + revision));
        if (!ref.open(QIODevice::ReadOnly))
            return {};
        // Written without a newline by the hub's client; tolerate one written by hand.
        commit = QString::fromLatin1(ref.read(64)).trimmed();
        if (!commitId.match(commit).hasMatch())
            return {};
    }
    const QString snapshot = repositoryFolder.filePath(QStringLiteral("snapshots/") + commit);
    return QFileInfo(snapshot).isDir() ? snapshot : QString();
}

bool isCompleteSafeTensors(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const QByteArray lengthBytes = file.read(8);
    if (lengthBytes.size() != 8)
        return false;
    std::uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i)
        headerBytes = (headerBytes << 8) | static_cast<unsigned char>(lengthBytes[i]);
    if (headerBytes == 0 || headerBytes > static_cast<std::uint64_t>(maximumHeaderBytes) ||
        static_cast<qint64>(headerBytes) > size - 8)
        return false;
    const QByteArray headerText = file.read(static_cast<qint64>(headerBytes));
    const auto header = nlohmann::json::parse(headerText.begin(), headerText.end(), nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return false;
    // A download cut short, or a copy that stopped, ends before the last tensor does.
    std::uint64_t dataEnd = 0;
    for (const auto &[name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        const auto offsets = entry.is_object() ? entry.find("data_offsets") : entry.end();
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
            !(*offsets)[1].is_number_unsigned())
            return false;
        dataEnd = std::max(dataEnd, (*offsets)[1].get<std::uint64_t>());
    }
    return dataEnd > 0 && static_cast<std::uint64_t>(size) == 8 + headerBytes + dataEnd;
}

bool hasCompleteSpeechModel(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    const QDir dir(folder);
    for (const QString &name : speechModelRequiredFiles()) {
        if (!isNonEmptyFile(dir.filePath(name)))
            return false;
    }
    return isCompleteSafeTensors(dir.filePath(QStringLiteral("model.safetensors")));
}

std::optional<SpeechModelFolder> findSpeechModel(const SpeechModelPlaces &places, const QString &repository)
{
    if (hasCompleteSpeechModel(places.chosenFolder))
        return SpeechModelFolder{QFileInfo(places.chosenFolder).absoluteFilePath(),
                                 SpeechModelSource::ChosenFolder};
    const std::pair<QString, SpeechModelSource> caches[] = {
        {places.userHubCache, SpeechModelSource::UserHubCache},
        {places.dataFolder, SpeechModelSource::DataFolder},
    };
    for (const auto &[cache, source] : caches) {
        const QString snapshot = hubSnapshotFolder(cache, repository);
        if (hasCompleteSpeechModel(snapshot))
            return SpeechModelFolder{QFileInfo(snapshot).absoluteFilePath(), source};
    }
    return std::nullopt;
}

} // namespace nuvra
