/*
 * Keeps secrets in a plain vector, so code that needs a keyring can run without a desktop service.
 * Both find and remove select items through matches, and the contents last as long as the object.
 */
#pragma once

#include "service/SecretBackend.h"

#include <algorithm>
#include <vector>

namespace nuvra::fuzz {

// A keyring in memory, with the Secret Service's lookup rule: an item matches when it has every asked
// attribute.
class MemorySecretBackend : public SecretBackend
{
public:
    // The oldest match wins, since add appends. The timeout is ignored: nothing here waits.
    std::optional<QByteArray> find(const Attributes &attributes,
                                   std::optional<std::chrono::milliseconds>) override
    {
        for (const auto &item : m_items)
            if (matches(item, attributes))
                return item.secret;
        return std::nullopt;
    }

    AddStatus add(const Attributes &attributes, const QByteArray &secret, const QString &) override
    {
        m_items.push_back({attributes, secret});
        return AddStatus::added;
    }

    // Erases every match, not just the first.
    void remove(const Attributes &attributes) override
    {
        std::erase_if(m_items, [&](const Item &item) { return matches(item, attributes); });
    }

private:
    struct Item
    {
        Attributes attributes;
        QByteArray secret;
    };

    // Extra attributes on the item do not matter, and an empty query matches every item.
    static bool matches(const Item &item, const Attributes &attributes)
    {
        return std::all_of(attributes.begin(), attributes.end(), [&](const auto &attribute) {
            return std::find(item.attributes.begin(), item.attributes.end(), attribute) !=
                   item.attributes.end();
        });
    }

    std::vector<Item> m_items;
};

} // namespace nuvra::fuzz
