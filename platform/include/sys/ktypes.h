// Basic kernel types shared by every kernel header of the platform.
#pragma once

#include <sys/types.h>  // dev_t, uid_t, gid_t, pid_t from the C library

#include <cstddef>
#include <cstdint>
#include <ctime>  // clock_t

typedef unsigned char uchar_t;
typedef unsigned short ushort_t;
typedef unsigned int uint_t;
typedef unsigned long ulong_t;
typedef int64_t hrtime_t;  // ns, monotonic
typedef uint32_t major_t;
typedef uint32_t minor_t;
typedef char *caddr_t;
typedef void *timeout_id_t;  // 0 = no timeout

typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;

// Marks a function that every packet runs.  The compiler places such
// functions together, apart from the rest of the text, so that the packet
// path's code stays contiguous whatever else a change moves; each starts
// on a cache line, so that a change in the size of one does not move the
// others' code across line boundaries (which alone has cost the packet
// path 5-10% of its time).
#define KR_HOT __attribute__((hot, aligned(64)))

#define NANOSEC 1000000000LL
#define MICROSEC 1000000LL
