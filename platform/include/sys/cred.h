// Credentials of the process that issued an open or an ioctl.
#pragma once

#include <sys/ktypes.h>

typedef struct cred {
    uid_t cr_uid;  // effective uid
    gid_t cr_gid;  // effective gid
    pid_t cr_pid;  // process id of the caller (0 = the kernel itself)
} cred_t;
