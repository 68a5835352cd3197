#pragma once

#include "common/Expected.h"

#include <QString>

namespace nuvra {

// How a call to the service failed, in words the views show as they are.
class APIError
{
public:
    enum class Case { server, limitReached, expired, network };

    static APIError server(QString message) { return {Case::server, std::move(message)}; }
    static APIError limitReached(QString message) { return {Case::limitReached, std::move(message)}; }
    static APIError expired() { return {Case::expired, {}}; }
    static APIError network() { return {Case::network, {}}; }

    Case kind() const { return m_case; }
    // The payload of server and limitReached; empty for the others.
    const QString &message() const { return m_message; }
    QString description() const;

    bool operator==(const APIError &) const = default;

private:
    APIError(Case c, QString message) : m_case(c), m_message(std::move(message)) {}

    Case m_case;
    QString m_message;
};

// Any failure of a service call: an APIError, a reply that did not decode (the user reads a sentence of ours; the
// JSON library's message stays in detail()), or a request that could not be made (a body that cannot be
// serialized, an address that cannot be built).
class ServiceError
{
public:
    enum class Kind { api, decoding, invalidRequest };

    ServiceError(APIError error) : m_kind(Kind::api), m_api(std::move(error)) {}
    static ServiceError decoding(QString message) { return {Kind::decoding, std::move(message)}; }
    static ServiceError invalidRequest(QString message) { return {Kind::invalidRequest, std::move(message)}; }

    Kind kind() const { return m_kind; }
    // The APIError, or null for the other kinds.
    const APIError *api() const { return m_kind == Kind::api ? &m_api : nullptr; }
    bool is(APIError::Case c) const { return m_kind == Kind::api && m_api.kind() == c; }
    // What the user sees.
    QString description() const;
    // The JSON library's message for a reply that did not decode; otherwise the same as description().
    QString detail() const { return m_kind == Kind::api ? m_api.description() : m_message; }

    // A failure that may pass when tried again later: no reply came back, or a 5xx one. uploadChunk marks the
    // failures it gave up on after its retries; other calls leave the mark off.
    static ServiceError transient(APIError error)
    {
        ServiceError e(std::move(error));
        e.m_transient = true;
        return e;
    }
    bool isTransient() const { return m_transient; }

private:
    ServiceError(Kind kind, QString message) : m_kind(kind), m_api(APIError::network()), m_message(std::move(message)) {}

    Kind m_kind;
    APIError m_api;
    QString m_message;
    bool m_transient = false;
};

template <typename T>
using ServiceResult = Expected<T, ServiceError>;

} // namespace nuvra
