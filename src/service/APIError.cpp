/*
 * Chooses the sentence the user reads for a failed call: the message the failure carries, or a
 * fixed text. A ServiceError of kind api leaves the choice to its APIError.
 */
#include "service/APIError.h"

namespace nuvra {

QString APIError::description() const
{
    switch (m_case) {
    case Case::server:
    case Case::limitReached:
        return m_message;
    case Case::expired:
        return QStringLiteral("Sua sessão expirou. Entre de novo.");
    case Case::network:
        return QStringLiteral("Sem conexão. Confira a internet e tente de novo.");
    }
    // Reached only by a value outside the enum, as each case above returns.
    return m_message;
}

QString ServiceError::description() const
{
    switch (m_kind) {
    case Kind::api:
        return m_api.description();
    case Kind::decoding:
        return QStringLiteral("O serviço mandou uma resposta que não entendi. Tente de novo.");
    case Kind::invalidRequest:
        return m_message;
    }
    return m_message;
}

} // namespace nuvra
