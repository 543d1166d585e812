// korvo linkage: the records that register the object's two faces with the
// kernel, the loadable-module entry points and the driver face's device
// entry points.
//
// Theory.  korvo is one loadable object with two faces sharing one stream
// table (cbq_info) and so one set of open, close, put and service routines:
//
//   driver face   "KORVO Device..."  a cloning character device, minor node
//                 "korvo"; each open is a control stream.
//   module face   "KORVO Module..."  STREAMS module "korvo", pushed below IP
//                 and onto ARP streams.
//
// Both register the concurrency flags 0xd820: multithread-safe, an inner
// perimeter per queue pair with shared put procedures, an outer perimeter
// around every korvo stream at which open and close run exclusive (the
// control ioctls join it as writers).
//
// State owned here: the five global object lists, emptied by _init; the
// device-information handle saved at attach; and the statically initialised
// globals the other areas share.  Loading allocates nothing; _fini frees
// nothing (the platform refuses the unload while a stream is open).

#include <sys/debug.h>
#include <sys/sunddi.h>

#include <cstring>

#include "korvo.h"

// ---------------------------------------------------------------- globals

cbq_list cbq_drivers;  // kind 1, in open order
cbq_list cbq_modules;  // kind 2, interface modules with IP above
cbq_list cbq_arps;     // kind 12
cbq_list cbq_lans;     // kind 13
cbq_list cbq_filters;  // kind 4, newest first

int32_t cbq_daemon_minor = -1;                  // minor of the daemon's stream; -1 none
cbq_driver *cbq_daemon_drv = NULL;              // the daemon's stream itself, while minor is set
uint32_t korvo_debug = 0;                       // trace categories; 0 = silent
uint32_t cbq_g_prevhandle = CBQ_HDL_PREV_INIT;  // clhandle of the class added last
int32_t cbq_fl_configuring = 0;                 // 1 between the filter-bracket commands
int32_t cbq_g_dyn_filt = 0;                     // dynamic filters created

dev_info_t *_mi_driver_dev_info = NULL;

// --------------------------------------------------------------- linkage

#define CBQ_MODULE_ID 0x4351
#define CBQ_HIWAT 65536  // bytes
#define CBQ_LOWAT 16384  // bytes
#define CBQ_DEV_FLAGS (D_MP | D_MTOCEXCL | D_MTPUTSHARED | D_MTQPAIR | D_MTOUTPERIM)
static_assert(CBQ_DEV_FLAGS == 0xd820);

static struct module_info info = {
    CBQ_MODULE_ID,  // mi_idnum
    "korvo",        // mi_idname
    1,              // mi_minpsz
    INFPSZ,         // mi_maxpsz
    CBQ_HIWAT,      // mi_hiwat
    CBQ_LOWAT,      // mi_lowat
};

static struct qinit rinit = {
    cbq_rput, cbq_rsrv, cbq_open, cbq_close, NULL, &info, NULL,
};

static struct qinit winit = {
    cbq_wput, cbq_wsrv, cbq_open, cbq_close, NULL, &info, NULL,
};

struct streamtab cbq_info = {&rinit, &winit, NULL, NULL};

struct cb_ops _mi_driver_ops = {
    nulldev,        // cb_open
    nulldev,        // cb_close
    nodev,          // cb_strategy
    nodev,          // cb_print
    nodev,          // cb_dump
    nodev,          // cb_read
    nodev,          // cb_write
    nodev,          // cb_ioctl
    nodev,          // cb_devmap
    nodev,          // cb_mmap
    nodev,          // cb_segmap
    nochpoll,       // cb_chpoll
    ddi_prop_op,    // cb_prop_op
    &cbq_info,      // cb_str
    CBQ_DEV_FLAGS,  // cb_flag
};

struct dev_ops cbq_d_ops = {
    DEVO_REV,             // devo_rev
    0,                    // devo_refcnt
    _mi_driver_info,      // devo_getinfo
    _mi_driver_identify,  // devo_identify
    nulldev,              // devo_probe
    _mi_driver_attach,    // devo_attach
    _mi_driver_detach,    // devo_detach
    nodev,                // devo_reset
    &_mi_driver_ops,      // devo_cb_ops
    NULL,                 // devo_bus_ops
    NULL,                 // devo_power
};

struct fmodsw _mi_module_fmodsw = {"korvo", &cbq_info, CBQ_DEV_FLAGS};

static struct modldrv modldrv = {
    &mod_driverops,
    "KORVO Device1.6,REV=2000.02.24.00.00",
    &cbq_d_ops,
};

static struct modlstrmod modlstrmod = {
    &mod_strmodops,
    "KORVO Module1.6,REV=2000.02.24.00.00",
    &_mi_module_fmodsw,
};

static struct modlinkage modlinkage = {MODREV_1, {&modlstrmod, &modldrv, NULL}};

// ------------------------------------------------------------ load/unload

// Load: empties the global lists, then registers both faces; the result of
// mod_install unchanged.
int _init(void) {
    cbq_init_list(&cbq_drivers);
    cbq_init_list(&cbq_modules);
    cbq_init_list(&cbq_arps);
    cbq_init_list(&cbq_lans);
    cbq_init_list(&cbq_filters);
    return mod_install(&modlinkage);
}

// Unload: asks the platform to remove the linkage (refused while in use)
// and reports its answer; frees nothing itself.
int _fini(void) {
    int ret = mod_remove(&modlinkage);
    CBQ_TRACE(2, "CBQ : _fini returning with %d", ret);
    return ret;
}

int _info(struct modinfo *modinfop) {
    return mod_info(&modlinkage, modinfop);
}

// ----------------------------------------------------- device entry points

// Attach of the driver face: saves devinfo (whatever cmd is) and creates
// the cloning minor node "korvo".
int _mi_driver_attach(dev_info_t *devinfo, ddi_attach_cmd_t cmd) {
    (void)cmd;
    _mi_driver_dev_info = devinfo;
    if (ddi_create_minor_node(devinfo, "korvo", S_IFCHR, 0, NULL, CLONE_DEV) == DDI_FAILURE) {
        ddi_remove_minor_node(devinfo, NULL);
        CBQ_TRACE(1, "_mi_driver_attach failed :unable to create minor nodes");
        return DDI_FAILURE;
    }
    return DDI_SUCCESS;
}

// Detach: only a plain detach, which removes every minor node.
int _mi_driver_detach(dev_info_t *devinfo, ddi_detach_cmd_t cmd) {
    if (cmd != DDI_DETACH) {
        return DDI_FAILURE;
    }
    ddi_remove_minor_node(devinfo, NULL);
    return DDI_SUCCESS;
}

// getinfo: device number to device information (known once attached) or to
// instance number (always 0).
int _mi_driver_info(dev_info_t *devinfo, ddi_info_cmd_t infocmd, void *arg, void **result) {
    (void)devinfo;
    (void)arg;
    switch (infocmd) {
        case DDI_INFO_DEVT2DEVINFO:
            if (_mi_driver_dev_info == NULL) {
                CBQ_TRACE(1, "_mi_driver_info : _mi_driver_dev_info is NULL");
                return DDI_FAILURE;
            }
            *result = _mi_driver_dev_info;
            return DDI_SUCCESS;
        case DDI_INFO_DEVT2INSTANCE:
            *result = NULL;  // instance 0
            return DDI_SUCCESS;
        default:
            CBQ_TRACE(1, "_mi_driver_info : unknown cmd : %d", static_cast<int>(infocmd));
            return DDI_FAILURE;
    }
}

// identify: the device is ours when its name is "korvo".
int _mi_driver_identify(dev_info_t *devinfo) {
    return std::strcmp(ddi_get_name(devinfo), "korvo") == 0 ? DDI_IDENTIFIED : DDI_NOT_IDENTIFIED;
}
