// Module linkage, the driver and module switches, device information and
// device nodes.
//
// One registry, guarded by one mutex, holds the registered drivers (by name
// and by major number), the STREAMS modules, the device nodes, the attached
// driver instances and the outer perimeters (one per stream table, shared by
// every registration of that table, so a driver face and a module face built
// on the same table share it).  The mutex is never held while a driver's or
// module's routine is called.
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/modctl.h>
#include <sys/sunddi.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "kr_impl.h"
#include "platform/devices.h"

// Turns the linkage tables of loadable objects, and direct platform calls, into registrations that
// can be looked up by driver name, major number or module name. load_module publishes the object's
// name in t_loading while its init runs, and mod_install uses that name for the driver it
// registers. attach_driver then creates the dev_info and calls the driver, which adds its device
// nodes through ddi_create_minor_node. acquire_driver and acquire_module count users, and the
// removal paths refuse with EBUSY while that count is not zero. Linkage entries are told apart by
// the address of the two mod_ops objects below.
struct mod_ops mod_driverops = {1};
struct mod_ops mod_strmodops = {2};

// Device information of one attached driver instance.
struct dev_info {
    std::string name;  // driver (or, for identify, device) name
    // Stays 0, since attached holds at most one dev_info for each driver name.
    int instance = 0;
    major_t major = 0;
};

namespace kr {
namespace {

struct Node {
    std::string name;
    dev_t dev;
    int spec_type;
    bool clone;
    // Also the ownership mark: a failed attach, a detach and ddi_remove_minor_node pick the nodes
    // to erase by this pointer.
    const dev_info *dip;  // creator, or null for platform drivers
    // Lets remove_driver_locked find the nodes of platform drivers too, whose dip is null.
    std::string driver;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Registration>> drivers;
    std::map<major_t, std::shared_ptr<Registration>> by_major;
    std::map<std::string, std::shared_ptr<Registration>> modules;
    // Weak, so the registrations alone keep a perimeter alive. Once the last one using a table is
    // gone, the entry expires and outer_for_locked makes a new perimeter in its place.
    std::map<const streamtab *, std::weak_ptr<Perimeter>> outers;
    std::vector<Node> nodes;
    // The dev_info sits behind a unique_ptr, so the raw dip given to drivers and stored in nodes
    // stays valid while other entries come and go.
    std::map<std::string, std::unique_ptr<dev_info>> attached;  // by driver name
    std::set<std::string> names;                                // interned object names for modinfo
    // Only ever counts up, so a major number is not reused. With drivers at 1, 2 and 3, removing 2
    // and registering it again gives it 4.
    major_t next_major = 1;
};

Registry &registry() {
    static Registry *r = new Registry;  // lives through exit
    return *r;
}

// Thread-local, so that loads running on different threads do not see each other's object name.
thread_local const char *t_loading = nullptr;  // object whose _init runs

// The outer perimeter of st, if the flags ask for one.  Registry lock held.
std::shared_ptr<Perimeter> outer_for_locked(Registry &r, const streamtab *st, int flags) {
    if ((flags & D_MTOUTPERIM) == 0) {
        return nullptr;
    }
    auto &w = r.outers[st];
    std::shared_ptr<Perimeter> p = w.lock();
    if (!p) {
        p = std::make_shared<Perimeter>("outer");
        w = p;
    }
    return p;
}

// Enters the driver in both maps, which must stay in step. The caller holds the registry lock and
// has already checked that the name is free, because the assignment into drivers would replace an
// existing entry.
std::shared_ptr<Registration> new_driver_locked(Registry &r, const std::string &name, streamtab *st,
                                                int flags) {
    auto reg = std::make_shared<Registration>();
    reg->name = name;
    reg->is_driver = true;
    reg->major = r.next_major++;
    reg->st = st;
    reg->flags = flags;
    reg->outer = outer_for_locked(r, st, flags);
    r.drivers[name] = reg;
    r.by_major[reg->major] = reg;
    return reg;
}

// Modules live in their own map and get no major number, so a driver and a module may carry the
// same name. The caller has checked that the module name is free.
std::shared_ptr<Registration> new_module_locked(Registry &r, const std::string &name, streamtab *st,
                                                int flags) {
    auto reg = std::make_shared<Registration>();
    reg->name = name;
    reg->st = st;
    reg->flags = flags;
    reg->outer = outer_for_locked(r, st, flags);
    r.modules[name] = reg;
    return reg;
}

// Undoes new_driver_locked and drops the nodes and the dev_info with it. Callers hold the lock and
// have checked that users is 0; the driver's detach routine is not called from here.
void remove_driver_locked(Registry &r, const std::shared_ptr<Registration> &reg) {
    std::erase_if(r.nodes, [&](const Node &n) { return n.driver == reg->name; });
    r.attached.erase(reg->name);
    r.by_major.erase(reg->major);
    r.drivers.erase(reg->name);
}

bool valid_stream_table(const streamtab *st) {
    return st != nullptr && st->st_rdinit != nullptr && st->st_wrinit != nullptr;
}

// Reads the entry's first member without knowing its type, so each linkage structure must begin
// with its mod_ops pointer. Callers compare the result before casting to modldrv or modlstrmod.
struct mod_ops *entry_ops(void *entry) {
    return *static_cast<struct mod_ops **>(entry);
}

}  // namespace

// Leaves *dev and *clone untouched when the name is unknown. At most one node can match, since
// register_driver and ddi_create_minor_node both refuse a name already in the list.
bool find_node(const std::string &name, dev_t *dev, bool *clone) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (const Node &n : r.nodes) {
        if (n.name == name) {
            *dev = n.dev;
            *clone = n.clone;
            return true;
        }
    }
    return false;
}

// Takes a use count that the caller must give back with release_registration; a null result
// carries none.
std::shared_ptr<Registration> acquire_driver(major_t maj) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.by_major.find(maj);
    if (it == r.by_major.end()) {
        return nullptr;
    }
    // Counted while the lock is held, so a removal that checks users under the same lock either
    // sees this user or has already taken the driver out of the map. The mutex supplies the
    // ordering, hence the relaxed operation.
    it->second->users.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

std::shared_ptr<Registration> acquire_module(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.modules.find(name);
    if (it == r.modules.end()) {
        return nullptr;
    }
    it->second->users.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

// Takes the lock so that the count cannot change between a removal's check of users and its erase.
void release_registration(Registration *reg) noexcept {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    reg->users.fetch_sub(1, std::memory_order_relaxed);
}

// --------------------------------------------------------------- loader

int load_module(const ModuleEntry &e) {
    // The previous name is restored afterwards, so an init routine that loads another object gets
    // its own name back for its later calls.
    const char *saved = t_loading;
    t_loading = e.name;
    int rc = e.init != nullptr ? e.init() : 0;
    t_loading = saved;
    return rc;
}

int unload_module(const ModuleEntry &e) {
    return e.fini != nullptr ? e.fini() : 0;
}

// Works only for drivers that have a dev_ops, which mod_install sets; one made by register_driver
// has none and yields DDI_FAILURE.
int attach_driver(const std::string &name) {
    Registry &r = registry();
    dev_info *dip;
    struct dev_ops *ops;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.drivers.find(name);
        if (it == r.drivers.end() || it->second->ops == nullptr) {
            return DDI_FAILURE;
        }
        // A second attach succeeds without calling the driver again.
        if (r.attached.count(name) != 0) {
            return DDI_SUCCESS;
        }
        auto d = std::make_unique<dev_info>();
        d->name = name;
        d->major = it->second->major;
        dip = d.get();
        // Entered before the driver runs, so that driver_getinfo called during attach already
        // finds the dev_info.
        r.attached[name] = std::move(d);
        ops = it->second->ops;
    }
    // Runs unlocked because attach routines call ddi_create_minor_node, which takes the same
    // mutex. A missing routine counts as success.
    int rc = ops->devo_attach != nullptr ? ops->devo_attach(dip, DDI_ATTACH) : DDI_SUCCESS;
    if (rc != DDI_SUCCESS) {
        std::lock_guard<std::mutex> g(r.mu);
        // Removes the nodes the driver made before it failed. They point at the dev_info, which
        // the next line frees.
        std::erase_if(r.nodes, [&](const Node &n) { return n.dip == dip; });
        r.attached.erase(name);
        return DDI_FAILURE;
    }
    return DDI_SUCCESS;
}

int detach_driver(const std::string &name) {
    Registry &r = registry();
    dev_info *dip;
    struct dev_ops *ops;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.drivers.find(name);
        auto at = r.attached.find(name);
        if (it == r.drivers.end() || at == r.attached.end() || it->second->ops == nullptr) {
            return DDI_FAILURE;
        }
        dip = at->second.get();
        ops = it->second->ops;
    }
    int rc = ops->devo_detach != nullptr ? ops->devo_detach(dip, DDI_DETACH) : DDI_SUCCESS;
    // A driver that refuses to detach keeps its dev_info and its nodes, so it stays attached as
    // before.
    if (rc != DDI_SUCCESS) {
        return DDI_FAILURE;
    }
    std::lock_guard<std::mutex> g(r.mu);
    std::erase_if(r.nodes, [&](const Node &n) { return n.dip == dip; });
    r.attached.erase(name);
    return DDI_SUCCESS;
}

// The driver need not be attached: its routine then gets a null dip. The device number travels by
// value inside the pointer argument, not as the address of a dev_t.
int driver_getinfo(const std::string &name, int cmd, dev_t dev, void **result) {
    Registry &r = registry();
    dev_info *dip = nullptr;
    struct dev_ops *ops;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.drivers.find(name);
        if (it == r.drivers.end() || it->second->ops == nullptr || it->second->ops->devo_getinfo == nullptr) {
            return DDI_FAILURE;
        }
        ops = it->second->ops;
        auto at = r.attached.find(name);
        if (at != r.attached.end()) {
            dip = at->second.get();
        }
    }
    return ops->devo_getinfo(dip, static_cast<ddi_info_cmd_t>(cmd),
                             reinterpret_cast<void *>(static_cast<uintptr_t>(dev)), result);
}

int driver_identify(const std::string &driver, const std::string &devname) {
    Registry &r = registry();
    struct dev_ops *ops;
    // A temporary that carries the device name instead of the driver's name. It lives only for the
    // call, so the driver must not keep the pointer.
    dev_info tmp;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.drivers.find(driver);
        if (it == r.drivers.end() || it->second->ops == nullptr ||
            it->second->ops->devo_identify == nullptr) {
            return DDI_NOT_IDENTIFIED;
        }
        ops = it->second->ops;
        tmp.major = it->second->major;
    }
    tmp.name = devname;
    return ops->devo_identify(&tmp);
}

std::vector<NodeInfo> device_nodes() {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<NodeInfo> v;
    v.reserve(r.nodes.size());
    for (const Node &n : r.nodes) {
        v.push_back(NodeInfo{n.name, n.dev, n.spec_type, n.clone});
    }
    return v;
}

// Returns -1 for an unknown driver; real majors start at 1.
int driver_major(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.drivers.find(name);
    return it == r.drivers.end() ? -1 : static_cast<int>(it->second->major);
}

std::vector<std::string> stream_modules() {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<std::string> v;
    for (const auto &m : r.modules) {
        v.push_back(m.first);
    }
    return v;
}

// Registers a driver straight from its stream table, with no linkage and no dev_ops. It gets one
// character node of its own name at minor 0, which goes away with the driver.
int register_driver(const std::string &name, struct streamtab *st, int flags, bool clone) {
    if (name.empty() || !valid_stream_table(st)) {
        return EINVAL;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.drivers.count(name) != 0) {
        return EEXIST;
    }
    // The name becomes a node name as well, so it must not clash with a minor node made by another
    // driver.
    for (const Node &n : r.nodes) {
        if (n.name == name) {
            return EEXIST;
        }
    }
    auto reg = new_driver_locked(r, name, st, flags);
    reg->object = name;
    r.nodes.push_back(Node{name, makedevice(reg->major, 0), S_IFCHR, clone, nullptr, name});
    return 0;
}

// Handles only drivers made by register_driver. One that came from mod_install has ml set, is
// reported as ENOENT and must go through mod_remove.
int unregister_driver(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.drivers.find(name);
    if (it == r.drivers.end() || it->second->ml != nullptr) {
        return ENOENT;
    }
    if (it->second->users.load(std::memory_order_relaxed) != 0) {
        return EBUSY;
    }
    remove_driver_locked(r, it->second);
    return 0;
}

int register_module(const std::string &name, struct streamtab *st, int flags) {
    if (name.empty() || !valid_stream_table(st)) {
        return EINVAL;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.modules.count(name) != 0) {
        return EEXIST;
    }
    new_module_locked(r, name, st, flags)->object = name;
    return 0;
}

// As with drivers, a module that belongs to a linkage gives ENOENT here, and one still in use
// gives EBUSY.
int unregister_module(const std::string &name) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.modules.find(name);
    if (it == r.modules.end() || it->second->ml != nullptr) {
        return ENOENT;
    }
    if (it->second->users.load(std::memory_order_relaxed) != 0) {
        return EBUSY;
    }
    r.modules.erase(it);
    return 0;
}

}  // namespace kr

using kr::Registry;

// Registers what the linkage lists, up to the first null entry or MODMAXLINK. A driver takes the
// name of the object being loaded, so installing one outside load_module gives EINVAL; a STREAMS
// module brings its own name in f_name. No device node is made here.
int mod_install(struct modlinkage *ml) {
    if (ml == nullptr || ml->ml_rev != MODREV_1) {
        return EINVAL;
    }
    Registry &r = kr::registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Check everything first: registration is all or nothing.
    std::set<std::string> drv_names, mod_names;
    for (int i = 0; i < MODMAXLINK && ml->ml_linkage[i] != nullptr; ++i) {
        struct mod_ops *ops = kr::entry_ops(ml->ml_linkage[i]);
        if (ops == &mod_driverops) {
            auto *d = static_cast<struct modldrv *>(ml->ml_linkage[i]);
            struct dev_ops *dv = d->drv_dev_ops;
            if (kr::t_loading == nullptr || dv == nullptr || dv->devo_cb_ops == nullptr ||
                !kr::valid_stream_table(dv->devo_cb_ops->cb_str)) {
                return EINVAL;
            }
            std::string name = kr::t_loading;
            // The set catches clashes inside the linkage itself. Two driver entries would both
            // take the object's name, so the second gives EEXIST.
            if (r.drivers.count(name) != 0 || !drv_names.insert(name).second) {
                return EEXIST;
            }
        } else if (ops == &mod_strmodops) {
            auto *m = static_cast<struct modlstrmod *>(ml->ml_linkage[i]);
            struct fmodsw *f = m->strmod_fmodsw;
            if (f == nullptr || !kr::valid_stream_table(f->f_str)) {
                return EINVAL;
            }
            // Bounded by the array size, so a name that fills f_name without a terminating null is
            // still read correctly.
            std::string name(f->f_name, strnlen(f->f_name, sizeof f->f_name));
            if (name.empty()) {
                return EINVAL;
            }
            if (r.modules.count(name) != 0 || !mod_names.insert(name).second) {
                return EEXIST;
            }
        } else {
            return EINVAL;
        }
    }
    std::string object = kr::t_loading != nullptr ? kr::t_loading : "";
    // Nothing in this pass can be rejected, and the lock has been held since the checks, so the
    // names found free are still free.
    for (int i = 0; i < MODMAXLINK && ml->ml_linkage[i] != nullptr; ++i) {
        struct mod_ops *ops = kr::entry_ops(ml->ml_linkage[i]);
        if (ops == &mod_driverops) {
            auto *d = static_cast<struct modldrv *>(ml->ml_linkage[i]);
            struct cb_ops *cb = d->drv_dev_ops->devo_cb_ops;
            auto reg = kr::new_driver_locked(r, object, cb->cb_str, cb->cb_flag);
            reg->ops = d->drv_dev_ops;
            reg->ml = ml;
            reg->object = object;
        } else {
            auto *m = static_cast<struct modlstrmod *>(ml->ml_linkage[i]);
            struct fmodsw *f = m->strmod_fmodsw;
            std::string name(f->f_name, strnlen(f->f_name, sizeof f->f_name));
            auto reg = kr::new_module_locked(r, name, f->f_str, f->f_flag);
            reg->fsw = f;
            reg->ml = ml;
            reg->object = object;
        }
    }
    return 0;
}

// Removes the registrations made from ml in three steps: collect them and check users under the
// lock, detach without it, then check again and erase under the lock.
int mod_remove(struct modlinkage *ml) {
    Registry &r = kr::registry();
    // Shared pointers keep the registrations alive while the lock is dropped for the detach calls.
    std::vector<std::shared_ptr<kr::Registration>> mine;
    std::vector<std::pair<dev_info *, struct dev_ops *>> to_detach;
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (auto &d : r.drivers) {
            if (d.second->ml == ml) {
                mine.push_back(d.second);
            }
        }
        for (auto &m : r.modules) {
            if (m.second->ml == ml) {
                mine.push_back(m.second);
            }
        }
        if (ml == nullptr || mine.empty()) {
            return EINVAL;
        }
        for (auto &reg : mine) {
            if (reg->users.load(std::memory_order_relaxed) != 0) {
                return EBUSY;
            }
            if (reg->is_driver) {
                auto at = r.attached.find(reg->name);
                if (at != r.attached.end()) {
                    to_detach.emplace_back(at->second.get(), reg->ops);
                }
            }
        }
    }
    // Attached instances are detached before the driver goes away.
    for (auto &[dip, ops] : to_detach) {
        if (ops->devo_detach != nullptr && ops->devo_detach(dip, DDI_DETACH) != DDI_SUCCESS) {
            return EBUSY;
        }
    }
    // The lock was released for the detach calls, so a stream may have acquired a registration
    // meanwhile. The counts are checked for the whole set before anything is erased.
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &reg : mine) {
        if (reg->users.load(std::memory_order_relaxed) != 0) {
            return EBUSY;  // opened while detaching
        }
    }
    for (auto &reg : mine) {
        if (reg->is_driver) {
            kr::remove_driver_locked(r, reg);
        } else {
            r.modules.erase(reg->name);
        }
    }
    return 0;
}

// Returns 1 on success and 0 on bad arguments, not an errno value. It also works before
// mod_install has run, when the name comes from t_loading.
int mod_info(struct modlinkage *ml, struct modinfo *mi) {
    if (ml == nullptr || mi == nullptr || ml->ml_rev != MODREV_1) {
        return 0;
    }
    Registry &r = kr::registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::memset(mi, 0, sizeof *mi);
    mi->mi_rev = ml->ml_rev;
    std::string object;
    for (auto &d : r.drivers) {
        if (d.second->ml == ml) {
            object = d.second->object;
        }
    }
    for (auto &m : r.modules) {
        if (m.second->ml == ml && object.empty()) {
            object = m.second->object;
        }
    }
    if (object.empty() && kr::t_loading != nullptr) {
        object = kr::t_loading;
    }
    // mi_name is a bare pointer, so the string is kept in names, whose elements do not move and
    // are not erased. It stays valid after the module is removed.
    mi->mi_name = r.names.insert(object).first->c_str();
    for (int i = 0; i < MODMAXLINK && ml->ml_linkage[i] != nullptr; ++i) {
        struct mod_ops *ops = kr::entry_ops(ml->ml_linkage[i]);
        const char *info = nullptr;
        // Stays -1 for STREAMS modules and for a driver that is not registered; a registered
        // driver reports its major number.
        int p0 = -1;
        if (ops == &mod_driverops) {
            auto *d = static_cast<struct modldrv *>(ml->ml_linkage[i]);
            info = d->drv_linkinfo;
            for (auto &dr : r.drivers) {
                if (dr.second->ml == ml && dr.second->ops == d->drv_dev_ops) {
                    p0 = static_cast<int>(dr.second->major);
                }
            }
        } else if (ops == &mod_strmodops) {
            info = static_cast<struct modlstrmod *>(ml->ml_linkage[i])->strmod_linkinfo;
        }
        if (info != nullptr) {
            // Copies at most one byte less than the field holds; the memset above has already
            // zeroed the last byte, so long text is cut but still terminated.
            std::strncpy(mi->mi_msinfo[i].msi_linkinfo, info, MODMAXLINKINFOLEN - 1);
        }
        mi->mi_msinfo[i].msi_p0 = p0;
    }
    return 1;
}

// ------------------------------------------------------------ device tree

int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor,
                          const char *node_type, int flag) {
    (void)node_type;
    if (dip == nullptr || name == nullptr || name[0] == '\0' || minor > L_MAXMIN) {
        return DDI_FAILURE;
    }
    Registry &r = kr::registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (const kr::Node &n : r.nodes) {
        if (n.name == name) {
            return DDI_FAILURE;
        }
    }
    r.nodes.push_back(
        kr::Node{name, makedevice(dip->major, minor), spec_type, (flag & CLONE_DEV) != 0, dip, dip->name});
    return DDI_SUCCESS;
}

// A null name removes all nodes that dip created.
void ddi_remove_minor_node(dev_info_t *dip, const char *name) {
    Registry &r = kr::registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::erase_if(r.nodes,
                  [&](const kr::Node &n) { return n.dip == dip && (name == nullptr || n.name == name); });
}

// The pointer refers into the dev_info and is valid only as long as that is: until detach, or
// until the call returns for the temporary that driver_identify passes.
const char *ddi_get_name(dev_info_t *dip) {
    return dip->name.c_str();
}

int ddi_get_instance(dev_info_t *dip) {
    return dip->instance;
}
