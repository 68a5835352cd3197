/*
 * Keeps one flag and one signal source that all copies of a token share.
 */
#include "common/CancelToken.h"

namespace nuvra {

CancelToken::CancelToken() : m_state(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const
{
    // exchange returns the old value, so of several racing calls just one emits.
    if (!m_state->cancelled.exchange(true))
        emit m_state->cancelRequested();
}

bool CancelToken::isCancelled() const
{
    return m_state->cancelled.load();
}

} // namespace nuvra
