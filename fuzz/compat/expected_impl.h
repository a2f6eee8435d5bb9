// vadoze_compat::expected: a stand-in for std::expected (C++23) for compilers
// whose standard library hides its own, such as clang 14 over libstdc++ 12
// (libstdc++ needs conditionally trivial special members, which that clang
// lacks). The fuzz build force-includes expected_shim.h, which names these
// templates in namespace std only when the library offers none; every other
// build uses the library's std::expected.
//
// It follows the standard's interface for what the engine uses: unexpected
// (with in-place construction and deduction), unexpect, bad_expected_access,
// expected<T, E> and expected<void, E> with construction from values and
// unexpected, copy and move (deleted when a member type lacks them),
// assignment, emplace, swap, the observers, value_or and equality. The special
// members are never trivial, and assignment between a value and an error
// first builds the new member aside, so a throwing constructor leaves the
// object as it was.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace vadoze_compat {

// Declared ahead so detail::is_unexpected can specialise on it before the class body is shown.
template <class E>
class unexpected;

namespace detail {
// Trait that lets expected's constraints reject unexpected<E> as a value type or as an argument to
// the value constructor and value assignment.
template <class T>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : std::true_type {};
}  // namespace detail

template <class E>
class unexpected {
    // E must be a plain object type: no array, const, volatile, reference or function.
    static_assert(std::is_object_v<E> && !std::is_array_v<E> && !std::is_const_v<E> && !std::is_volatile_v<E>);

public:
    constexpr unexpected(const unexpected&) = default;
    constexpr unexpected(unexpected&&) = default;

    // Converting constructor; excluding unexpected itself and in_place_t sends those arguments to
    // the copy/move and in-place constructors. It is explicit, so a bare Err never converts
    // silently.
    template <class Err = E>
        requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
                 !std::is_same_v<std::remove_cvref_t<Err>, std::in_place_t> && std::is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

    // Builds the error in place from any arguments E accepts, such as (6, "io") for Err's
    // two-argument constructor.
    template <class... Args>
        requires std::is_constructible_v<E, Args...>
    constexpr explicit unexpected(std::in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

    constexpr unexpected& operator=(const unexpected&) = default;
    constexpr unexpected& operator=(unexpected&&) = default;

    // Four overloads by value category, so std::move(u).error() yields E&& and lets the error be
    // moved out.
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    constexpr void swap(unexpected& other) noexcept(std::is_nothrow_swappable_v<E>) {
        using std::swap;
        swap(error_, other.error_);
    }

    // Compares across error types by comparing the held errors with E's operator==.
    template <class E2>
    friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
        return x.error_ == y.error();
    }

private:
    E error_;
};

// Deduction guide: unexpected(Err("a")) deduces unexpected<Err>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

// Common base for all error types; its constructors are protected, so only derived specialisations
// are created.
template <>
class bad_expected_access<void> : public std::exception {
public:
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }

protected:
    bad_expected_access() noexcept = default;
    bad_expected_access(const bad_expected_access&) = default;
    bad_expected_access& operator=(const bad_expected_access&) = default;
};

// Holds its own copy (or moved value) of the error that value() found.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const E& error() const& noexcept { return error_; }
    E& error() & noexcept { return error_; }
    const E&& error() const&& noexcept { return std::move(error_); }
    E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// The explicit default constructor keeps {} from converting to unexpect_t, so only the named
// unexpect tag selects the error-constructing overloads.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
    // T may not be a reference, a function or an unexpected, so value and error can never be
    // confused.
    static_assert(!std::is_reference_v<T> && !std::is_function_v<T> && !detail::is_unexpected<std::remove_cv_t<T>>::value);

public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    // Exists only when T is default-constructible; it value-initialises the value member.
    constexpr expected()
        requires std::is_default_constructible_v<T>
        : has_(true) {
        std::construct_at(std::addressof(value_));
    }

    // Starts the same union member that other holds, copied; has_ is set first so the branch can
    // read it.
    constexpr expected(const expected& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
        : has_(other.has_) {
        if (has_) {
            std::construct_at(std::addressof(value_), other.value_);
        } else {
            std::construct_at(std::addressof(error_), other.error_);
        }
    }

    constexpr expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                  std::is_nothrow_move_constructible_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
        : has_(other.has_) {
        if (has_) {
            std::construct_at(std::addressof(value_), std::move(other.value_));
        } else {
            std::construct_at(std::addressof(error_), std::move(other.error_));
        }
    }

    // Converts from an expected with other types, member by member; the last two constraints keep
    // T from being built from the whole expected<U, G>, which would be ambiguous.
    template <class U, class G>
        requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, const U&> &&
                 std::is_constructible_v<E, const G&> && !std::is_constructible_v<T, expected<U, G>&> &&
                 !std::is_convertible_v<expected<U, G>&, T>)
    constexpr explicit(!std::is_convertible_v<const U&, T> || !std::is_convertible_v<const G&, E>)
        expected(const expected<U, G>& other)
        : has_(other.has_value()) {
        if (has_) {
            std::construct_at(std::addressof(value_), *other);
        } else {
            std::construct_at(std::addressof(error_), other.error());
        }
    }

    template <class U, class G>
        requires(!std::is_same_v<expected<U, G>, expected> && std::is_constructible_v<T, U> &&
                 std::is_constructible_v<E, G> && !std::is_constructible_v<T, expected<U, G>&> &&
                 !std::is_convertible_v<expected<U, G>&, T>)
    constexpr explicit(!std::is_convertible_v<U, T> || !std::is_convertible_v<G, E>)
        expected(expected<U, G>&& other)
        : has_(other.has_value()) {
        if (has_) {
            std::construct_at(std::addressof(value_), std::move(*other));
        } else {
            std::construct_at(std::addressof(error_), std::move(other.error()));
        }
    }

    // Value constructor; the exclusions send in_place_t, expected itself, unexpect_t and
    // unexpected to their own overloads. It is explicit only when U doesn't convert to T, so an
    // int becomes expected<long, Err> implicitly.
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
                 !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
                 !detail::is_unexpected<std::remove_cvref_t<U>>::value && std::is_constructible_v<T, U>)
    constexpr explicit(!std::is_convertible_v<U, T>) expected(U&& v) : has_(true) {
        std::construct_at(std::addressof(value_), std::forward<U>(v));
    }

    // An unexpected always produces the error state; the explicit condition follows whether G
    // converts to E.
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u) : has_(false) {
        std::construct_at(std::addressof(error_), u.error());
    }

    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u) : has_(false) {
        std::construct_at(std::addressof(error_), std::move(u).error());
    }

    template <class... Args>
        requires std::is_constructible_v<T, Args...>
    constexpr explicit expected(std::in_place_t, Args&&... args) : has_(true) {
        std::construct_at(std::addressof(value_), std::forward<Args>(args)...);
    }

    // unexpect tag: builds the error in place from the arguments, as with (3, "b").
    template <class... Args>
        requires std::is_constructible_v<E, Args...>
    constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
        std::construct_at(std::addressof(error_), std::forward<Args>(args)...);
    }

    // Destroys whichever union member is active, as destroy() decides from has_.
    constexpr ~expected() { destroy(); }

    // Four cases by state: assign onto a matching member, or, when the states differ, build the
    // new member first and then switch.
    constexpr expected& operator=(const expected& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T> &&
                 std::is_copy_constructible_v<E> && std::is_copy_assignable_v<E>)
    {
        if (has_ && other.has_) {
            value_ = other.value_;
        } else if (!has_ && !other.has_) {
            error_ = other.error_;
        } else if (other.has_) {
            // Copy into a local before destroying error_, so a throwing copy of T leaves the
            // object as it was.
            T fresh(other.value_);
            become_value(std::move(fresh));
        } else {
            E fresh(other.error_);
            become_error(std::move(fresh));
        }
        return *this;
    }

    // The same four cases as copy assignment, moving instead; noexcept only when both types move
    // and move-assign without throwing.
    constexpr expected& operator=(expected&& other) noexcept(
        std::is_nothrow_move_assignable_v<T> && std::is_nothrow_move_constructible_v<T> &&
        std::is_nothrow_move_assignable_v<E> && std::is_nothrow_move_constructible_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_assignable_v<T> &&
                 std::is_move_constructible_v<E> && std::is_move_assignable_v<E>)
    {
        if (has_ && other.has_) {
            value_ = std::move(other.value_);
        } else if (!has_ && !other.has_) {
            error_ = std::move(other.error_);
        } else if (other.has_) {
            T fresh(std::move(other.value_));
            become_value(std::move(fresh));
        } else {
            E fresh(std::move(other.error_));
            become_error(std::move(fresh));
        }
        return *this;
    }

    // Assigns a plain value: direct assignment when a value is held, otherwise build aside and
    // switch from error to value.
    template <class U = T>
        requires(!std::is_same_v<expected, std::remove_cvref_t<U>> &&
                 !detail::is_unexpected<std::remove_cvref_t<U>>::value && std::is_constructible_v<T, U> &&
                 std::is_assignable_v<T&, U>)
    constexpr expected& operator=(U&& v) {
        if (has_) {
            value_ = std::forward<U>(v);
        } else {
            T fresh(std::forward<U>(v));
            become_value(std::move(fresh));
        }
        return *this;
    }

    // Mirrors value assignment for an error: assigns onto an existing error, or builds the new E
    // aside before destroying the value.
    template <class G>
        requires(std::is_constructible_v<E, const G&> && std::is_assignable_v<E&, const G&>)
    constexpr expected& operator=(const unexpected<G>& u) {
        if (!has_) {
            error_ = u.error();
        } else {
            E fresh(u.error());
            become_error(std::move(fresh));
        }
        return *this;
    }

    template <class G>
        requires(std::is_constructible_v<E, G> && std::is_assignable_v<E&, G>)
    constexpr expected& operator=(unexpected<G>&& u) {
        if (!has_) {
            error_ = std::move(u).error();
        } else {
            E fresh(std::move(u).error());
            become_error(std::move(fresh));
        }
        return *this;
    }

    // Restricted to nothrow construction, because destroy() runs first and a throw after it would
    // leave no live member.
    template <class... Args>
        requires std::is_nothrow_constructible_v<T, Args...>
    constexpr T& emplace(Args&&... args) noexcept {
        destroy();
        std::construct_at(std::addressof(value_), std::forward<Args>(args)...);
        has_ = true;
        return value_;
    }

    // Swaps through three moves, tmp from other, other from *this, *this from tmp, so it needs
    // move assignment as well as move construction of T and E.
    constexpr void swap(expected& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                  std::is_nothrow_move_constructible_v<E>) {
        expected tmp(std::move(other));
        other = std::move(*this);
        *this = std::move(tmp);
    }
    friend constexpr void swap(expected& x, expected& y) noexcept(noexcept(x.swap(y))) { x.swap(y); }

    // The observers don't check has_; reading the value of an error-holding object is undefined.
    constexpr const T* operator->() const noexcept { return std::addressof(value_); }
    constexpr T* operator->() noexcept { return std::addressof(value_); }
    constexpr const T& operator*() const& noexcept { return value_; }
    constexpr T& operator*() & noexcept { return value_; }
    constexpr const T&& operator*() const&& noexcept { return std::move(value_); }
    constexpr T&& operator*() && noexcept { return std::move(value_); }

    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr bool has_value() const noexcept { return has_; }

    // Throws with a copy of the error, leaving the object unchanged; the rvalue overloads move the
    // error into the exception.
    constexpr const T& value() const& {
        if (!has_) throw bad_expected_access<E>(error_);
        return value_;
    }
    constexpr T& value() & {
        if (!has_) throw bad_expected_access<E>(error_);
        return value_;
    }
    constexpr const T&& value() const&& {
        if (!has_) throw bad_expected_access<E>(std::move(error_));
        return std::move(value_);
    }
    constexpr T&& value() && {
        if (!has_) throw bad_expected_access<E>(std::move(error_));
        return std::move(value_);
    }

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    // Returns a copy of the value, or v converted to T; on an rvalue object the value is moved
    // out.
    template <class U>
    constexpr T value_or(U&& v) const& {
        return has_ ? value_ : static_cast<T>(std::forward<U>(v));
    }
    template <class U>
    constexpr T value_or(U&& v) && {
        return has_ ? std::move(value_) : static_cast<T>(std::forward<U>(v));
    }

    // Equal only when both hold the same kind: values are compared with *x == *y, errors with
    // error() == error().
    template <class T2, class E2>
        requires(!std::is_void_v<T2>)
    friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() ? static_cast<bool>(*x == *y) : static_cast<bool>(x.error() == y.error());
    }
    // Compares to a plain value; an error-holding object is never equal, so bad == "x" is false.
    template <class T2>
        requires(!detail::is_unexpected<T2>::value)
    friend constexpr bool operator==(const expected& x, const T2& v) {
        return x.has_value() && static_cast<bool>(*x == v);
    }
    // Equal only when x holds an error equal to the one inside e.
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && static_cast<bool>(x.error() == e.error());
    }

private:
    // Ends the lifetime of the member has_ names; callers must construct a new member and set has_
    // before the object is used.
    constexpr void destroy() noexcept {
        if (has_) {
            std::destroy_at(std::addressof(value_));
        } else {
            std::destroy_at(std::addressof(error_));
        }
    }
    // The member types' moves do not throw in practice; the fresh value is
    // built before the old member goes.
    constexpr void become_value(T&& fresh) {
        // Destroys the error, moves the prebuilt value in and only then sets has_, so destroy()
        // always names the live member.
        std::destroy_at(std::addressof(error_));
        std::construct_at(std::addressof(value_), std::move(fresh));
        has_ = true;
    }
    // Mirror of become_value: the value goes, the prebuilt error comes in, has_ becomes false.
    constexpr void become_error(E&& fresh) {
        std::destroy_at(std::addressof(value_));
        std::construct_at(std::addressof(error_), std::move(fresh));
        has_ = false;
    }

    // Anonymous union without default initialisers, so every constructor must construct_at exactly
    // one member and has_ must track which.
    union {
        T value_;
        E error_;
    };
    // true while value_ is live, false while error_ is.
    bool has_;
};

// void form: the value state holds nothing, so only the error needs storage and lifetime handling.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    // Default construction means success, with no member constructed.
    constexpr expected() noexcept : has_(true) {}

    // Copies the error only when other holds one; a value state has nothing to copy.
    constexpr expected(const expected& other)
        requires std::is_copy_constructible_v<E>
        : has_(other.has_) {
        if (!has_) std::construct_at(std::addressof(error_), other.error_);
    }

    constexpr expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<E>)
        requires std::is_move_constructible_v<E>
        : has_(other.has_) {
        if (!has_) std::construct_at(std::addressof(error_), std::move(other.error_));
    }

    // !is_same_v<G, E> leaves same-type conversion to the copy and move constructors.
    template <class U, class G>
        requires(std::is_void_v<U> && !std::is_same_v<G, E> && std::is_constructible_v<E, const G&>)
    constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
        : has_(other.has_value()) {
        if (!has_) std::construct_at(std::addressof(error_), other.error());
    }

    template <class U, class G>
        requires(std::is_void_v<U> && !std::is_same_v<G, E> && std::is_constructible_v<E, G>)
    constexpr explicit(!std::is_convertible_v<G, E>) expected(expected<U, G>&& other) : has_(other.has_value()) {
        if (!has_) std::construct_at(std::addressof(error_), std::move(other.error()));
    }

    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u) : has_(false) {
        std::construct_at(std::addressof(error_), u.error());
    }

    template <class G>
        requires std::is_constructible_v<E, G>
    constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u) : has_(false) {
        std::construct_at(std::addressof(error_), std::move(u).error());
    }

    // in_place_t gives the value state, as the default constructor does.
    constexpr explicit expected(std::in_place_t) noexcept : has_(true) {}

    template <class... Args>
        requires std::is_constructible_v<E, Args...>
    constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
        std::construct_at(std::addressof(error_), std::forward<Args>(args)...);
    }

    // Only an error needs destroying; the value state holds no object.
    constexpr ~expected() {
        if (!has_) std::destroy_at(std::addressof(error_));
    }

    // Value onto value has nothing to do; value onto error constructs the error; error onto value
    // destroys it; error onto error assigns.
    constexpr expected& operator=(const expected& other)
        requires(std::is_copy_constructible_v<E> && std::is_copy_assignable_v<E>)
    {
        if (!has_ && !other.has_) {
            error_ = other.error_;
        } else if (has_ && !other.has_) {
            std::construct_at(std::addressof(error_), other.error_);
            has_ = false;
        } else if (!has_ && other.has_) {
            std::destroy_at(std::addressof(error_));
            has_ = true;
        }
        return *this;
    }

    constexpr expected& operator=(expected&& other) noexcept(std::is_nothrow_move_constructible_v<E> &&
                                                             std::is_nothrow_move_assignable_v<E>)
        requires(std::is_move_constructible_v<E> && std::is_move_assignable_v<E>)
    {
        // Same cases as copy assignment, moving the error instead of copying it.
        if (!has_ && !other.has_) {
            error_ = std::move(other.error_);
        } else if (has_ && !other.has_) {
            std::construct_at(std::addressof(error_), std::move(other.error_));
            has_ = false;
        } else if (!has_ && other.has_) {
            std::destroy_at(std::addressof(error_));
            has_ = true;
        }
        return *this;
    }

    // An error is assigned onto an existing error, or constructed fresh when the object held the
    // value state.
    template <class G>
        requires(std::is_constructible_v<E, const G&> && std::is_assignable_v<E&, const G&>)
    constexpr expected& operator=(const unexpected<G>& u) {
        if (!has_) {
            error_ = u.error();
        } else {
            std::construct_at(std::addressof(error_), u.error());
            has_ = false;
        }
        return *this;
    }

    template <class G>
        requires(std::is_constructible_v<E, G> && std::is_assignable_v<E&, G>)
    constexpr expected& operator=(unexpected<G>&& u) {
        if (!has_) {
            error_ = std::move(u).error();
        } else {
            std::construct_at(std::addressof(error_), std::move(u).error());
            has_ = false;
        }
        return *this;
    }

    // Clears any error, leaving the value state; calling it on a value changes nothing.
    constexpr void emplace() noexcept {
        if (!has_) {
            std::destroy_at(std::addressof(error_));
            has_ = true;
        }
    }

    // Three moves through tmp, as in the general form; the void moves only carry an error when one
    // is held.
    constexpr void swap(expected& other) noexcept(std::is_nothrow_move_constructible_v<E>) {
        expected tmp(std::move(other));
        other = std::move(*this);
        *this = std::move(tmp);
    }
    friend constexpr void swap(expected& x, expected& y) noexcept(noexcept(x.swap(y))) { x.swap(y); }

    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr bool has_value() const noexcept { return has_; }
    // Dereferencing gives nothing; it exists so code written for expected<T, E> still compiles.
    constexpr void operator*() const noexcept {}

    // Throws bad_expected_access with the error if one is held, and otherwise returns nothing.
    constexpr void value() const& {
        if (!has_) throw bad_expected_access<E>(error_);
    }
    constexpr void value() && {
        if (!has_) throw bad_expected_access<E>(std::move(error_));
    }

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    // Two value states are equal outright; two error states compare their errors.
    template <class T2, class E2>
        requires std::is_void_v<T2>
    friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
        if (x.has_value() != y.has_value()) return false;
        return x.has_value() || static_cast<bool>(x.error() == y.error());
    }
    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && static_cast<bool>(x.error() == e.error());
    }

private:
    // Holds only the error; in the value state the union holds no live member.
    union {
        E error_;
    };
    // true for the value state; error_ is live only when it is false.
    bool has_;
};

}  // namespace vadoze_compat
