// Lets GoogleTest print a KuvError in its display form in failure messages
// (found by argument-dependent lookup). Include it in test sources only.
#pragma once

#include <ostream>

#include "kuv/error.h"

namespace vadoze {

inline void PrintTo(const KuvError& error, std::ostream* os) { *os << '"' << error.display() << '"'; }

}  // namespace vadoze
