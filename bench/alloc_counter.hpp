#pragma once
// Counts heap allocations of the whole process, so a benchmark can report allocations per iteration.
#include <atomic>
#include <cstddef>

namespace bench {
std::size_t allocations();
}
