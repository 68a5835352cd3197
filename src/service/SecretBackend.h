#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra {

// The platform's store of secrets (on Linux the Secret Service). Items are found by a set of text attributes;
// a lookup matches every item that has at least the given attributes. Failures are not reported: a secret that
// cannot be read is absent, and a failed removal removes nothing.
class SecretBackend
{
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    enum class AddStatus { added, missingEntitlement, failed };

    virtual ~SecretBackend() = default;

    // Waits for the answer on the calling thread, at most `wait` (or the implementation's own bound).
    virtual std::optional<QByteArray> find(const Attributes &attributes,
                                           std::optional<std::chrono::milliseconds> wait = std::nullopt) = 0;
    // The same without holding up the calling thread: the awaiting coroutine resumes on it with the answer, or
    // with nothing after `wait` (the implementation's own bound when not given).
    virtual QCoro::Task<std::optional<QByteArray>> findAsync(Attributes attributes,
                                                             std::optional<std::chrono::milliseconds> wait = {})
    {
        co_return find(attributes, wait);
    }
    virtual AddStatus add(const Attributes &attributes, const QByteArray &secret, const QString &label) = 0;
    // Adds without holding up the calling thread; an add not answered within `wait` counts as failed.
    virtual QCoro::Task<AddStatus> addAsync(Attributes attributes, QByteArray secret, QString label,
                                            std::chrono::milliseconds wait)
    {
        static_cast<void>(wait);
        co_return add(attributes, secret, label);
    }
    virtual void remove(const Attributes &attributes) = 0;
};

} // namespace nuvra
