#pragma once

#include "service/SecretBackend.h"

#include <QString>

#include <memory>
#include <optional>

namespace nuvra {

// Where the session key lives: one item per account under the service "daz.udizure.rav", stored in a shared
// access group when the build names one, and also found and removed when it was stored without the group.
// Never cached: every read asks the platform's store. Callable from any thread.
class CredentialStore
{
public:
    static constexpr const char *service = "daz.udizure.rav";
    static constexpr const char *sessionAccount = "session";

    CredentialStore(std::unique_ptr<SecretBackend> backend, QString accessGroup);

    // The store of the program: the Secret Service, with the group the build names.
    static CredentialStore &shared();
    // A group exists when the developer-team prefix ends with "."; it is that prefix + "zaz.erovevu.shared".
    static QString accessGroupFor(const QString &appIdentifierPrefix);

    // Waits for the keyring within the backend's bound for this thread (brief on the GUI thread).
    std::optional<QString> read(const QString &account);
    // Waits at most `wait`: for the start of the program, before any window is shown.
    std::optional<QString> read(const QString &account, std::chrono::milliseconds wait);
    // Leaves the calling thread free while the keyring answers: what requests use.
    QCoro::Task<std::optional<QString>> readAsync(QString account);
    void save(const QString &value, const QString &account);
    void remove(const QString &account);

    const QString &accessGroup() const { return m_accessGroup; }

private:
    std::optional<QString> readWith(const QString &account, std::optional<std::chrono::milliseconds> wait);
    static std::optional<std::optional<QString>> decodeSecret(const std::optional<QByteArray> &data);
    SecretBackend::Attributes query(const QString &account, bool withGroup) const;

    std::unique_ptr<SecretBackend> m_backend;
    QString m_accessGroup;
};

std::optional<QString> keychainRead(const QString &account);
void keychainSave(const QString &value, const QString &account);
void keychainDelete(const QString &account);

} // namespace nuvra
