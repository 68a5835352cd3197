/*
 * Checks which folder RuntimeFolder::path() settles on and that only the user can enter it, then
 * that createOwnerOnlyFile() leaves an empty file for the user alone. Each row of the folder test
 * first arranges temporary folders, their permissions and the variables TMPDIR and
 * XDG_RUNTIME_DIR, and only then asks for the path, since the choice depends on what is found at
 * that moment.
 */
#include "common/RuntimeFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace nuvra;

namespace {

enum class Setting { privateRuntime, openRuntime, noRuntime, oursButOpen, symlink, anotherUsers };

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// and keeps the permission bits: 040700 becomes 0700. A path that cannot be examined gives 0,
// which matches none of the modes expected here.
mode_t modeOf(const QString &path)
{
    struct stat info
    {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

class TestRuntimeFolder : public QObject
{
    Q_OBJECT

private slots:
    void path_isAFolderOnlyTheUserCanEnter_data()
    {
        QTest::addColumn<Setting>("setting");
        QTest::addColumn<QString>(
            "expected"); // R: in the runtime folder, T: the usual name, X: a random name
        QTest::newRow("the desktop's runtime folder") << Setting::privateRuntime << "R";
        QTest::newRow("a runtime folder others can enter is not used") << Setting::openRuntime << "T";
        QTest::newRow("no runtime folder") << Setting::noRuntime << "T";
        QTest::newRow("our own folder, left open, is closed") << Setting::oursButOpen << "T";
        QTest::newRow("a symbolic link in its place") << Setting::symlink << "X";
        QTest::newRow("another user's folder in its place") << Setting::anotherUsers << "X";
    }

    void path_isAFolderOnlyTheUserCanEnter()
    {
        QFETCH(Setting, setting);
        QFETCH(QString, expected);
        QTemporaryDir runtime, temp, elsewhere;
        // The usual name carries the user's number, for example nuvra-1000 for user 1000.
        const QString usual = temp.filePath(QString("nuvra-%1").arg(::getuid()));
        QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(),
                        setting == Setting::openRuntime ? 0755 : 0700) == 0);
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        if (setting == Setting::privateRuntime || setting == Setting::openRuntime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        if (setting == Setting::oursButOpen || setting == Setting::anotherUsers) {
            QVERIFY(QDir().mkdir(usual));
            // Set separately because the permissions mkdir gives are cut down by the process's
            // umask.
            QVERIFY(::chmod(QFile::encodeName(usual).constData(), 0777) == 0);
        }
        if (setting == Setting::anotherUsers) {
            if (::getuid() != 0)
                QSKIP("giving a folder to another user needs root");
            QVERIFY(::chown(QFile::encodeName(usual).constData(), 65534, 65534) == 0);
        }
        // The target is a folder of the user's own, so being a link is the one thing that rules it
        // out.
        if (setting == Setting::symlink)
            QVERIFY(QFile::link(elsewhere.path(), usual));

        const QString path = RuntimeFolder::path();

        if (expected == "R")
            QCOMPARE(path, runtime.filePath("nuvra"));
        else if (expected == "T")
            QCOMPARE(path, usual);
        else
            QVERIFY2(QFileInfo(path).dir().path() == temp.path() && path != usual &&
                         QFileInfo(path).fileName().startsWith("nuvra-"),
                     qPrintable(path));
        // isDir() follows links and would accept a link to a folder, hence the second condition.
        QVERIFY(QFileInfo(path).isDir() && !QFileInfo(path).isSymLink());
        QCOMPARE(QFileInfo(path).ownerId(), ::getuid());
        // Holds for every row that gets here, including the one whose folder was left at 0777:
        // that folder is kept but narrowed.
        QCOMPARE(modeOf(path), mode_t(0700));
        if (setting == Setting::anotherUsers)
            QCOMPARE(modeOf(usual), mode_t(0777)); // left as it was
        QCOMPARE(RuntimeFolder::path(), path);     // the same folder every time
        qunsetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
    }

    void createOwnerOnlyFile_makesAFileForTheUserAlone()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("mic-1.m4a");
        QVERIFY(RuntimeFolder::createOwnerOnlyFile(file));
        QCOMPARE(modeOf(file), mode_t(0600));
        QCOMPARE(QFileInfo(file).size(), 0);
        QFile open(file);
        // Content and, below, a wider permission give the second call something to empty and to
        // narrow.
        QVERIFY(open.open(QIODevice::WriteOnly) && open.write("old") == 3);
        open.close();
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QVERIFY(RuntimeFolder::createOwnerOnlyFile(file)); // in place of what was there, narrowed
        QCOMPARE(modeOf(file), mode_t(0600));
        QCOMPARE(QFileInfo(file).size(), 0);
        const QString link = dir.filePath("link.m4a");
        // The target does not exist, so a call that followed the link would create it, and the
        // last check would find it.
        QVERIFY(QFile::link(dir.filePath("target"), link));
        QVERIFY(!RuntimeFolder::createOwnerOnlyFile(link)); // never through a link
        QVERIFY(!QFileInfo::exists(dir.filePath("target")));
    }
};

QTEST_GUILESS_MAIN(TestRuntimeFolder)
#include "tst_runtimefolder.moc"
