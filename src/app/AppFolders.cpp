#include "app/AppFolders.h"

#include "recording/RecordingJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace nuvra::appFolders {

namespace {

const QString programName = QStringLiteral("nuvra");

// Moves every entry of from into to; a folder that both hold is merged entry by entry.
bool moveEntries(const QString &from, const QString &to)
{
    bool moved = true;
    const QDir source(from);
    for (const QFileInfo &entry :
         source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QDir(to).filePath(entry.fileName());
        const QFileInfo there(target);
        if (!there.exists() && !there.isSymLink()) {
            moved = QDir().rename(entry.filePath(), target) && moved;
        } else if (entry.isDir() && !entry.isSymLink() && there.isDir() && !there.isSymLink()) {
            moved = moveEntries(entry.filePath(), target) && moved;
            QDir().rmdir(entry.filePath());
        } else {
            moved = false; // the newer one stays; the older is left where it was
        }
    }
    return moved;
}

} // namespace

void nameProgram()
{
    // Without an organization name Qt puts the program's folders one level deep (~/.cache/nuvra). Settings
    // fall back to the organization's domain on Linux, which keeps their file where it was.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setOrganizationDomain(programName);
    QCoreApplication::setApplicationName(programName);
}

QStringList all()
{
    return {QStandardPaths::writableLocation(QStandardPaths::CacheLocation),
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
            QFileInfo(RecordingJournal::defaultFolder()).path()};
}

bool moveUpFromEarlierVersion(const QString &folder)
{
    const QString deeper = QDir(folder).filePath(programName);
    // The deeper folder's own name may come back as an entry: moved up, it would land on itself. So it is
    // parked beside folder first (where a move cut short also left it).
    const QString parked = folder + QStringLiteral(".moving");
    const QFileInfo info(deeper);
    if (info.isDir() && !info.isSymLink() && !QFileInfo::exists(parked) && !QDir().rename(deeper, parked))
        return false;
    if (!QFileInfo(parked).isDir())
        return true;
    const bool moved = moveEntries(parked, folder);
    if (moved)
        QDir().rmdir(parked);
    else if (!QFileInfo::exists(deeper))
        QDir().rename(parked, deeper); // what could not come up waits where the earlier version left it
    return moved;
}

} // namespace nuvra::appFolders
