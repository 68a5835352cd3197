#pragma once

#include <QByteArray>
#include <QString>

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

    virtual std::optional<QByteArray> find(const Attributes &attributes) = 0;
    virtual AddStatus add(const Attributes &attributes, const QByteArray &secret, const QString &label) = 0;
    virtual void remove(const Attributes &attributes) = 0;
};

} // namespace nuvra
