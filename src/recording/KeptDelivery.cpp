#include "recording/KeptDelivery.h"

#include "chunks/PendingChunks.h"
#include "common/Detach.h"
#include "recording/PendingCaptions.h"
#include "service/APIClient.h"
#include "service/KeptFolders.h"

#include <QCoroFuture>

namespace nuvra {

KeptDelivery::KeptDelivery(APIClient &client, QString root)
    : m_client(client), m_root(root.isEmpty() ? KeptFolders::defaultRoot() : std::move(root))
{}

KeptDelivery::~KeptDelivery()
{
    if (m_token)
        m_token->cancel();
}

void KeptDelivery::start()
{
    if (m_token)
        m_token->cancel();
    m_token = CancelToken();
    detach(pass(*m_token));
}

QCoro::Task<> KeptDelivery::stop()
{
    if (m_token)
        std::exchange(m_token, std::nullopt)->cancel();
    // Checked again after each wait, since another waiting pass may have put its own promise here
    // meanwhile.
    while (m_passEnded) {
        QFuture<void> ended = m_passEnded->future();
        co_await ended;
    }
}

QCoro::Task<> KeptDelivery::pass(CancelToken token)
{
    // One pass at a time: the next waits for the one before.
    while (m_passEnded) {
        QFuture<void> ended = m_passEnded->future();
        co_await ended;
    }
    // A pass cancelled while it waited ends before it asks for the account.
    if (token.isCancelled())
        co_return;
    auto passEnded = std::make_shared<QPromise<void>>();
    passEnded->start();
    m_passEnded = passEnded;
    // Whose folders these may be: the account the service says is signed in.
    const auto profile =
        co_await m_client.call<std::optional<UserProfile>>(QByteArrayLiteral("GET"), QStringLiteral("/api/me"));
    if (profile && *profile && (*profile)->email && !token.isCancelled()) {
        const QString account = (*profile)->email->toLower();
        co_await PendingChunks::sendKept(m_client, account, m_root, token);
        co_await PendingCaptions::sendKept(m_client, m_root, account, token);
    }
    // Cleared before finish(), so that a waiter resumed by it does not find the ended pass still
    // registered.
    if (m_passEnded == passEnded)
        m_passEnded.reset();
    passEnded->finish();
}

} // namespace nuvra
