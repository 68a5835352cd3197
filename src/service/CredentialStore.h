#pragma once

#include "service/SecretBackend.h"

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace nuvra {

// Where the session key lives: one item per account under the service "daz.udizure.rav", stored in a shared
// access group when the build names one, and also found and removed when it was stored without the group.
// read reaches the platform's store every time. The session key is also held in memory while the program runs:
// requests are signed from it (sessionKey), so that a slow or stalled keyring never leaves one unsigned.
// Callable from any thread.
class CredentialStore
{
public:
    static constexpr const char *service = "daz.udizure.rav";
    static constexpr const char *sessionAccount = "session";
    // How long a sign-in waits for the keyring to say whether it kept the key.
    static constexpr std::chrono::milliseconds keepWait{5000};

    CredentialStore(std::unique_ptr<SecretBackend> backend, QString accessGroup);

    // The store of the program: the Secret Service, with the group the build names.
    static CredentialStore &shared();
    // A group exists when the developer-team prefix ends with "."; it is that prefix + "zaz.erovevu.shared".
    static QString accessGroupFor(const QString &appIdentifierPrefix);

    // Waits for the keyring within the backend's bound for this thread (brief on the GUI thread).
    std::optional<QString> read(const QString &account);
    // Waits at most `wait`.
    std::optional<QString> read(const QString &account, std::chrono::milliseconds wait);
    // Leaves the calling thread free while the keyring answers.
    QCoro::Task<std::optional<QString>> readAsync(QString account);
    // The session account's key is held at once, whatever the keyring does. Whether the keyring kept the value
    // within the backend's bound for this thread.
    bool save(const QString &value, const QString &account);
    // The same without holding up the calling thread: whether the keyring kept the value within keepWait.
    QCoro::Task<bool> saveAsync(QString value, QString account);
    // The session account's key is forgotten at once: it reads as absent until the next save.
    void remove(const QString &account);

    const QString &accessGroup() const { return m_accessGroup; }

    // The key requests are signed with: the session key held in memory, or else the keyring's (then held).
    // `wait` bounds the keyring read (the backend's own bound for awaited reads when not given).
    QCoro::Task<std::optional<QString>> sessionKey(std::optional<std::chrono::milliseconds> wait = {});

private:
    std::optional<QString> readWith(const QString &account, std::optional<std::chrono::milliseconds> wait);
    static std::optional<std::optional<QString>> decodeSecret(const std::optional<QByteArray> &data);
    SecretBackend::Attributes query(const QString &account, bool withGroup) const;
    void hold(const QString &account, std::optional<QString> key);
    std::optional<std::optional<QString>> heldKey() const;
    // Holds a key the keyring gave, unless one was held or forgotten meanwhile: the key to use.
    std::optional<QString> holdFound(std::optional<QString> found);

    std::unique_ptr<SecretBackend> m_backend;
    QString m_accessGroup;

    mutable std::mutex m_heldMutex;
    // Absent: nothing known yet, the keyring is asked. Present: the session key of this run, or none after a
    // sign-out. Guarded by m_heldMutex.
    std::optional<std::optional<QString>> m_held;
};

std::optional<QString> keychainRead(const QString &account);
bool keychainSave(const QString &value, const QString &account);
void keychainDelete(const QString &account);

} // namespace nuvra
