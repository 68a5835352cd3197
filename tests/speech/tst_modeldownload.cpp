#include "ModelHub.h"

#include "common/Clock.h"
#include "speech/ModelDownload.h"
#include "speech/SpeechModelLocation.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <httplib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

using namespace nuvra;

namespace {

const QString repository = QStringLiteral("openai/whisper-fake");
const QString weights = QStringLiteral("model.safetensors");
constexpr int weightCount = 600'000; // 2.4 MB: large enough to be cut halfway, small enough to be quick

// A safetensors file of one tensor of deterministic, unrepeating bytes.
QByteArray fakeSafeTensors(int floats)
{
    QByteArray header = QStringLiteral(R"({"__metadata__":{"format":"pt"},"model.encoder.weight":)"
                                       R"({"dtype":"F32","shape":[%1],"data_offsets":[0,%2]}})")
                            .arg(floats)
                            .arg(qint64(floats) * 4)
                            .toLatin1();
    while (header.size() % 8 != 0)
        header += ' ';
    QByteArray out;
    for (int i = 0; i < 8; ++i)
        out += char((quint64(header.size()) >> (8 * i)) & 0xff);
    out += header;
    out.reserve(out.size() + floats * 4);
    quint32 state = 2463534242u;
    for (qint64 i = 0; i < qint64(floats) * 4; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out += char(state & 0xff);
    }
    return out;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The repository as the hub holds it: the required files and one optional file; the other optional files are
// missing, as in older revisions.
void writeModelFolder(const QString &folder)
{
    writeFile(folder + QStringLiteral("/config.json"), R"({"d_model": 384, "encoder_layers": 4})");
    writeFile(folder + QStringLiteral("/generation_config.json"), R"({"decoder_start_token_id": 50258})");
    writeFile(folder + QStringLiteral("/tokenizer.json"),
              QByteArray(R"({"model": {"vocab": {"Ġdia": 6801}}})") + QByteArray(20'000, ' '));
    writeFile(folder + QStringLiteral("/vocab.json"), R"({"Ġdia": 6801})");
    writeFile(folder + u'/' + weights, fakeSafeTensors(weightCount));
}

// A copy of a model folder laid out as the hub's client leaves it: blobs, a snapshot of relative links and
// (unless told otherwise) refs/main.
QString putInHubCache(const QString &cache, const QString &source, bool withRef = true)
{
    const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    const QDir folder(hubRepositoryFolder(cache, repository));
    const QString snapshot = folder.filePath(QStringLiteral("snapshots/") + commit);
    QDir().mkpath(snapshot);
    QDir().mkpath(folder.filePath(QStringLiteral("blobs")));
    for (const QString &name : QDir(source).entryList(QDir::Files)) {
        const QString blob = QStringLiteral("blob-") + name;
        QFile::copy(QDir(source).filePath(name), folder.filePath(QStringLiteral("blobs/") + blob));
        QFile::link(QStringLiteral("../../blobs/") + blob, QDir(snapshot).filePath(name));
    }
    if (withRef)
        writeFile(folder.filePath(QStringLiteral("refs/main")), commit.toLatin1());
    return snapshot;
}

struct Outcome
{
    QString folder;
    QString error;
};

// Runs the event loop until the download ends (or a generous bound passes, which fails the test).
Outcome waitForEnd(ModelDownload &download)
{
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(&download, &ModelDownload::finished, &loop, [&](const QString &folder) {
        outcome.folder = folder;
        loop.quit();
    });
    QObject::connect(&download, &ModelDownload::failed, &loop, [&](const QString &message) {
        outcome.error = message;
        loop.quit();
    });
    QTimer::singleShot(30'000, &loop, [&] {
        outcome.error = QStringLiteral("timed out");
        loop.quit();
    });
    loop.exec();
    return outcome;
}

} // namespace

class ModelDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resume_droppedConnectionEndsByteIdentical_data();
    void resume_droppedConnectionEndsByteIdentical();
    void checksum_mismatchIsRefusedAndNothingInstalled_data();
    void checksum_mismatchIsRefusedAndNothingInstalled();
    void space_shortDiskIsRefusedBeforeAnyByteIsWritten();
    void cancel_leavesNoModelAndTheNextStartResumes();
    void start_modelOnDiskOrOfflineMakesNoRequest_data();
    void start_modelOnDiskOrOfflineMakesNoRequest();
    void locator_takesTheFirstPlaceWithACompleteModel_data();
    void locator_takesTheFirstPlaceWithACompleteModel();
    void places_followTheHubClientsVariables_data();
    void places_followTheHubClientsVariables();
    void sizeText_roundsUpWithADecimalComma_data();
    void sizeText_roundsUpWithADecimalComma();

private:
    QString source(const QString &file) const { return m_source + u'/' + file; }
    QString dataRepository() const { return hubRepositoryFolder(m_places.dataFolder, repository); }
    QString partOf(const QString &file) const
    {
        return dataRepository() + QStringLiteral("/blobs/") +
               QString::fromStdString(m_hub->etagOf(repository.toStdString(), file.toStdString())) +
               QStringLiteral(".incomplete");
    }
    std::vector<dev::ModelHub::Request> transfersOfWeights() const;
    void verifyInstalled(const QString &folder);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_source; // the repository's files as the hub serves them
    std::unique_ptr<dev::ModelHub> m_hub;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_serving;
    SpeechModelPlaces m_places;
    HubAccess m_access;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

void ModelDownloadTest::initTestCase()
{
    // Retry pauses of 100 ms; the 60 s transfer timeout stays far above any wait here.
    Clock::setSpeedUp(20);
}

void ModelDownloadTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString hubRoot = m_dir->filePath(QStringLiteral("hub"));
    m_source = hubRoot + u'/' + repository;
    writeModelFolder(m_source);

    m_hub = std::make_unique<dev::ModelHub>(hubRoot.toStdString());
    m_server = std::make_unique<httplib::Server>();
    m_hub->mount(*m_server);
    const int port = m_server->bind_to_any_port("127.0.0.1");
    QVERIFY(port > 0);
    m_serving = std::thread([server = m_server.get()] { server->listen_after_bind(); });
    // stop() before the server runs would be lost, and cleanup would wait for it for ever.
    QTRY_VERIFY(m_server->is_running());

    m_places = {};
    m_places.userHubCache = m_dir->filePath(QStringLiteral("user-cache"));
    m_places.dataFolder = m_dir->filePath(QStringLiteral("data"));
    m_access = {};
    m_access.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    m_access.token = "hf_test";
    m_network = std::make_unique<QNetworkAccessManager>();
}

void ModelDownloadTest::cleanup()
{
    m_network.reset();
    m_hub->stop();
    m_server->stop();
    m_serving.join();
    m_server.reset();
    m_hub.reset();
    m_dir.reset();
}

// The transfers the downloader asked for. A request the same as the one before is not counted: Qt's network
// library sends a GET again by itself when the server closed the connection under it, as HTTP allows, and the
// downloader never sees it (on a loaded machine, 5 runs in 40 of the resume test had the first transfer
// twice).
std::vector<dev::ModelHub::Request> ModelDownloadTest::transfersOfWeights() const
{
    std::vector<dev::ModelHub::Request> transfers;
    for (const auto &request : m_hub->requests()) {
        if (request.method != "GET" || request.path.rfind("/cdn-lfs/", 0) != 0)
            continue;
        if (!transfers.empty() && transfers.back().path == request.path &&
            transfers.back().range == request.range)
            continue;
        transfers.push_back(request);
    }
    return transfers;
}

// The model in the data folder, laid out as the hub's client lays out its cache, and found by the locator.
void ModelDownloadTest::verifyInstalled(const QString &folder)
{
    const QString commit = QString::fromStdString(m_hub->commitOf(repository.toStdString()));
    QCOMPARE(folder, dataRepository() + QStringLiteral("/snapshots/") + commit);
    for (const QString &name : QDir(m_source).entryList(QDir::Files)) {
        QVERIFY2(readFile(folder + u'/' + name) == readFile(source(name)), qPrintable(name));
        QCOMPARE(
            QFileInfo(folder + u'/' + name).symLinkTarget(),
            QFileInfo(dataRepository() + QStringLiteral("/blobs/") +
                      QString::fromStdString(m_hub->etagOf(repository.toStdString(), name.toStdString())))
                .absoluteFilePath());
    }
    QCOMPARE(readFile(dataRepository() + QStringLiteral("/refs/main")), commit.toLatin1());
    QVERIFY(QFileInfo::exists(dataRepository() + QStringLiteral("/.no_exist/%1/merges.txt").arg(commit)));
    QVERIFY(QDir(dataRepository() + QStringLiteral("/blobs"))
                .entryList({QStringLiteral("*.incomplete")})
                .isEmpty());
    const auto found = findSpeechModel(m_places, repository);
    QVERIFY(found);
    QCOMPARE(*found, (SpeechModelFolder{folder, SpeechModelSource::DataFolder}));
}

void ModelDownloadTest::resume_droppedConnectionEndsByteIdentical_data()
{
    QTest::addColumn<bool>("ignoresRange");
    QTest::newRow("the hub resumes (206)") << false;
    QTest::newRow("a server that sends everything again (200)") << true;
}

void ModelDownloadTest::resume_droppedConnectionEndsByteIdentical()
{
    QFETCH(bool, ignoresRange);
    m_hub->setIgnoresRange(ignoresRange);
    const qint64 half = QFileInfo(source(weights)).size() / 2;
    m_hub->breakOnce(weights.toStdString(), std::size_t(half), false);
    ModelDownload download(*m_network, m_places, m_access);
    QSignalSpy progress(&download, &ModelDownload::progress);
    QVERIFY(download.start(repository));
    QVERIFY(!download.start(repository));

    const Outcome outcome = waitForEnd(download);
    QCOMPARE(outcome.error, QString());
    verifyInstalled(outcome.folder);

    const auto transfers = transfersOfWeights();
    QCOMPARE(transfers.size(), std::size_t(2));
    QCOMPARE(transfers[0].range, std::string());
    QVERIFY2(transfers[1].range.rfind("bytes=", 0) == 0, transfers[1].range.c_str());
    const qint64 resumedAt = std::stoll(transfers[1].range.substr(6));
    QVERIFY(resumedAt > 0 && resumedAt <= half);

    const auto requests = m_hub->requests();
    QCOMPARE(requests.front().method, std::string("HEAD"));
    QCOMPARE(requests.front().path, "/" + repository.toStdString() + "/resolve/main/config.json");
    const std::string pinned =
        "/" + repository.toStdString() + "/resolve/" + m_hub->commitOf(repository.toStdString()) + "/";
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i].path.rfind("/cdn-lfs/", 0) != 0)
            QVERIFY2(requests[i].path.rfind(pinned, 0) == 0, requests[i].path.c_str());
        QCOMPARE(requests[i].authorization, std::string("Bearer hf_test"));
    }
    QVERIFY(!progress.isEmpty());
    const qint64 total = progress.constLast().at(1).toLongLong();
    QCOMPARE(progress.constLast().at(0).toLongLong(), total);
}

void ModelDownloadTest::checksum_mismatchIsRefusedAndNothingInstalled_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("weights, checked by sha256") << weights;
    QTest::newRow("tokenizer, checked by git blob id") << QStringLiteral("tokenizer.json");
}

void ModelDownloadTest::checksum_mismatchIsRefusedAndNothingInstalled()
{
    QFETCH(QString, file);
    m_hub->setCorrupted(file.toStdString(), true);
    ModelDownload download(*m_network, m_places, m_access);
    QVERIFY(download.start(repository));

    const Outcome outcome = waitForEnd(download);
    QCOMPARE(outcome.error,
             QStringLiteral("O arquivo baixado não confere com o do Hugging Face: %1.").arg(file));
    QVERIFY(outcome.folder.isEmpty());
    QVERIFY(!findSpeechModel(m_places, repository));
    QVERIFY(!QFileInfo::exists(dataRepository() + QStringLiteral("/refs/main")));
    QVERIFY(!QFileInfo::exists(dataRepository() + QStringLiteral("/snapshots")));
    QVERIFY(!QFileInfo::exists(partOf(file)));
    QVERIFY(!QFileInfo::exists(partOf(file).chopped(int(std::strlen(".incomplete")))));
}

void ModelDownloadTest::space_shortDiskIsRefusedBeforeAnyByteIsWritten()
{
    qint64 total = 0;
    for (const QFileInfo &file : QDir(m_source).entryInfoList(QDir::Files))
        total += file.size();
    constexpr qint64 free = 50'000'000;
    QString askedAbout;
    ModelDownload download(*m_network, m_places, m_access);
    download.setFreeSpaceQuery([&](const QString &folder) {
        askedAbout = folder;
        return free;
    });
    QVERIFY(download.start(repository));

    const Outcome outcome = waitForEnd(download);
    QCOMPARE(outcome.error,
             QStringLiteral("Espaço em disco insuficiente para baixar o modelo de fala (faltam %1).")
                 .arg(byteSizeText(total + ModelDownload::spaceMargin - free)));
    QCOMPARE(askedAbout, dataRepository());
    QVERIFY(!QFileInfo::exists(m_places.dataFolder));
    for (const auto &request : m_hub->requests())
        QCOMPARE(request.method, std::string("HEAD"));
}

void ModelDownloadTest::cancel_leavesNoModelAndTheNextStartResumes()
{
    const qint64 half = QFileInfo(source(weights)).size() / 2;
    m_hub->breakOnce(weights.toStdString(), std::size_t(half), true);
    auto first = std::make_unique<ModelDownload>(*m_network, m_places, m_access);
    QSignalSpy firstFinished(first.get(), &ModelDownload::finished);
    QSignalSpy firstFailed(first.get(), &ModelDownload::failed);
    QVERIFY(first->start(repository));
    QTRY_VERIFY(m_hub->isHolding());
    QTRY_COMPARE(QFileInfo(partOf(weights)).size(), half);

    first->cancel();
    QVERIFY(!first->isRunning());
    QVERIFY(!findSpeechModel(m_places, repository));
    QVERIFY(!QFileInfo::exists(dataRepository() + QStringLiteral("/refs/main")));
    QCOMPARE(QFileInfo(partOf(weights)).size(), half);
    m_hub->release();

    ModelDownload again(*m_network, m_places, m_access);
    QVERIFY(again.start(repository));
    const Outcome outcome = waitForEnd(again);
    QCOMPARE(outcome.error, QString());
    verifyInstalled(outcome.folder);
    QCOMPARE(transfersOfWeights().back().range, "bytes=" + std::to_string(half) + "-");
    QCOMPARE(firstFinished.count(), 0);
    QCOMPARE(firstFailed.count(), 0);
}

void ModelDownloadTest::start_modelOnDiskOrOfflineMakesNoRequest_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("offline");
    QTest::addColumn<QString>("error");
    const QString offline =
        QStringLiteral("O modelo não está neste computador e o modo offline está ligado.");
    QTest::newRow("in the user's hub cache") << QStringLiteral("user") << false << QString();
    QTest::newRow("in our data folder, offline") << QStringLiteral("data") << true << QString();
    QTest::newRow("nowhere, offline") << QString() << true << offline;
}

void ModelDownloadTest::start_modelOnDiskOrOfflineMakesNoRequest()
{
    QFETCH(QString, where);
    QFETCH(bool, offline);
    QFETCH(QString, error);
    QString expected;
    if (!where.isEmpty())
        expected = putInHubCache(where == u"user" ? m_places.userHubCache : m_places.dataFolder, m_source);
    m_access.offline = offline;
    ModelDownload download(*m_network, m_places, m_access);
    QVERIFY(download.start(repository));

    const Outcome outcome = waitForEnd(download);
    QCOMPARE(outcome.error, error);
    QCOMPARE(outcome.folder, expected);
    QVERIFY(m_hub->requests().empty());
}

void ModelDownloadTest::locator_takesTheFirstPlaceWithACompleteModel_data()
{
    // What each place holds: "" nothing, "complete", "truncated" (the weights cut short), "no tokenizer", and
    // for the caches "no ref" (a snapshot that refs/main does not name).
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("found");
    const QString none, complete = QStringLiteral("complete");
    QTest::newRow("nothing anywhere") << none << none << none << none;
    QTest::newRow("only our data folder") << none << none << complete << QStringLiteral("data");
    QTest::newRow("the user's cache before ours") << none << complete << complete << QStringLiteral("user");
    QTest::newRow("the chosen folder first") << complete << complete << complete << QStringLiteral("chosen");
    QTest::newRow("truncated weights are passed over")
        << QStringLiteral("truncated") << QStringLiteral("truncated") << complete << QStringLiteral("data");
    QTest::newRow("a snapshot without tokenizer.json is passed over")
        << QStringLiteral("no tokenizer") << QStringLiteral("no tokenizer") << none << none;
    QTest::newRow("a snapshot refs/main does not name is passed over")
        << none << QStringLiteral("no ref") << complete << QStringLiteral("data");
}

void ModelDownloadTest::locator_takesTheFirstPlaceWithACompleteModel()
{
    QFETCH(QString, chosen);
    QFETCH(QString, user);
    QFETCH(QString, data);
    QFETCH(QString, found);
    // A model folder in the given state, where the place wants it.
    const auto make = [&](const QString &state, const QString &name, bool cache) -> QString {
        if (state.isEmpty())
            return {};
        const QString folder = m_dir->filePath(name + QStringLiteral("-model"));
        writeModelFolder(folder);
        if (state == u"truncated")
            QFile(folder + u'/' + weights).resize(QFileInfo(folder + u'/' + weights).size() - 4);
        if (state == u"no tokenizer")
            QFile::remove(folder + QStringLiteral("/tokenizer.json"));
        if (!cache)
            return folder;
        const QString place = name == u"user" ? m_places.userHubCache : m_places.dataFolder;
        return putInHubCache(place, folder, state != u"no ref");
    };
    SpeechModelPlaces places = m_places;
    places.chosenFolder = m_dir->filePath(QStringLiteral("chosen-model"));
    const QHash<QString, QString> folders{
        {QStringLiteral("chosen"), make(chosen, QStringLiteral("chosen"), false)},
        {QStringLiteral("user"), make(user, QStringLiteral("user"), true)},
        {QStringLiteral("data"), make(data, QStringLiteral("data"), true)}};

    const auto result = findSpeechModel(places, repository);
    QCOMPARE(result.has_value(), !found.isEmpty());
    if (!result)
        return;
    const SpeechModelSource source = found == u"chosen" ? SpeechModelSource::ChosenFolder
                                     : found == u"user" ? SpeechModelSource::UserHubCache
                                                        : SpeechModelSource::DataFolder;
    QCOMPARE(*result, (SpeechModelFolder{folders.value(found), source}));
}

void ModelDownloadTest::places_followTheHubClientsVariables_data()
{
    QTest::addColumn<QStringList>("variables"); // NAME=value
    QTest::addColumn<QString>("userHubCache");
    QTest::addColumn<QString>("dataFolder");
    QTest::addColumn<QString>("chosenFolder");
    QTest::newRow("defaults") << QStringList() << QStringLiteral("/home/ana/.cache/huggingface/hub")
                              << QStringLiteral("/home/ana/.local/share/nuvra/models") << QString();
    QTest::newRow("HF_HUB_CACHE before HF_HOME")
        << QStringList{QStringLiteral("HF_HUB_CACHE=/c/hub"), QStringLiteral("HF_HOME=/h")}
        << QStringLiteral("/c/hub") << QStringLiteral("/home/ana/.local/share/nuvra/models") << QString();
    QTest::newRow("HF_HOME, with ~, and the chosen folder")
        << QStringList{QStringLiteral("HF_HOME=~/hf"), QStringLiteral("NUVRA_SPEECH_MODEL=/m/base")}
        << QStringLiteral("/home/ana/hf/hub") << QStringLiteral("/home/ana/.local/share/nuvra/models")
        << QStringLiteral("/m/base");
    QTest::newRow("the XDG folders") << QStringList{QStringLiteral("XDG_CACHE_HOME=/x/cache"),
                                                    QStringLiteral("XDG_DATA_HOME=/x/data")}
                                     << QStringLiteral("/x/cache/huggingface/hub")
                                     << QStringLiteral("/x/data/nuvra/models") << QString();
}

void ModelDownloadTest::places_followTheHubClientsVariables()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, userHubCache);
    QFETCH(QString, dataFolder);
    QFETCH(QString, chosenFolder);
    const char *names[] = {"HOME",           "HF_HUB_CACHE",  "HF_HOME",
                           "XDG_CACHE_HOME", "XDG_DATA_HOME", "NUVRA_SPEECH_MODEL"};
    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved;
    for (const char *name : names) {
        saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qunsetenv(name);
    }
    const auto restore = qScopeGuard([&] {
        for (const auto &[name, value] : saved) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    });
    qputenv("HOME", "/home/ana");
    for (const QString &variable : variables)
        qputenv(variable.section(u'=', 0, 0).toLatin1().constData(), variable.section(u'=', 1).toUtf8());

    const SpeechModelPlaces places = SpeechModelPlaces::fromEnvironment();
    QCOMPARE(places.userHubCache, userHubCache);
    QCOMPARE(places.dataFolder, dataFolder);
    QCOMPARE(places.chosenFolder, chosenFolder);
}

void ModelDownloadTest::sizeText_roundsUpWithADecimalComma_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << qint64(999) << QStringLiteral("999 bytes");
    QTest::newRow("kilobytes") << qint64(12'001) << QStringLiteral("13 KB");
    QTest::newRow("megabytes") << qint64(350'000'000) << QStringLiteral("350 MB");
    QTest::newRow("gigabytes") << qint64(1'200'000'000) << QStringLiteral("1,2 GB");
    QTest::newRow("gigabytes, rounded up") << qint64(1'234'000'000) << QStringLiteral("1,3 GB");
}

void ModelDownloadTest::sizeText_roundsUpWithADecimalComma()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(byteSizeText(bytes), text);
}

QTEST_GUILESS_MAIN(ModelDownloadTest)
#include "tst_modeldownload.moc"
