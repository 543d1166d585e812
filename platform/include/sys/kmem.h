// Kernel memory: zeroed or raw blocks that are freed with the size they were
// allocated with.  The platform counts outstanding bytes, verifies the size
// on free and can fail a chosen allocation (see platform/kmem_stats.h).
#pragma once

#include <sys/ktypes.h>

#define KM_SLEEP 0x0000
#define KM_NOSLEEP 0x0001

// Returns zeroed memory or NULL (only with KM_NOSLEEP, or by fault injection).
// Callable from any context; never blocks with KM_NOSLEEP.
void *kmem_zalloc(size_t size, int flags);
// As kmem_zalloc, contents undefined.
void *kmem_alloc(size_t size, int flags);
// Frees a block; size must equal the allocation size (verified).
void kmem_free(void *buf, size_t size);
