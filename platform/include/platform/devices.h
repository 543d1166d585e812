// Loading objects, attaching drivers, device nodes, credentials, signals.
#pragma once

#include <sys/cred.h>
#include <sys/ktypes.h>
#include <sys/modctl.h>

#include <string>
#include <vector>

namespace kr {

// Entry points of a loadable object.
struct ModuleEntry {
    const char *name;  // e.g. "korvo": the driver name mod_install registers
    int (*init)();
    int (*fini)();
    int (*info)(struct modinfo *);
};

// Runs e.init with e.name as the object being loaded; its result.
int load_module(const ModuleEntry &e);
// Runs e.fini; its result (EBUSY while in use).
int unload_module(const ModuleEntry &e);
// Attaches / detaches instance 0 of a registered driver (devo_attach /
// devo_detach with DDI_ATTACH / DDI_DETACH); DDI_SUCCESS or DDI_FAILURE.
int attach_driver(const std::string &name);
int detach_driver(const std::string &name);
// Calls the driver's devo_getinfo.
int driver_getinfo(const std::string &name, int cmd, dev_t dev, void **result);
// Calls the driver's devo_identify with a device of the given name.
int driver_identify(const std::string &driver, const std::string &devname);

struct NodeInfo {
    std::string name;
    dev_t dev;      // major of the driver, the node's minor
    int spec_type;  // S_IFCHR
    bool clone;
};
std::vector<NodeInfo> device_nodes();
// Major number of a registered driver, or -1.
int driver_major(const std::string &name);
// Names of the registered STREAMS modules (fmodsw).
std::vector<std::string> stream_modules();

// The uid besides 0 that drv_priv accepts (the host's own uid by default).
void set_privileged_uid(uid_t uid) noexcept;

// Credentials of this process as a cred_t.
cred_t self_cred() noexcept;

// Signals sent with proc_signal, for tests.
struct SignalRecord {
    pid_t pid;
    int sig;
    bool delivered;
};
std::vector<SignalRecord> signal_records();
void clear_signal_records();
// Whether proc_signal really signals (host) or only records (default: off;
// the process of pid 0 or of this process itself is never signalled for
// real).
void set_real_signals(bool on) noexcept;

}  // namespace kr
