#pragma once

#include "common/CancelToken.h"

#include <QCoroTask>
#include <QPromise>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra {

class APIClient;

// Sends the chunks and caption events that earlier recordings of the signed-in account kept on disk: once per
// sign-in (also a start with a stored key), so that what waited for an expired session goes once the user
// signs in again. A sign-out ends the pass under way and waits for it, so that no kept file is sent unsigned
// or with the next account's key. GUI thread only.
class KeptDelivery
{
public:
    // root: the folder of kept things (KeptFolders::defaultRoot() when empty).
    explicit KeptDelivery(APIClient &client, QString root = {});
    ~KeptDelivery();
    KeptDelivery(const KeptDelivery &) = delete;
    KeptDelivery &operator=(const KeptDelivery &) = delete;

    // Signed in: a pass over the kept folders of this account (after the one under way, if any).
    void start();
    // Signing out: ends the pass under way before its next file and returns once it has.
    QCoro::Task<> stop();
    bool isSending() const { return bool(m_passEnded); }

private:
    QCoro::Task<> pass(CancelToken token);

    APIClient &m_client;
    QString m_root;
    std::optional<CancelToken> m_token;
    std::shared_ptr<QPromise<void>> m_passEnded; // while a pass runs
};

} // namespace nuvra
