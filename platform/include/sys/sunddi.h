// Device tree services: device information, minor nodes, device operations.
#pragma once

#include <sys/conf.h>
#include <sys/ktypes.h>

#include <sys/stat.h>  // S_IFCHR

typedef struct dev_info dev_info_t;  // platform-private

#define DDI_SUCCESS 0
#define DDI_FAILURE (-1)
#define DDI_IDENTIFIED 0
#define DDI_NOT_IDENTIFIED (-1)

#define CLONE_DEV 1  // ddi_create_minor_node flag: opens are clone opens

typedef enum { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 } ddi_info_cmd_t;
typedef enum { DDI_ATTACH = 0, DDI_RESUME = 1 } ddi_attach_cmd_t;
typedef enum { DDI_DETACH = 0, DDI_SUSPEND = 1 } ddi_detach_cmd_t;

#define DEVO_REV 3

struct dev_ops {
    int devo_rev;
    int devo_refcnt;
    int (*devo_getinfo)(dev_info_t *, ddi_info_cmd_t, void *, void **);
    int (*devo_identify)(dev_info_t *);
    kr_devfn_t devo_probe;
    int (*devo_attach)(dev_info_t *, ddi_attach_cmd_t);
    int (*devo_detach)(dev_info_t *, ddi_detach_cmd_t);
    kr_devfn_t devo_reset;
    struct cb_ops *devo_cb_ops;
    void *devo_bus_ops;
    kr_devfn_t devo_power;
};

// Creates a device node name -> (major of dip, minor).  flag CLONE_DEV makes
// opens of the node clone opens.  DDI_SUCCESS or DDI_FAILURE.
int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor,
                          const char *node_type, int flag);
// Removes the named node, or every node of dip when name is NULL.
void ddi_remove_minor_node(dev_info_t *dip, const char *name);
// The driver's name bound to dip.
const char *ddi_get_name(dev_info_t *dip);
int ddi_get_instance(dev_info_t *dip);
// Property operation: no properties are kept; always DDI_FAILURE.
int ddi_prop_op(void);
