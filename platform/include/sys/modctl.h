// Loadable-module linkage.
#pragma once

#include <sys/ktypes.h>

struct dev_ops;
struct fmodsw;

struct mod_ops {
    int mo_kind;  // 1 driver, 2 STREAMS module
};
extern struct mod_ops mod_driverops;
extern struct mod_ops mod_strmodops;

struct modldrv {
    struct mod_ops *drv_modops;
    const char *drv_linkinfo;  // description
    struct dev_ops *drv_dev_ops;
};

struct modlstrmod {
    struct mod_ops *strmod_modops;
    const char *strmod_linkinfo;  // description
    struct fmodsw *strmod_fmodsw;
};

#define MODREV_1 1
#define MODMAXLINK 10
#define MODMAXLINKINFOLEN 64

// Each linkage entry begins with a struct mod_ops pointer; NULL ends the list.
struct modlinkage {
    int ml_rev;
    void *ml_linkage[MODMAXLINK];
};

struct modspecific_info {
    char msi_linkinfo[MODMAXLINKINFOLEN];
    int msi_p0;  // driver: major number; module: -1
};

struct modinfo {
    int mi_rev;
    const char *mi_name;  // the loaded object's name
    struct modspecific_info mi_msinfo[MODMAXLINK];
};

// Registers every linkage entry of the module being loaded (the platform's
// loader names it).  0, or EEXIST / EINVAL; nothing registered on failure.
int mod_install(struct modlinkage *ml);
// Unregisters; EBUSY while a stream of the driver is open or the module is
// pushed anywhere.
int mod_remove(struct modlinkage *ml);
// Fills modinfo; returns non-zero on success.
int mod_info(struct modlinkage *ml, struct modinfo *mi);
