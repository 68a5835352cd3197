/*
 * Checks the credential store against a real keyring daemon and, where the platform's answers must
 * be steered, against a recording backend. The keyring tests share one store, built at the start
 * and emptied of the test account before each test. What the keyring holds is looked up from
 * outside with the secret-tool program, so a mistake in the store's reading cannot hide one in its
 * writing. Two tests suspend the daemon with SIGSTOP and measure how long calls hold the caller.
 * The order of the tests matters at the end, where the keyring gets locked.
 */
#include "service/CredentialStore.h"
#include "service/SecretServiceBackend.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "support/ServiceFixture.h"
#include "support/TestAsync.h"

#include <csignal>

using namespace nuvra;
using namespace nuvra::test;

namespace {

// The one account the tests write to. The init step removes exactly this account, so an item saved
// under another name would leak into the next test.
const QString session = "session";

// Runs secret-tool to its end, or for 10 s at most, and returns standard output followed by
// standard error as one text, so a caller need not know on which stream a line was printed.
QString secretTool(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess tool;
    tool.start("secret-tool", arguments);
    tool.write(input);
    // The store command reads the secret up to the end of its input, so without this it would go
    // on waiting.
    tool.closeWriteChannel();
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
}

// The items of the account as the keyring lists them.
int itemCount()
{
    // The query leaves out the access group, so items with and without one are both counted, and
    // --all lists them all where a plain search stops at one.
    const QString listing = secretTool({"search", "--all", "service", CredentialStore::service, "account", session});
    // Each item is headed by a line with its path in brackets. Counting the lines that start with
    // "[/" skips the label, secret and attribute lines.
    return int(listing.split('\n').filter(QRegularExpression("^\\[/")).size());
}

// Records what the algorithm asks of the platform; answers adds with a set status.
class RecordingBackend : public SecretBackend
{
public:
    // Grows in call order across several operations; a test that runs a second round clears it
    // first.
    QStringList calls;
    // The answer to an add that carries an access group. It can be changed between calls, through
    // a pointer kept by the test.
    AddStatus groupedAdd = AddStatus::added;

    // Absent whatever was added before, so a store on this backend cannot read back what it saved.
    std::optional<QByteArray> find(const Attributes &a, std::optional<std::chrono::milliseconds>) override
    {
        calls << "find " + describe(a);
        return std::nullopt;
    }
    AddStatus add(const Attributes &a, const QByteArray &secret, const QString &) override
    {
        calls << "add " + describe(a) + " " + secret;
        // Three attributes are service, account and access group. The plain form has two and
        // succeeds, which lets a test see a fallback from one to the other.
        return a.size() == 3 ? groupedAdd : AddStatus::added;
    }
    void remove(const Attributes &a) override { calls << "remove " + describe(a); }

    // Joins the pairs in the order the container yields them. The expected strings below depend on
    // that order: service, account, access-group.
    static QString describe(const Attributes &attributes)
    {
        QStringList parts;
        for (const auto &[k, v] : attributes)
            parts << QString::fromStdString(k + "=" + v);
        return parts.join(',');
    }
};

// Runs fn on the calling thread and gives the milliseconds it took, so time spent blocked counts
// in full. Results leave fn through captured references.
qint64 timed(const std::function<void()> &fn)
{
    QElapsedTimer timer;
    timer.start();
    fn();
    return timer.elapsed();
}

} // namespace

// Qt Test runs the slots in the order they are declared, which the locked keyring test at the end
// relies on.
class TestCredentialStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<CredentialStore> m_store;

private slots:
    void initTestCase()
    {
        // Required before the store exists, because the tests delete items in the keyring they
        // reach, suspend its daemon and lock it.
        NUVRA_REQUIRE_PRIVATE_KEYRING();
        m_store = secretServiceStore();
    }

    // Runs before each test and each data row. The shared store removes without naming a group,
    // which takes grouped items along as well.
    void init() { m_store->remove(session); }

    void save_overAnExistingKeyLeavesOneItemWithTheNewValue()
    {
        m_store->save("first", session);
        // The first save is synchronous and this one is not, so both ways must write to the same
        // item. The accented letters check that the text survives its trip through UTF-8.
        QVERIFY(nuvra::test::await(m_store->saveAsync("second-ação", session)).value_or(false));
        QCOMPARE(m_store->read(session), std::optional<QString>("second-ação"));
        QCOMPARE(itemCount(), 1);
    }

    void read_afterDeleteIsAbsent()
    {
        m_store->save("k", session);
        m_store->remove(session);
        QCOMPARE(m_store->read(session), std::nullopt);
        // Asked of the keyring itself: the item has to be gone there, not just hidden from the
        // store's read.
        QCOMPARE(itemCount(), 0);
    }

    void read_findsAnItemStoredWithoutTheGroup()
    {
        const auto grouped = secretServiceStore(CredentialStore::accessGroupFor("ABCDE12345."));
        secretTool({"store", "--label=x", "service", CredentialStore::service, "account", session}, "plain-key");
        // The stored item lacks the group attribute, so the search with the group cannot match it
        // and the read has to try the plain form next.
        QCOMPARE(grouped->read(session), std::optional<QString>("plain-key"));

        grouped->save("grouped-key", session);
        QCOMPARE(itemCount(), 1); // the item without the group went
        QVERIFY(secretTool({"search", "--all", "service", CredentialStore::service, "account", session})
                    .contains("attribute.access-group = ABCDE12345.zaz.erovevu.shared"));
        // A Secret Service search matches items that have at least the attributes asked for, so
        // the store without a group finds the grouped item.
        QCOMPARE(m_store->read(session), std::optional<QString>("grouped-key"));

        m_store->remove(session); // the form without the group covers grouped items too
        QCOMPARE(grouped->read(session), std::nullopt);
    }

    void read_bytesThatAreNotUtf8AreAbsent()
    {
        // The bytes 0xff and 0xfe cannot occur in UTF-8.
        secretTool({"store", "--label=x", "service", CredentialStore::service, "account", session}, "\xff\xfe key");
        // Shows that the item was stored, so the empty read that follows is due to its bytes and
        // not to a failed setup.
        QCOMPARE(itemCount(), 1);
        QCOMPARE(m_store->read(session), std::nullopt);
    }

    // The group is the prefix with a fixed ending put straight after it, so the prefix has to
    // bring its own dot. Without the dot the result is empty rather than a group with the two
    // parts run together.
    void accessGroupFor_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("group");
        QTest::newRow("team prefix") << "ABCDE12345." << "ABCDE12345.zaz.erovevu.shared";
        QTest::newRow("none") << "" << "";
        QTest::newRow("no trailing dot") << "ABCDE12345" << "";
    }

    void accessGroupFor()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, group);
        QCOMPARE(CredentialStore::accessGroupFor(prefix), group);
    }

    void save_withoutEntitlementStoresWithoutTheGroup()
    {
        auto backend = std::make_unique<RecordingBackend>();
        // The store takes ownership of the backend, so this plain pointer is kept to read the
        // calls. It is valid as long as the store lives.
        auto *calls = backend.get();
        backend->groupedAdd = SecretBackend::AddStatus::missingEntitlement;
        CredentialStore store(std::move(backend), "G");
        store.save("k", session);
        const QString grouped = "service=daz.udizure.rav,account=session,access-group=G";
        const QString plain = "service=daz.udizure.rav,account=session";
        // Both forms are removed before anything is added, so one item is left whichever form gets
        // written. The plain add comes last, as the answer to the missing entitlement.
        QCOMPARE(calls->calls, (QStringList{"remove " + grouped, "remove " + plain, "add " + grouped + " k", "add " + plain + " k"}));

        calls->calls.clear();
        calls->groupedAdd = SecretBackend::AddStatus::failed; // any other failure is not retried
        store.save("k", session);
        // Two removes and the grouped add; a retry without the group would have been a fourth
        // call.
        QCOMPARE(calls->calls.size(), 3);
    }

    void noSessionBus_answersAtOnceAndStartsNothing()
    {
        // Kept to be put back below, since the later tests need the private bus again.
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        // With no bus address set, GLib looks for a socket in the runtime directory. An empty
        // directory makes sure it finds none.
        QTemporaryDir emptyRuntime;
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", emptyRuntime.path().toUtf8());
        qputenv("DISPLAY", ":99"); // GLib would autolaunch a bus and a keyring for a display
        {
            // A backend of its own, made after the environment was changed and destroyed before it
            // is restored.
            CredentialStore store(std::make_unique<SecretServiceBackend>(), QString());
            // Starts with a value, so a read that never assigned its result could not pass for an
            // absent key.
            std::optional<QString> read = QString("x");
            const qint64 ms = timed([&] { read = store.read(session); });
            QCOMPARE(read, std::nullopt);
            QVERIFY2(ms < 100, qPrintable(QString::number(ms)));
            store.save("k", session);
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
        qputenv("XDG_RUNTIME_DIR", runtime);
        qunsetenv("DISPLAY");
        // With the bus back, the shared store shows that the save made without a bus left nothing
        // in the keyring.
        QCOMPARE(m_store->read(session), std::nullopt);
    }

    void hungKeyring_holdsTheGuiThreadOnlyBriefly()
    {
        m_store->save("before", session);
        const pid_t daemon = privateKeyringDaemon();
        // With zero or a negative number kill would signal a group of processes instead of the
        // daemon. A suspended daemon keeps its bus connection, so calls to it go unanswered rather
        // than fail.
        QVERIFY(daemon > 0);
        ::kill(daemon, SIGSTOP);

        std::optional<QString> read = QString("x");
        const qint64 firstRead = timed([&] { read = m_store->read(session); });
        QCOMPARE(read, std::nullopt);
        // Held to 50 ms further down, which is less than the bound the first read may use up: once
        // the keyring has failed to answer, the next read must not wait for it again.
        const qint64 secondRead = timed([&] { read = m_store->read(session); });
        const qint64 save = timed([&] { m_store->save("during", session); });
        // Requests are signed from the key held in memory, however long the keyring takes.
        std::optional<std::optional<QString>> signingKey;
        const qint64 signingKeyRead = timed([&] { signingKey = nuvra::test::await(m_store->sessionKey()); });
        // The outer optional says whether the awaited call delivered a result, the inner one
        // whether there is a key. The value is the one saved while the daemon was suspended.
        QCOMPARE(signingKey, std::optional<std::optional<QString>>(QString("during")));
        QVERIFY2(signingKeyRead < 50, qPrintable(QString::number(signingKeyRead)));
        // An awaited read leaves the event loop running and gives up on a worker that is stuck.
        int ticks = 0;
        // Ticks only while the event loop turns, so a read that blocked this thread would leave
        // the count near zero.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);
        std::optional<std::optional<QString>> awaited;
        const qint64 awaitedRead = timed([&] { awaited = nuvra::test::await(m_store->readAsync(session)); });
        ticker.stop();
        qInfo("hung keyring: first read %lld ms, next read %lld ms, save %lld ms, awaited read %lld ms", firstRead,
              secondRead, save, awaitedRead);
        QVERIFY(awaited.has_value());
        QCOMPARE(*awaited, std::nullopt);
        QVERIFY2(ticks > 10, qPrintable(QString::number(ticks))); // the event loop went on meanwhile
        QVERIFY2(awaitedRead < 4000, qPrintable(QString::number(awaitedRead)));

        ::kill(daemon, SIGCONT);
        // 100 ms is the bound; the margin is for a loaded machine, not for the design.
        QVERIFY2(firstRead < 300, qPrintable(QString::number(firstRead)));
        QVERIFY2(secondRead < 50, qPrintable(QString::number(secondRead)));
        QVERIFY2(save < 300, qPrintable(QString::number(save)));

        // The stuck call is cancelled, the connection renewed, and the save made while hung lands.
        QTRY_COMPARE_WITH_TIMEOUT(m_store->read(session), std::optional<QString>("during"), 20000);
        // The late save replaced the item holding "before" instead of adding a second one.
        QCOMPARE(itemCount(), 1);
    }

    void sessionKey_fromAHungKeyringWaitsOneBoundForBothForms_data()
    {
        QTest::addColumn<QString>("accessGroup");
        QTest::newRow("no access group: one query") << QString();
        QTest::newRow("with an access group: the grouped form, then the plain one") << QString("TEAM123.com.nuvra");
    }

    // At start the panel says "Abrindo sua sessão…" while the stored key is looked for: however many forms of
    // the query there are, a keyring that does not answer holds it up for the one bound, not once per form.
    void sessionKey_fromAHungKeyringWaitsOneBoundForBothForms()
    {
        QFETCH(QString, accessGroup);
        const auto store = secretServiceStore(accessGroup); // nothing held in memory yet
        const pid_t daemon = privateKeyringDaemon();
        QVERIFY(daemon > 0);
        ::kill(daemon, SIGSTOP);
        std::optional<std::optional<QString>> key;
        const qint64 took = timed([&] { key = nuvra::test::await(store->sessionKey(std::chrono::milliseconds(1500))); });
        ::kill(daemon, SIGCONT);
        qInfo("hung keyring: the start's lookup gave up after %lld ms", took);
        // The lookup did finish, and its answer is that there is no key.
        QCOMPARE(key, std::optional<std::optional<QString>>(std::optional<QString>()));
        // The bound passed in is 1500 ms. Less than 1000 would mean the keyring was not waited
        // for, while one bound for each of two forms would add up to about 3000 and break the
        // upper limit.
        QVERIFY2(took >= 1000 && took < 2500, qPrintable(QString::number(took)));
    }

    // Last: the keyring stays locked for the rest of this process (each test binary has a keyring of its own).
    void lockedKeyring_readsAbsentAndSavesNothingWithoutWaiting()
    {
        // Saved before the lock, so there is an item that the read could find if the keyring were
        // open.
        m_store->save("kept", session);
        // Waits for dbus-send to end, and that waits for the reply, so the lock request has been
        // answered before the first read.
        QProcess::execute("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                        "array:objpath:/org/freedesktop/secrets/collection/login"});
        std::optional<QString> read = QString("x");
        const qint64 readMs = timed([&] { read = m_store->read(session); });
        // Starts as the opposite of the expected result, like the read above.
        bool saved = true;
        const qint64 saveMs = timed([&] { saved = m_store->save("new", session); });
        QVERIFY(!saved);
        QCOMPARE(nuvra::test::await(m_store->saveAsync("newer", session)), std::optional<bool>(false));
        const qint64 removeMs = timed([&] { m_store->remove(session); });
        qInfo("locked keyring: read %lld ms, save %lld ms, remove %lld ms", readMs, saveMs, removeMs);
        QCOMPARE(read, std::nullopt);
        QCOMPARE(m_store->read(session), std::nullopt);
        // An unlock prompt would wait for a person, so these limits also show that none of the
        // three calls waits for one.
        QVERIFY(readMs < 300 && saveMs < 300 && removeMs < 300);
    }
};

// The awaited calls and timers need an event loop but no display.
QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credentialstore.moc"
