/*
 * Carries either a result or an error as a return value. A function returns a plain value, or
 * unexpected(...), and both convert implicitly to Expected; the caller tests it before reading
 * either side. The void form keeps just an optional error, so an empty one means success.
 */
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace nuvra {

// The failure side of an Expected, as in C++23's std::unexpected (not available with g++ 12 in C++20).
template <typename E>
struct Unexpected
{
    E error;
};

// decay_t drops references and const, so the error is stored by value even when an lvalue is
// passed.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E &&error)
{
    return {std::forward<E>(error)};
}

// A value or the reason there is none: how operations that can fail report it.
template <typename T, typename E>
class Expected
{
public:
    // Built by index, not by type, so T and E may be the same type.
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> failure) : m_state(std::in_place_index<1>, std::move(failure.error))
    {
    }

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    // Requires hasValue(): on a failure std::get throws std::bad_variant_access. error() throws
    // likewise on a success.
    T &value() & { return std::get<0>(m_state); }
    const T &value() const & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    E &error() & { return std::get<1>(m_state); }
    const E &error() const & { return std::get<1>(m_state); }
    E &&error() && { return std::get<1>(std::move(m_state)); }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class Expected<void, E>
{
public:
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> failure) : m_error(std::move(failure.error))
    {
    }

    bool hasValue() const { return !m_error.has_value(); }
    explicit operator bool() const { return hasValue(); }

    // Requires a failure: unlike the general template, nothing throws here, and dereferencing an
    // empty optional is undefined.
    E &error() & { return *m_error; }
    const E &error() const & { return *m_error; }
    E &&error() && { return *std::move(m_error); }

private:
    std::optional<E> m_error;
};

} // namespace nuvra
