#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <mutex>

namespace nuvra {

// Which folders of ours refuse writes now (a full disk, a quota, a failing device). Every write of ours that
// fails says so here with the folder it wrote to, and the next one there that succeeds clears it: the
// recorder tells the user while any folder refuses, and what waits in memory meanwhile goes to disk once the
// folder takes writes again. Reported from any thread; the object lives on the GUI thread.
class DiskWrites : public QObject
{
    Q_OBJECT

public:
    static DiskWrites &instance();

    // From any thread. error: the errno the write failed with.
    static void failed(const QString &folder, int error);
    static void succeeded(const QString &folder);
    // The folder of path, for the two above.
    static QString folderOf(const QString &path);

    // While some folder refuses, each is tried again this often with a small write of its own, so that a
    // disk that has room again is known as such also where nothing of ours is being written.
    static constexpr std::chrono::milliseconds probeInterval{5000};
    static constexpr qint64 probeBytes = 64 * 1024;

    // Some folder refuses writes now.
    bool refused() const;
    // Every folder that refuses does so because its disk is full (or its quota is used up).
    bool full() const;

signals:
    // On the GUI thread, after refused() or full() changed.
    void changed();

private:
    DiskWrites();
    void update(const QString &folder, int error);
    bool fullLocked() const;
    void probe();
    void announce();

    QTimer *m_probe = nullptr; // the GUI thread's

    mutable std::mutex m_mutex;
    std::map<QString, int> m_refused; // folder, errno; guarded by m_mutex
};

} // namespace nuvra
