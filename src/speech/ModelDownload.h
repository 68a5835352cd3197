#pragma once

#include "common/Expected.h"
#include "speech/SpeechModelLocation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace nuvra {

// The hub and how to talk to it, from the variables the hub's own client reads.
struct HubAccess
{
    QUrl endpoint{QStringLiteral("https://huggingface.co")}; // HF_ENDPOINT
    QByteArray token;     // HF_TOKEN: a bearer token, for the endpoint's host only
    bool offline = false; // HF_HUB_OFFLINE=1: what is on disk, and no request

    static HubAccess fromEnvironment();
};

// Bytes a new file may take in the folder (or the nearest folder above it that exists); -1 when unknown.
using FreeSpaceQuery = std::function<qint64(const QString &folder)>;
qint64 freeDiskSpace(const QString &folder);

// A size as the user reads it, in decimal units with a decimal comma: "1,2 GB", "350 MB", "12 KB".
QString byteSizeText(qint64 bytes);

// Finds a speech model on this computer, or fetches it from the hub in the background into the data folder,
// in the hub's cache layout: files stream to blobs/<etag>.incomplete (resumed with Range after a break,
// checked against the hub's checksum), and the snapshot and refs/<revision> appear only once every file is in
// place, so the locator never sees half a model. Lives on the GUI thread, with the program's network manager,
// which must outlive it (a reply deleted with its manager would never resume the download).
class ModelDownload : public QObject
{
    Q_OBJECT

public:
    static constexpr int attempts = 4; // per request, for failures that may pass (no connection, 5xx)
    static constexpr std::chrono::milliseconds retryStep{2000};
    static constexpr std::chrono::milliseconds transferTimeout{60000};
    static constexpr qint64 spaceMargin =
        100'000'000; // left free beyond the model, for the rest of the system
    static constexpr std::chrono::milliseconds progressInterval{250};

    ModelDownload(QNetworkAccessManager &network, SpeechModelPlaces places, HubAccess hub,
                  QObject *parent = nullptr);
    ~ModelDownload() override;

    // Tests only: the free space the check before a download sees.
    void setFreeSpaceQuery(FreeSpaceQuery query);

    // Ends with finished or failed, both emitted from the event loop, never inside start(); after cancel(),
    // with neither. Refused (false) while a download runs.
    bool start(const QString &repository, const QString &revision = QStringLiteral("main"));
    // Stops at once. Files already complete stay in blobs/, and the partial file stays for the next start()
    // to resume; neither is visible to the locator.
    void cancel();
    bool isRunning() const { return m_run != nullptr; }

signals:
    // Bytes of the model on disk and of the whole model, at most every progressInterval and once at the end.
    void progress(qint64 bytesDone, qint64 bytesTotal);
    void finished(const QString &folder);
    void failed(const QString &message);

private:
    struct Run;

    QCoro::Task<> run(std::shared_ptr<Run> state);
    // Hands progress to the event loop, so that a slot may cancel() or look at the files without re-entering
    // a transfer; dropped once the download has ended.
    void postProgress(const std::shared_ptr<Run> &state, qint64 done, qint64 total);

    QNetworkAccessManager &m_network;
    const SpeechModelPlaces m_places;
    const HubAccess m_hub;
    FreeSpaceQuery m_freeSpace = freeDiskSpace;
    std::shared_ptr<Run> m_run; // the download in progress; GUI thread
};

} // namespace nuvra
