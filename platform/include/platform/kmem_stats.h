// Accounting and fault injection for kernel memory and messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kr {

struct KmemStats {
    size_t bytes;     // outstanding kmem bytes
    size_t blocks;    // outstanding kmem blocks
    size_t mblks;     // outstanding message blocks
    size_t dblks;     // outstanding data blocks
    uint64_t allocs;  // kmem allocations since start (successful)
};
KmemStats kmem_stats() noexcept;

// Asks every thread to give the free blocks it keeps for reuse back to the
// heap (after a burst, so that the heap can return their pages): the
// calling thread at once, the others at their next kmem call or
// kmem_reap_here().
void kmem_reap() noexcept;
// Gives the calling thread's kept blocks back if kmem_reap asked since it
// last did.
void kmem_reap_here() noexcept;

// Which allocations count for fault injection.
enum FaultKind : unsigned {
    FAULT_KMEM = 1,     // kmem_zalloc / kmem_alloc
    FAULT_ALLOCB = 2,   // allocb (and the block allocations of dupb/copyb)
    FAULT_COPYMSG = 4,  // copymsg / dupmsg as a whole
    FAULT_ANY = 7,
};

// Makes the n-th (1 = the next) counted allocation of the selected kinds
// fail, once.  n = 0 disarms.
void fail_nth_alloc(uint64_t n, unsigned kinds = FAULT_ANY) noexcept;
// Makes every counted allocation of the kinds fail until cleared.
void fail_all_allocs(unsigned kinds) noexcept;
void clear_alloc_faults() noexcept;

}  // namespace kr
