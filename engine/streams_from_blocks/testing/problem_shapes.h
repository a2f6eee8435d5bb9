// The shapes of the verify problems that a failed or killed operation may
// leave behind on a container that is otherwise sound, for tests and fuzz
// targets that tell such leftovers from real damage.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace vadoze::problem_shapes {

// Whether p is the pieces in order with a decimal number between each two.
inline bool numbered(std::string_view p, std::initializer_list<std::string_view> pieces) {
    bool first = true;
    for (const std::string_view piece : pieces) {
        if (!first) {
            const std::size_t digits = std::min(p.find_first_not_of("0123456789"), p.size());
            if (digits == 0) return false;
            p.remove_prefix(digits);
        }
        first = false;
        if (!p.starts_with(piece)) return false;
        p.remove_prefix(piece.size());
    }
    return p.empty();
}

// A block neither claimed by a stream nor on the free list (layer 2).
inline bool is_orphaned_block(std::string_view p) {
    return numbered(p, {"L2: block ", " is orphaned (not claimed by any stream, not on free list)"});
}

// Slots of a stream's tree beyond the units of its stored descriptor (layer
// 3): a write or reserve grows the tree before the descriptor is stored.
inline bool is_slots_beyond_units(std::string_view p) {
    return numbered(p, {"L3: stream ", ": ", " slots beyond its ", " units are not SENTINEL (first: block ", " slot ",
                        ")"});
}

// Units that a stream's descriptor covers and its tree has no leaf for
// (layer 3): a truncation cut short frees each unit and clears its slot
// before the stream's new size is stored.
inline bool is_units_without_leaf(std::string_view p) {
    return numbered(p, {"L3: stream ", ": ", " of ", " units have no leaf (first: unit ", ", block ", " slot ",
                        " is SENTINEL)"});
}

}  // namespace vadoze::problem_shapes
