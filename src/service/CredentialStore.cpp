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
    if (!appIdentifierPrefix.endsWith(u'.'))
        return {};
    return appIdentifierPrefix + QStringLiteral("zaz.erovevu.shared");
}

SecretBackend::Attributes CredentialStore::query(const QString &account, bool withGroup) const
{
    SecretBackend::Attributes attributes{{"service", service}, {"account", account.toStdString()}};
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
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(*data);
    if (utf8.hasError())
        return std::optional<QString>();
    return std::optional<QString>(std::move(text));
}

std::optional<QString> CredentialStore::readWith(const QString &account, std::optional<std::chrono::milliseconds> wait)
{
    for (const bool withGroup : {true, false})
        if (const auto found = decodeSecret(m_backend->find(query(account, withGroup), wait)))
            return *found;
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
    auto found = decodeSecret(co_await m_backend->findAsync(query(account, true)));
    if (!found)
        found = decodeSecret(co_await m_backend->findAsync(query(account, false)));
    co_return found ? *found : std::nullopt;
}

void CredentialStore::save(const QString &value, const QString &account)
{
    m_backend->remove(query(account, true));
    m_backend->remove(query(account, false));
    const QString label = QStringLiteral("Nuvra IA");
    if (m_backend->add(query(account, true), value.toUtf8(), label) == SecretBackend::AddStatus::missingEntitlement)
        m_backend->add(query(account, false), value.toUtf8(), label);
}

void CredentialStore::remove(const QString &account)
{
    m_backend->remove(query(account, true));
    m_backend->remove(query(account, false));
}

std::optional<QString> keychainRead(const QString &account)
{
    return CredentialStore::shared().read(account);
}

void keychainSave(const QString &value, const QString &account)
{
    CredentialStore::shared().save(value, account);
}

void keychainDelete(const QString &account)
{
    CredentialStore::shared().remove(account);
}

} // namespace nuvra
