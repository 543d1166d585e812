// libvel_stat: the statistics library.  Lists the shaped interface
// directions and their classes, reads and resets class statistics and
// passes on the module's events, over one connection to the control device
// that korvo-host serves (lib/korvo_client).
//
// Names.  Every interface name in this library denotes one direction: the
// interface name followed by "_in" (inbound) or "_out" (outbound), as the
// module names directions in its events ("simeth0_out").  A name without
// either suffix means the outbound direction.
//
// Results.  Every call returns a negative value on failure and leaves an
// error number in vel_errno: the module's own result codes (17 class name
// not found, 2 interface not found, 24 interface being configured, 1 no
// configuration daemon, ...) or one of the VEL_E_* codes below.
//
// The library keeps one connection, opened by the first call that needs
// it, in the run directory of the host ($KORVO_RUNDIR, else
// /tmp/korvo-<uid>).  Calls are not reentrant and not async-signal-safe.
#pragma once

#include <cstdint>

// Library error numbers, above the module's codes.
#define VEL_E_CONNECT 100  // the control device cannot be reached
#define VEL_E_IO 101       // the connection to the control device failed
#define VEL_E_NOMEM 102    // no memory
#define VEL_E_INVAL 103    // invalid argument (NULL, a name too long)
#define VEL_E_REPLY 104    // a reply too short for its command

#define VEL_NAME_SIZE 24  // bytes of a name field in lists: at most 23 characters and a NUL
#define VEL_EVENT_SIZE 2760

// An entry of vel_list_interface_config_v150, 36 bytes.
struct vel_iface_v150 {
    char ifname[VEL_NAME_SIZE];  // direction name, e.g. "simeth0_out"
    uint32_t dir;                // 1 inbound, 2 outbound
    uint32_t bandwidth;          // bits/s of the root class
    int32_t status;              // 0 off, 1 stats, 2 tos, 3 shaping
};
static_assert(sizeof(vel_iface_v150) == 36);

// An entry of vel_list_classes_v150, 56 bytes.
struct vel_class_v150 {
    char parent[VEL_NAME_SIZE];  // the parent's name; the root's is its own
    uint32_t parhandle;          // the parent's handle
    char clname[VEL_NAME_SIZE];  // the class's name
    uint32_t clhandle;           // the class's handle
};
static_assert(sizeof(vel_class_v150) == 56);
static_assert(__builtin_offsetof(vel_class_v150, clname) == 28);

// A class statistics record, 88 bytes.  The counters include the class's
// descendants and wrap at 2147483647 (0x7fffffff).
struct vel_class_stats_v150 {
    char ifname[28];    // the interface name as given
    char clname[28];    // the class name as given
    uint32_t npackets;  // packets sent
    uint32_t nbytes;    // bytes sent
    uint32_t borrows;   // packets sent with borrowed bandwidth
    uint32_t drops;     // packets dropped
    uint32_t bdrops;    // bytes dropped
    uint32_t pad;       // zero
    int64_t time;       // ns: class created, or its last packet accepted
};
static_assert(sizeof(vel_class_stats_v150) == 88);
static_assert(__builtin_offsetof(vel_class_stats_v150, npackets) == 56);
static_assert(__builtin_offsetof(vel_class_stats_v150, bdrops) == 72);

// The library's error number of the last failed call.
extern int vel_errno;

// The shaped directions of every interface: count (0: none) and *list, to
// be released with vel_free_v150.
int vel_list_interface_config_v150(vel_iface_v150 **list);
// clname and every class below it on ifname, in creation order: count and
// *list (release with vel_free_v150).
int vel_list_classes_v150(const char *ifname, const char *clname, vel_class_v150 **list);
// Fills *stats with the counters of clname on ifname; 0.
int vel_get_class_stats_v150(const char *ifname, const char *clname, vel_class_stats_v150 *stats);
// Resets the counters of clname and its subtree on ifname (superuser); 0.
int vel_reset_class_stats_v150(const char *ifname, const char *clname);
// The number of classes of ifname.
int vel_get_num_classes_v150(const char *ifname);
// Chooses the events the connection receives (a mask of event codes); 0.
int vel_set_event_mask_v150(uint32_t mask);
// Asks for signal signo with every event queued for this process; 0.
int vel_enable_signal_v150(int signo);
// Copies the next waiting event (VEL_EVENT_SIZE bytes, the module's event
// layout) into buf: 0; not 0 when none is waiting (never waits).  flags: 0.
int vel_get_next_event_v150(void *buf, int flags);
// Splits a direction name into its name part (driver name and direction,
// "simeth_out", into buf of at least VEL_NAME_SIZE bytes) and its unit
// number (*num, -1 without one): two names denote the same direction when
// both parts are equal.  0, or -1 for a NULL argument or a name too long.
int vel_decode_ifname(const char *ifname, char *buf, int *num);
// Prints text, ": " and the description of vel_errno on standard error.
void vel_perror_v150(const char *text);
// The description of an error number.
const char *vel_strerror_v150(int err);
// Releases a list returned by this library; NULL is ignored.
void vel_free_v150(void *list);
