#include "WhisperTestModel.h"

#include "speech/SpeechModelLocation.h"

#include <QDir>

namespace nuvra::test {

std::optional<std::filesystem::path> hubModelFolder(const QString &repository)
{
    const QString name =
        repository.section(QLatin1Char('/'), -1).toUpper().replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString chosen = qEnvironmentVariable(qPrintable(QStringLiteral("NUVRA_TEST_MODEL_") + name));
    if (!chosen.isEmpty())
        return QDir(chosen).exists() ? std::optional(std::filesystem::path(chosen.toStdString()))
                                     : std::nullopt;

    const QString snapshot = hubSnapshotFolder(SpeechModelPlaces::fromEnvironment().userHubCache, repository);
    if (snapshot.isEmpty() || !hasCompleteSpeechModel(snapshot))
        return std::nullopt;
    return std::filesystem::path(snapshot.toStdString());
}

QString missingModelMessage(const QString &repository)
{
    return QStringLiteral("%1 is not in the Hugging Face cache (%2): scripts/fetch-model %1 fetches it")
        .arg(repository, SpeechModelPlaces::fromEnvironment().userHubCache);
}

bool missingModelFails()
{
    return !qEnvironmentVariableIsEmpty("CI");
}

} // namespace nuvra::test
