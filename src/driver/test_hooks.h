// The driver's test hooks: calls only the tests make, defined beside what
// they reach into.
#pragma once

#include <cstddef>

namespace driver {

// Where the name texts come from (nullptr: malloc).
void setTextAllocatorForTest(void* (*allocate)(std::size_t));

}  // namespace driver
