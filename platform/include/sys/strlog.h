// The STREAMS log.  Records go to a ring that tests can read and that the
// host copies to its log file (platform/log.h).
#pragma once

#include <sys/ktypes.h>

#define SL_ERROR 0x0001
#define SL_TRACE 0x0002
#define SL_NOTIFY 0x0004
#define SL_CONSOLE 0x0008
#define SL_FATAL 0x0010
#define SL_WARN 0x0020
#define SL_NOTE 0x0040

// Formats and records one log entry.  Callable from any context; never
// blocks for long.  Returns 1 when recorded.
int strlog(short mid, short sid, char level, ushort_t flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
