// Errors are values: a command body answers a value or the error string its caller sees.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace common {

// A type of its own, so that Result<std::string> can tell an error text from a value by the
// constructor chosen.
struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <typename T> class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain value or an Error. The
    // alternative is picked by index because T may itself be std::string, which would make a
    // choice by type ambiguous.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access on a failed
        // Result instead.
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    // Moves the value out of an expiring Result, which also serves move-only types. The reference
    // points into the Result, so it must be used before that dies.
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const std::string& error() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    std::variant<T, std::string> state_;
};

// There is no value to store here, so a flag marks failure. An Error with empty text therefore
// still counts as failed.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

private:
    std::string error_;
    bool failed_ = false;
};

} // namespace common

// The second level lets __LINE__ expand to its number before ## pastes it.
#define TARNWICK_CONCAT_INNER(a, b) a##b
#define TARNWICK_CONCAT(a, b) TARNWICK_CONCAT_INNER(a, b)

// TRY(expr) returns the error of a failed Result from the enclosing function;
// TRY_ASSIGN(var, expr) also binds the value.
#define TRY(expr)                                                                                  \
    do {                                                                                           \
        auto&& tarnwick_try_result = (expr);                                                       \
        if (!tarnwick_try_result.has_value())                                                      \
            return ::common::Error{tarnwick_try_result.error()};                                   \
    } while (0)

// Expands to several statements so that the declared variable stays in the caller's scope; it
// therefore needs braces under an if or a loop.
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                                                           \
    auto tmp = (expr);                                                                             \
    if (!tmp.has_value())                                                                          \
        return ::common::Error{tmp.error()};                                                       \
    decl = std::move(tmp).value()

#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TARNWICK_CONCAT(tarnwick_try_, __LINE__), decl, expr)
