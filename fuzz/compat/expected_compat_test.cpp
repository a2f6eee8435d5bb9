// vadoze_compat::expected against the behaviour of std::expected that the
// engine relies on: the same operations on both, compared state by state.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "expected_impl.h"

namespace {

namespace vc = vadoze_compat;

// Error type with member equality, which the error comparisons and state() rely on; the
// two-argument constructor joins its arguments, so (3, "b") gives message "3:b" and (6, "io")
// gives "6:io".
struct Err {
    explicit Err(std::string m) : message(std::move(m)) {}
    Err(int kind, std::string m) : message(std::to_string(kind) + ":" + std::move(m)) {}
    std::string message;
    bool operator==(const Err&) const = default;
};

// Reduces any expected to "value" or "error " plus its message, so a vadoze_compat::expected and a
// std::expected, which are distinct types, can be compared with a single ASSERT_EQ.
template <class E>
std::string state(const E& e) {
    if (e.has_value()) return "value";
    return "error " + e.error().message;
}

// Compile-time checks: copy is deleted when a member type can't be copied, a missing default
// constructor on T removes expected's own, int converts implicitly to expected<long, Err>, and
// unexpected<Err> can't become expected<Err, int> because int can't be built from Err and the
// value constructor refuses unexpected arguments.
static_assert(!std::is_copy_constructible_v<vc::expected<std::unique_ptr<int>, Err>>);
static_assert(std::is_move_constructible_v<vc::expected<std::unique_ptr<int>, Err>>);
static_assert(std::is_copy_constructible_v<vc::expected<std::vector<int>, Err>>);
static_assert(!std::is_default_constructible_v<vc::expected<Err, Err>>);
static_assert(std::is_convertible_v<int, vc::expected<long, Err>>);
static_assert(!std::is_convertible_v<vc::unexpected<Err>, vc::expected<Err, int>>);

TEST(ExpectedCompat, AssignmentsBetweenStatesMatchStd) {
    using C = vc::expected<std::vector<int>, Err>;
    using S = std::expected<std::vector<int>, Err>;
    // Four states, two values (one an empty vector) and two errors (one built in place through
    // unexpect from 3 and "b"); each pair holds the same state in both types.
    const std::vector<std::pair<C, S>> values = {
        {C(std::vector<int>{1, 2}), S(std::vector<int>{1, 2})},
        {C(vc::unexpected(Err("a"))), S(std::unexpected(Err("a")))},
        {C(std::vector<int>{}), S(std::vector<int>{})},
        {C(vc::unexpect, 3, "b"), S(std::unexpect, 3, "b")},
    };
    // Every ordered pair of the four states, 16 rounds, so copy assignment, move assignment and
    // swap each cross value to value, value to error, error to value and error to error.
    for (const auto& [from_c, from_s] : values) {
        for (const auto& [to_c, to_s] : values) {
            C c = to_c;
            S s = to_s;
            c = from_c;
            s = from_s;
            ASSERT_EQ(state(c), state(s));
            if (c) {
                ASSERT_EQ(*c, *s);
            }
            C moved_c = to_c;
            S moved_s = to_s;
            // The entries are const, so the compat move assignment takes from a local copy
            // instead.
            C source = from_c;
            moved_c = std::move(source);
            moved_s = S(from_s);
            ASSERT_EQ(state(moved_c), state(moved_s));
            // Swap must exchange states: swapped_a ends in to_c's state and swapped_b in from_c's.
            C swapped_a = from_c, swapped_b = to_c;
            swapped_a.swap(swapped_b);
            ASSERT_EQ(state(swapped_a), state(to_c));
            ASSERT_EQ(state(swapped_b), state(from_c));
        }
    }
}

TEST(ExpectedCompat, ObserversAndEquality) {
    vc::expected<std::string, Err> ok = std::string("x");
    // in_place forwards 6 and "io" to Err's two-argument constructor, giving message "6:io".
    vc::expected<std::string, Err> bad = vc::unexpected<Err>(std::in_place, 6, "io");
    EXPECT_EQ(*ok, "x");
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok.value_or("y"), "x");
    EXPECT_EQ(bad.value_or("y"), "y");
    EXPECT_EQ(bad.error().message, "6:io");
    EXPECT_TRUE(ok == std::string("x"));
    EXPECT_TRUE(bad == vc::unexpected(Err(6, "io")));
    EXPECT_FALSE(ok == bad);
    // value() on an error throws bad_expected_access carrying a copy of the error, and bad still
    // holds its error afterwards.
    EXPECT_THROW((void)bad.value(), vc::bad_expected_access<Err>);
    EXPECT_EQ(std::move(bad).error().message, "6:io");
    ok = vc::unexpected(Err("late"));
    EXPECT_EQ(state(ok), "error late");
    ok = std::string("again");
    EXPECT_EQ(*ok, "again");
    // int is nothrow constructible from int, so emplace's constraint holds; it destroys the error
    // and returns the new value.
    vc::expected<int, Err> n = vc::unexpected(Err("e"));
    EXPECT_EQ(n.emplace(5), 5);
    EXPECT_TRUE(n == 5);
}

TEST(ExpectedCompat, VoidAndMoveOnly) {
    vc::expected<void, Err> done;
    EXPECT_TRUE(done.has_value());
    done = vc::unexpected(Err("no"));
    EXPECT_EQ(state(done), "error no");
    vc::expected<void, Err> copy = done;
    EXPECT_TRUE(copy == done);
    done = vc::expected<void, Err>();
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    EXPECT_THROW(copy.value(), vc::bad_expected_access<Err>);
    // emplace on the void form destroys the stored error and flips the state to value.
    copy.emplace();
    EXPECT_TRUE(copy);

    vc::expected<std::unique_ptr<int>, Err> p = std::make_unique<int>(4);
    auto q = std::move(p);
    EXPECT_EQ(**q, 4);
    vc::expected<std::unique_ptr<int>, Err> r = vc::unexpected(Err("e"));
    // An error-holding result taking a moved value goes through become_value.
    r = std::move(q);
    EXPECT_EQ(**r, 4);
    // The engine's early-return idiom: an error moved out of one result into another.
    auto relay = [](vc::expected<int, Err> in) -> vc::expected<std::string, Err> {
        // The error is moved out of the rvalue `in` and rewrapped, so the result's value type can
        // differ from the input's.
        if (!in) return vc::unexpected(std::move(in).error());
        return std::to_string(*in);
    };
    EXPECT_EQ(*relay(7), "7");
    EXPECT_EQ(relay(vc::unexpected(Err("x"))).error().message, "x");
}

}  // namespace
