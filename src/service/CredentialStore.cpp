/*
 * Reads, saves and removes text credentials through a SecretBackend and keeps the session
 * account's key in memory. Lookups ask first with the access group and then, if nothing was found,
 * without it. Saving or removing the session key changes m_held before the backend is called, so a
 * sessionKey lookup still under way cannot bring an older key back: holdFound prefers what is
 * already held. m_heldMutex covers only m_held and is released before a keyring call or a
 * co_await.
 */
#include "service/CredentialStore.h"

#include "common/BuildConfig.h"
#include "service/SecretServiceBackend.h"

#include <QStringDecoder>

namespace nuvra {

CredentialStore::CredentialStore(std::unique_ptr<SecretBackend> backend, QString accessGroup)
    : m_backend(std::move(backend)), m_accessGroup(std::move(accessGroup))
{
}

CredentialStore &CredentialStore::shared()
{
    // Never destroyed: its worker thread may be waiting on the keyring when the program ends.
    static auto *store = new CredentialStore(std::make_unique<SecretServiceBackend>(),
                                             accessGroupFor(QString::fromUtf8(build::appIdentifierPrefix)));
    return *store;
}

QString CredentialStore::accessGroupFor(const QString &appIdentifierPrefix)
{
    // An empty result means no group: "ABC" gives an empty string, "ABC." gives
    // "ABC.zaz.erovevu.shared".
    if (!appIdentifierPrefix.endsWith(u'.'))
        return {};
    return appIdentifierPrefix + QStringLiteral("zaz.erovevu.shared");
}

SecretBackend::Attributes CredentialStore::query(const QString &account, bool withGroup) const
{
    SecretBackend::Attributes attributes{{"service", service}, {"account", account.toStdString()}};
    // The backend matches items with at least these attributes, so the form without the group also
    // finds items stored with one. With an empty group both forms are identical.
    if (withGroup && !m_accessGroup.isEmpty())
        attributes.emplace_back("access-group", m_accessGroup.toStdString());
    return attributes;
}

// Absent when nothing was found (try the next form); a found secret that is not UTF-8 reads as absent and ends
// the search.
std::optional<std::optional<QString>> CredentialStore::decodeSecret(const std::optional<QByteArray> &data)
{
    if (!data)
        return std::nullopt;
    // Stateless makes a multi-byte sequence cut off at the end an error instead of a wait for more
    // input. The decoding itself runs in the conversion to QString, so hasError must be asked
    // after it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(*data);
    if (utf8.hasError())
        return std::optional<QString>();
    return std::optional<QString>(std::move(text));
}

std::optional<QString> CredentialStore::readWith(const QString &account, std::optional<std::chrono::milliseconds> wait)
{
    // One deadline for both forms; without a group they are the same query, asked once.
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (const bool withGroup : {true, false}) {
        if (!withGroup && m_accessGroup.isEmpty())
            break;
        std::optional<std::chrono::milliseconds> left = wait;
        if (wait) {
            // Computed anew for each form: of 200 ms, a first lookup that took 150 leaves the
            // second at most 50. A wait of zero or less never reaches the backend.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0)
                break;
        }
        if (const auto found = decodeSecret(m_backend->find(query(account, withGroup), left)))
            return *found;
    }
    return std::nullopt;
}

std::optional<QString> CredentialStore::read(const QString &account)
{
    return readWith(account, std::nullopt);
}

std::optional<QString> CredentialStore::read(const QString &account, std::chrono::milliseconds wait)
{
    return readWith(account, wait);
}

QCoro::Task<std::optional<QString>> CredentialStore::readAsync(QString account)
{
    // No shared deadline here: each of the two lookups gets the backend's own bound.
    auto found = decodeSecret(co_await m_backend->findAsync(query(account, true)));
    if (!found && !m_accessGroup.isEmpty())
        found = decodeSecret(co_await m_backend->findAsync(query(account, false)));
    co_return found ? *found : std::nullopt;
}

std::optional<std::optional<QString>> CredentialStore::heldKey() const
{
    std::lock_guard lock(m_heldMutex);
    return m_held;
}

std::optional<QString> CredentialStore::holdFound(std::optional<QString> found)
{
    std::lock_guard lock(m_heldMutex);
    // A sign-in or a sign-out while the keyring answered has decided the key already.
    if (m_held)
        return *m_held;
    // An absent answer is not held, since it may only mean a timeout or a locked item: the next
    // sessionKey asks the keyring again.
    if (found)
        m_held = found;
    return found;
}

void CredentialStore::hold(const QString &account, std::optional<QString> key)
{
    if (account != QLatin1String(sessionAccount))
        return;
    std::lock_guard lock(m_heldMutex);
    // Assigning an empty key still makes the outer optional present, which is how "signed out"
    // differs from "nothing known yet".
    m_held = std::move(key);
}

bool CredentialStore::save(const QString &value, const QString &account)
{
    hold(account, value);
    // Both forms are removed first, or an older item could still answer a lookup after the new one
    // is stored.
    m_backend->remove(query(account, true));
    m_backend->remove(query(account, false));
    const QString label = QStringLiteral("Nuvra IA");
    auto status = m_backend->add(query(account, true), value.toUtf8(), label);
    // Only a refused group leads to a second try without it; failed is final.
    if (status == SecretBackend::AddStatus::missingEntitlement)
        status = m_backend->add(query(account, false), value.toUtf8(), label);
    return status == SecretBackend::AddStatus::added;
}

QCoro::Task<bool> CredentialStore::saveAsync(QString value, QString account)
{
    // A QCoro::Task starts running when it is called, so the key is held before the first
    // suspension, even if the caller awaits the result later.
    hold(account, value);
    m_backend->remove(query(account, true));
    m_backend->remove(query(account, false));
    const QString label = QStringLiteral("Nuvra IA");
    auto status = co_await m_backend->addAsync(query(account, true), value.toUtf8(), label, keepWait);
    if (status == SecretBackend::AddStatus::missingEntitlement)
        status = co_await m_backend->addAsync(query(account, false), value.toUtf8(), label, keepWait);
    co_return status == SecretBackend::AddStatus::added;
}

void CredentialStore::remove(const QString &account)
{
    // Held as none, not as unknown, so sessionKey does not go back to the keyring even if the
    // removals below fail.
    hold(account, std::optional<QString>());
    m_backend->remove(query(account, true));
    m_backend->remove(query(account, false));
}

QCoro::Task<std::optional<QString>> CredentialStore::sessionKey(std::optional<std::chrono::milliseconds> wait)
{
    // Copied out under the lock: g++ 12 moves from a member named in co_return, which would empty the held key.
    if (std::optional<std::optional<QString>> held = heldKey())
        co_return *held;
    const QString account = QString::fromUtf8(sessionAccount);
    // One deadline for both forms, so that the start waits `wait` at most; without a group they are the same
    // query, asked once.
    const auto started = std::chrono::steady_clock::now();
    auto found = decodeSecret(co_await m_backend->findAsync(query(account, true), wait));
    if (!found && !m_accessGroup.isEmpty()) {
        std::optional<std::chrono::milliseconds> left = wait;
        // With a wait of 3000 ms and a first lookup of 1200, the second gets 1800. Without a wait,
        // both are bounded by the backend alone.
        if (wait)
            left = *wait - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started);
        if (!left || left->count() > 0)
            found = decodeSecret(co_await m_backend->findAsync(query(account, false), left));
    }
    // After a sign-out during the lookup this is none even if the keyring returned a key; after a
    // save it is the saved key.
    const std::optional<QString> key = holdFound(found ? *found : std::nullopt);
    co_return key;
}

std::optional<QString> keychainRead(const QString &account)
{
    // Asks the keyring and not m_held, so a session key that is held but was not stored is not
    // seen here.
    return CredentialStore::shared().read(account);
}

bool keychainSave(const QString &value, const QString &account)
{
    return CredentialStore::shared().save(value, account);
}

void keychainDelete(const QString &account)
{
    CredentialStore::shared().remove(account);
}

} // namespace nuvra
