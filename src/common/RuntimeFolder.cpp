#include "common/RuntimeFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

namespace {

bool isPrivateFolderOfOurs(const QByteArray &path, bool fixMode)
{
    struct stat info
    {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 077) == 0)
        return true;
    return fixMode && ::chmod(path.constData(), 0700) == 0;
}

// A folder of a random name, made once per run when the usual one is held by someone else.
QString randomFolder()
{
    static std::mutex mutex;
    static QString made; // guarded by mutex
    std::lock_guard lock(mutex);
    if (!made.isEmpty() && isPrivateFolderOfOurs(QFile::encodeName(made), false))
        return made;
    QByteArray pattern = QFile::encodeName(QDir(QDir::tempPath()).filePath(QStringLiteral("nuvra-XXXXXX")));
    if (!::mkdtemp(pattern.data()))
        return {};
    made = QFile::decodeName(pattern);
    return made;
}

} // namespace

bool RuntimeFolder::ensure(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolderOfOurs(path, true);
}

QString RuntimeFolder::path()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The desktop's runtime folder counts only when it is the user's own and closed to others.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) &&
        isPrivateFolderOfOurs(QFile::encodeName(runtime), false)) {
        const QString dir = QDir(runtime).filePath(QStringLiteral("nuvra"));
        if (ensure(dir))
            return dir;
    }
    const QString dir = QDir(QDir::tempPath()).filePath(QStringLiteral("nuvra-%1").arg(::getuid()));
    if (ensure(dir))
        return dir;
    return randomFolder();
}

bool RuntimeFolder::createOwnerOnlyFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A file that was there keeps its mode through open: narrowed here.
    const bool ownerOnly = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ownerOnly;
}

} // namespace nuvra
