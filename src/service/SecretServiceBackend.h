#pragma once

#include "service/SecretBackend.h"

#include <chrono>
#include <functional>
#include <memory>

using GCancellable = struct _GCancellable;

namespace nuvra {

// The freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret.
//
// libsecret's calls block for 25-50 s when the keyring hangs, and can open password prompts that wait forever.
// So every call runs on a worker thread of its own, is cancelled after callLimit, and the caller waits at most
// guiThreadWait (on the GUI thread) or otherThreadWait: a read not answered by then is absent; a save or a removal
// goes on in the background only until its call limit, when it is cancelled: a keyring that answers later than
// that keeps nothing (and the caller has been told so). While the worker is stuck, reads answer absent at once. Awaited calls leave the
// calling thread free and wait for the answer as long as their caller allows (a call may run that long). Nothing here ever asks the
// keyring to unlock or to create a collection, so no prompt can appear.
class SecretServiceBackend : public SecretBackend
{
public:
    struct Limits
    {
        std::chrono::milliseconds guiThreadWait{100};
        std::chrono::milliseconds otherThreadWait{2000};
        std::chrono::milliseconds callLimit{3000};
        // An awaited read gives up after this long, and skips at once a worker busy this long (a hung keyring).
        std::chrono::milliseconds awaitedWait{1000};
    };

    SecretServiceBackend();
    explicit SecretServiceBackend(Limits limits);
    ~SecretServiceBackend() override;

    std::optional<QByteArray> find(const Attributes &attributes,
                                   std::optional<std::chrono::milliseconds> wait = std::nullopt) override;
    QCoro::Task<std::optional<QByteArray>> findAsync(Attributes attributes,
                                                     std::optional<std::chrono::milliseconds> wait = {}) override;
    AddStatus add(const Attributes &attributes, const QByteArray &secret, const QString &label) override;
    QCoro::Task<AddStatus> addAsync(Attributes attributes, QByteArray secret, QString label,
                                    std::chrono::milliseconds wait) override;
    void remove(const Attributes &attributes) override;

    class Worker;

private:
    // Runs job on the worker, awaited for at most `wait`: whether it ran to its end in time.
    QCoro::Task<bool> awaitJob(std::function<void(GCancellable *)> job, std::chrono::milliseconds wait,
                               bool mayBeSkipped);

    std::unique_ptr<Worker> m_worker; // null when there is no session bus to reach a keyring on
};

} // namespace nuvra
