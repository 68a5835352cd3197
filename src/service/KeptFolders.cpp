#include "service/KeptFolders.h"

#include "common/DiskWrites.h"
#include "service/APIClient.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <cstdio>

namespace nuvra {

namespace {

// Beside the kept files of a meeting: the account that recorded it.
const QString accountFileName = QStringLiteral("account");

} // namespace

QString KeptFolders::defaultRoot()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QStringLiteral("chunks"));
}

QString KeptFolders::accountOf(const QString &root, const QString &meetingId)
{
    if (!APIClient::meetingPath(meetingId) || root.isEmpty())
        return {};
    QFile file(QDir(QDir(root).filePath(meetingId)).filePath(accountFileName));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(1024)).trimmed().toLower();
}

bool KeptFolders::markFolder(const QString &folder, const QString &account)
{
    if (account.isEmpty() || !QDir(folder).exists())
        return true;
    const QString path = QDir(folder).filePath(accountFileName);
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && QString::fromUtf8(current.read(1024)).trimmed() == account)
        return true;
    current.close();
    // Whole or not at all: a torn name would make the folder nobody's.
    const QString part = path + QStringLiteral(".part");
    QFile out(part);
    if (out.open(QIODevice::WriteOnly) && out.write(account.toUtf8()) == account.toUtf8().size() &&
        out.flush()) {
        out.close();
        QFile::setPermissions(part, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0)
            return true;
    }
    const int error = errno;
    QFile::remove(part);
    DiskWrites::failed(folder, error ? error : EIO);
    return false;
}

void KeptFolders::removeFolderIfEmpty(const QString &root, const QString &meetingId)
{
    if (root.isEmpty() || !APIClient::meetingPath(meetingId))
        return;
    const QDir dir(QDir(root).filePath(meetingId));
    const QStringList left =
        dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (left != QStringList{accountFileName} && !left.isEmpty())
        return;
    QFile::remove(dir.filePath(accountFileName));
    // rmdir leaves a folder that something was put into meanwhile; its owner marks it again.
    QDir(root).rmdir(meetingId);
}

} // namespace nuvra
