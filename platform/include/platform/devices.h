// Loading objects, attaching drivers, device nodes, credentials, signals.
#pragma once

#include <sys/cred.h>
#include <sys/ktypes.h>
#include <sys/modctl.h>
#include <sys/stream.h>

struct streamtab;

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

// Registration of the platform's own drivers and modules (no linkage
// records, no _init).  register_driver gives the driver a new major number
// and a device node of its own name with minor 0 (opens of it are clone
// opens when clone is set).  0, EEXIST or EINVAL.
int register_driver(const std::string &name, struct streamtab *st, int flags, bool clone = true);
// 0, ENOENT (unknown, or installed by mod_install) or EBUSY (a stream is open).
int unregister_driver(const std::string &name);
// Registers a STREAMS module that streams can push by name.  0, EEXIST or EINVAL.
int register_module(const std::string &name, struct streamtab *st, int flags);
// 0, ENOENT or EBUSY (pushed somewhere).
int unregister_module(const std::string &name);

// A qtimeout that fires at an absolute time of the engine clock (ns), not
// after whole clock ticks: for the platform's own drivers and modules,
// whose line and source clocks run in ns, so that a frame leaves when the
// line frees rather than at the next tick.  Runs like a qtimeout (inside
// the queue pair's perimeters) and is cancelled with quntimeout.  A time
// already past fires at once.
timeout_id_t qtimeout_at(queue_t *q, void (*func)(void *), void *arg, hrtime_t when);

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
