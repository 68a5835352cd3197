#include "WhisperTestModel.h"

#include <QDir>
#include <QFile>

namespace nuvra::test {

namespace {

QString hubCache()
{
    const QString cache = qEnvironmentVariable("HF_HUB_CACHE");
    if (!cache.isEmpty())
        return cache;
    const QString home = qEnvironmentVariable("HF_HOME");
    if (!home.isEmpty())
        return home + QStringLiteral("/hub");
    return QDir::homePath() + QStringLiteral("/.cache/huggingface/hub");
}

} // namespace

std::optional<std::filesystem::path> hubModelFolder(const QString &repository)
{
    const QString name =
        repository.section(QLatin1Char('/'), -1).toUpper().replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString chosen = qEnvironmentVariable(qPrintable(QStringLiteral("NUVRA_TEST_MODEL_") + name));
    if (!chosen.isEmpty())
        return QDir(chosen).exists() ? std::optional(std::filesystem::path(chosen.toStdString()))
                                     : std::nullopt;

    const QString root = hubCache() + QStringLiteral("/models--") +
                         QString(repository).replace(QLatin1Char('/'), QStringLiteral("--"));
    QFile reference(root + QStringLiteral("/refs/main"));
    if (!reference.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString commit = QString::fromLatin1(reference.readAll()).trimmed();
    const QString snapshot = root + QStringLiteral("/snapshots/") + commit;
    if (commit.isEmpty() || !QFile::exists(snapshot + QStringLiteral("/model.safetensors")))
        return std::nullopt;
    return std::filesystem::path(snapshot.toStdString());
}

QString missingModelMessage(const QString &repository)
{
    return QStringLiteral("%1 is not in the Hugging Face cache (%2): scripts/fetch-model %1 fetches it")
        .arg(repository, hubCache());
}

bool missingModelFails()
{
    return !qEnvironmentVariableIsEmpty("CI");
}

} // namespace nuvra::test
