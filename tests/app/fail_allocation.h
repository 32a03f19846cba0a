#pragma once
// Makes large allocations fail on purpose in this test program: while armed, every allocation of at least
// the given size throws std::bad_alloc, on whichever thread asks. Smaller ones go on as usual.
#include <cstddef>

namespace zelvor::testing {

void fail_allocations_from(std::size_t bytes);
void allow_allocations();
// How many allocations failed since the program started.
std::size_t failed_allocations();

}  // namespace zelvor::testing
