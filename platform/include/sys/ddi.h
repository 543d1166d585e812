// DDI/DKI services: device numbers, clock, privilege and process references.
#pragma once

#include <sys/cred.h>
#include <sys/ktypes.h>

#include <strings.h>  // bcopy, bzero, bcmp
#include <cstring>

#define NODEV ((dev_t)-1)
#define L_MAXMIN 0x3ffff  // largest minor number

major_t getmajor(dev_t dev);
minor_t getminor(dev_t dev);
dev_t makedevice(major_t maj, minor_t min);

// Monotonic time in ns.  Simulation: the virtual clock.
hrtime_t gethrtime(void);
// Clock ticks for a delay in microseconds, rounded up (platform HZ).
clock_t drv_usectohz(clock_t usec);
clock_t drv_hztousec(clock_t ticks);
// Ticks since boot.
clock_t ddi_get_lbolt(void);

// 0 when the credentials are privileged (uid 0, or the uid running the
// host), else EPERM.
int drv_priv(cred_t *cr);

// Reference to the process on whose behalf the current open or ioctl runs;
// stays valid after that process exits (signals then go nowhere).
void *proc_ref(void);
// Sends sig to the referenced process; 0 when delivered, -1 otherwise.
int proc_signal(void *pref, int sig);
// Drops the reference; NULL is ignored.
void proc_unref(void *pref);
