// User-visible STREAMS constants: flush flags, string ioctls, open flags.
#pragma once

#include <sys/ktypes.h>

// Flush flags (the first byte of an M_FLUSH message).
#define FLUSHR 0x01
#define FLUSHW 0x02
#define FLUSHRW 0x03
#define FLUSHBAND 0x04

// String ioctl: a command code with one data buffer that travels down and
// comes back.
#define I_STR 0x5308
#define INFTIM (-1)

struct strioctl {
    int ic_cmd;     // command code
    int ic_timout;  // seconds; INFTIM waits forever
    int ic_len;     // bytes of data in, and on return bytes out
    char *ic_dp;    // data buffer
};
