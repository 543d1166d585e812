// The per-poll difference of a class counter as velstat prints it.
#pragma once

#include <cstdint>

// Class counters count modulo 2147483647 (0x7fffffff): a counter that is
// smaller than at the previous poll has wrapped once.  Unsigned 32-bit
// arithmetic throughout, so 2147483600 -> 20 gives 67.
inline uint32_t velstat_delta(uint32_t current, uint32_t previous) {
    if (current >= previous) {
        return current - previous;
    }
    return current - previous + 2147483647U;
}
