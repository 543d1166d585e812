// Kernel mutexes.  Non-recursive.  A kmutex_t lives inside zeroed kernel
// records, so it is plain storage until mutex_init() constructs it.
#pragma once

#include <sys/ktypes.h>

typedef struct kmutex {
    alignas(8) unsigned char km_opaque[64];  // platform-private
} kmutex_t;

typedef enum { MUTEX_ADAPTIVE = 0, MUTEX_SPIN = 1, MUTEX_DRIVER = 4, MUTEX_DEFAULT = 6 } kmutex_type_t;

// Constructs the mutex; name is kept for diagnostics (not copied).
void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg);
void mutex_destroy(kmutex_t *mp);
void mutex_enter(kmutex_t *mp);
void mutex_exit(kmutex_t *mp);
// Returns non-zero when the lock was taken.
int mutex_tryenter(kmutex_t *mp);
// Non-zero when the calling thread holds the mutex.
int mutex_owned(const kmutex_t *mp);

#define MUTEX_HELD(mp) mutex_owned(mp)
#define MUTEX_NOT_HELD(mp) (!mutex_owned(mp))
