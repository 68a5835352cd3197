#include "common/DiskWrites.h"

#include "common/Clock.h"
#include "common/MainThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nuvra {

namespace {

bool isFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

DiskWrites::DiskWrites()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
    m_probe = new QTimer(this);
    connect(m_probe, &QTimer::timeout, this, &DiskWrites::probe);
}

void DiskWrites::announce()
{
    if (refused())
        m_probe->start(Clock::timerInterval(probeInterval));
    else
        m_probe->stop();
    emit changed();
}

void DiskWrites::probe()
{
    std::vector<QString> folders;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[folder, error] : m_refused)
            folders.push_back(folder);
    }
    const QByteArray bytes(probeBytes, '\0');
    for (const QString &folder : folders) {
        // A name of its own, which nothing of ours reads.
        const QString path = QDir(folder).filePath(QStringLiteral(".nuvra-space-check"));
        QFile file(path);
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                             file.write(bytes) == bytes.size() && file.flush();
        file.close();
        QFile::remove(path);
        if (written)
            succeeded(folder);
    }
}

DiskWrites &DiskWrites::instance()
{
    static DiskWrites *writes = new DiskWrites; // never destroyed: writers may report at exit
    return *writes;
}

QString DiskWrites::folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void DiskWrites::failed(const QString &folder, int error)
{
    instance().update(folder, error == 0 ? EIO : error);
}

void DiskWrites::succeeded(const QString &folder)
{
    instance().update(folder, 0);
}

void DiskWrites::update(const QString &folder, int error)
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        const auto known = m_refused.find(folder);
        if (error == 0 && known == m_refused.end())
            return; // the common case: nothing to clear
        if (error != 0 && known != m_refused.end() && known->second == error)
            return;
        const bool wasRefused = !m_refused.empty();
        const bool wasFull = fullLocked();
        if (error == 0)
            m_refused.erase(known);
        else
            m_refused[folder] = error;
        changed = wasRefused != !m_refused.empty() || wasFull != fullLocked();
    }
    if (error != 0)
        qWarning("Writing in %s failed: %s", qPrintable(folder), std::strerror(error));
    else
        qInfo("%s takes writes again", qPrintable(folder));
    if (changed)
        runOnGuiThread([] { instance().announce(); });
}

bool DiskWrites::refused() const
{
    std::lock_guard lock(m_mutex);
    return !m_refused.empty();
}

bool DiskWrites::full() const
{
    std::lock_guard lock(m_mutex);
    return fullLocked();
}

bool DiskWrites::fullLocked() const
{
    for (const auto &[folder, error] : m_refused)
        if (!isFull(error))
            return false;
    return !m_refused.empty();
}

} // namespace nuvra
