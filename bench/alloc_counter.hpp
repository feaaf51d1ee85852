#pragma once
// Counts heap allocations of the whole process, so a benchmark can report allocations per iteration
// and a test can assert that a path allocates nothing. Linked into an executable, it replaces the
// global operator new. Under AddressSanitizer it counts every malloc (operator new included) through
// the sanitizer's allocation hook; elsewhere it counts operator new only.
#include <atomic>
#include <cstddef>

namespace bench {
std::size_t allocations();
}
