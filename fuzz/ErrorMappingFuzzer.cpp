/*
 * Feeds fuzzed statuses, reply bodies and keyring states to APIClient::mapError, and aborts when
 * the error's kind, its message or the number of sessionExpired posts differs from the expected
 * mapping. One Harness serves the whole process, so a run first resets the stored credential and
 * counts posts as a difference. The expected result is settled in order: 402, then 401 with a
 * readable key, then a server error whose message bodyErrorText works out separately.
 */
#include "FuzzCheck.h"
#include "MemorySecretBackend.h"
#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "service/SessionEvents.h"
#include "support/TestAsync.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

// Input: one byte for what the keyring holds (nothing, a key, a secret that is not UTF-8), four bytes of
// status (little-endian, any int), then the reply body.
using namespace nuvra;
using fuzz::check;

namespace {

// The store owns the backend; keyring is a plain pointer to it, valid only while store lives. The
// client is built on the same store and declared after it, so it is destroyed first.
struct Harness
{
    Harness()
    {
        auto backend = std::make_unique<fuzz::MemorySecretBackend>();
        keyring = backend.get();
        store = std::make_unique<CredentialStore>(std::move(backend), QString());
        client = std::make_unique<APIClient>(QUrl(QStringLiteral("https://nuvraia.com.br")), *store);
        QObject::connect(&SessionEvents::instance(), &SessionEvents::sessionExpired,
                         [this] { ++expiredPosts; });
    }

    fuzz::MemorySecretBackend *keyring = nullptr;
    std::unique_ptr<CredentialStore> store;
    std::unique_ptr<APIClient> client;
    int expiredPosts = 0;
};

Harness &harness()
{
    // QCoreApplication keeps a reference to argc and needs argv for its whole life, hence statics.
    // The app is declared before h, so it exists when Harness makes its objects.
    static int argc = 1;
    static char name[] = "error_mapping";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Harness h;
    return h;
}

// The "error" text of the body when it is a JSON object whose "error" is text with more than blanks; otherwise
// none.
std::optional<QString> bodyErrorText(const QByteArray &body)
{
    // The last argument makes a parse failure a discarded value instead of an exception; that is
    // not an object, so it gives none.
    const auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>());
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 5)
        return 0;
    Harness &h = harness();
    const QString account = QString::fromUtf8(CredentialStore::sessionAccount);
    h.store->remove(account);
    const int keyring = data[0] % 3;
    // Case 2 goes straight to the backend because save() takes text, which could not carry the raw
    // bytes FF FE.
    if (keyring == 1)
        h.store->save(QStringLiteral("k-1"), account);
    else if (keyring == 2)
        h.keyring->add({{"service", CredentialStore::service}, {"account", CredentialStore::sessionAccount}},
                       QByteArray("\xff\xfe"), QString());
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i)
        raw |= static_cast<std::uint32_t>(data[1 + i]) << (8 * i);
    // Copying the bits lets negative statuses through: 92 01 00 00 gives 402, and FF FF FF FF
    // gives -1.
    int status = 0;
    std::memcpy(&status, &raw, sizeof status);
    const QByteArray body(reinterpret_cast<const char *>(data) + 5, static_cast<qsizetype>(size - 5));

    // The counter is never reset between inputs, so only its growth during this call counts.
    const int postsBefore = h.expiredPosts;
    const QByteArray authorization = keyring == 1 ? QByteArrayLiteral("Bearer k-1") : QByteArray();
    const std::optional<APIError> error = test::await(h.client->mapError(status, body, authorization));
    check(error.has_value(), "mapError did not finish");
    const int posts = h.expiredPosts - postsBefore;
    const QString description = error->description();

    if (status == 402) {
        check(error->kind() == APIError::Case::limitReached, "402 is not limitReached");
        check(description ==
                  QStringLiteral("Você chegou ao limite de minutos deste mês. A transcrição volta no "
                                 "próximo mês."),
              "402 does not give the limit message");
        check(posts == 0, "402 posted sessionExpired");
        return 0;
    }
    // A secret that is not UTF-8 reads as no key at all.
    if (status == 401 && keyring == 1) {
        check(error->kind() == APIError::Case::expired, "401 with a stored key is not expired");
        check(description == QStringLiteral("Sua sessão expirou. Entre de novo."),
              "expired has the wrong message");
        check(posts == 1, "expired did not post sessionExpired exactly once");
        return 0;
    }
    check(posts == 0, "sessionExpired posted for a reply that is not 401 with a key");
    check(error->kind() == APIError::Case::server,
          "a reply that is neither 402 nor 401 with a key is not server");
    const auto text = bodyErrorText(body);
    // With status 500, {"error":"x"} must give "x", while {"error":"  "} or a body that is not
    // JSON must give "Erro 500. Tente de novo."
    check(description == text.value_or(QStringLiteral("Erro %1. Tente de novo.").arg(status)),
          "server message is neither the body's error text nor the fallback");
    check(!description.trimmed().isEmpty(), "blank description");
    return 0;
}
