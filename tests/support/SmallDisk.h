#pragma once

#include <QString>
#include <QTemporaryDir>

namespace nuvra::test {

// A real file system of a few KiB (tmpfs) mounted at a folder of its own for as long as it lives, which the
// test fills up and frees again while the program writes there. Mounting needs root (CI runs as root).
class SmallDisk
{
public:
    explicit SmallDisk(int kib);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    // Why it is not mounted.
    const QString &problem() const { return m_problem; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Takes every byte left (a file written until the disk refuses); true when the disk is full then.
    bool fill();
    // Gives the filler's bytes back.
    void free();
    // Bytes the disk still takes.
    qint64 available() const;

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/nuvra-disk.XXXXXX")};
    bool m_mounted = false;
    QString m_problem;
};

} // namespace nuvra::test

// Skips the test without root, except under CI (which runs as root), where it fails instead.
#define NUVRA_REQUIRE_SMALL_DISK(disk)                                                                       \
    do {                                                                                                     \
        if (!(disk).isMounted()) {                                                                           \
            if (qEnvironmentVariableIsSet("CI"))                                                             \
                QFAIL(qPrintable((disk).problem()));                                                         \
            QSKIP(qPrintable((disk).problem()));                                                             \
        }                                                                                                    \
    } while (false)
