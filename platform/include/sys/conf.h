// Character-device and STREAMS-module switch records, and the concurrency
// flags that drivers and modules register with.
#pragma once

#include <sys/cred.h>
#include <sys/ktypes.h>

struct streamtab;
struct dev_info;

// Concurrency flags.
#define D_NEW 0x0000
#define D_MP 0x0020           // multithread-safe
#define D_MTOCEXCL 0x0800     // open and close exclusive at the outer perimeter
#define D_MTPUTSHARED 0x1000  // put procedures shared in the inner perimeter
#define D_MTQPAIR 0x4000      // one inner perimeter per queue pair
#define D_MTOUTPERIM 0x8000   // one outer perimeter around all streams

// Entries the platform never calls are of the generic type; the routines
// nulldev and nodev fit them.
typedef int (*kr_devfn_t)(void);

struct cb_ops {
    kr_devfn_t cb_open;
    kr_devfn_t cb_close;
    kr_devfn_t cb_strategy;
    kr_devfn_t cb_print;
    kr_devfn_t cb_dump;
    kr_devfn_t cb_read;
    kr_devfn_t cb_write;
    kr_devfn_t cb_ioctl;
    kr_devfn_t cb_devmap;
    kr_devfn_t cb_mmap;
    kr_devfn_t cb_segmap;
    kr_devfn_t cb_chpoll;
    kr_devfn_t cb_prop_op;
    struct streamtab *cb_str;  // STREAMS driver: its stream table
    int cb_flag;               // D_* flags
};

#define FMNAMESZ 8

struct fmodsw {
    char f_name[FMNAMESZ + 1];  // module name
    struct streamtab *f_str;    // its stream table
    int f_flag;                 // D_* flags
};

// Always succeeds / always fails with ENXIO / no poll support.
int nulldev(void);
int nodev(void);
int nochpoll(void);
