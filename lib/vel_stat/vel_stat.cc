// libvel_stat over the control device: every call is one or a few string
// ioctls on the library's one connection (lib/korvo_client), which also
// keeps the event messages that arrive between replies.
//
// A direction name ("simeth0_out") is resolved on every call with
// CBQ_GET_IFACE by interface name and direction, and a class name with
// CBQ_GET_CLASS by name, so that a reconfigured interface (new handles)
// needs nothing refreshed here; while a direction is being configured the
// lookup answers 24, which the caller sees in vel_errno.
#include "vel_stat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "korvo_wire.h"

int vel_errno = 0;

namespace {

std::optional<kr::Client> g_client;

// Rows of list replies asked for per request.
constexpr size_t kPageEntries = 32;
// Directions as the module numbers them, and the longest name it keeps.
constexpr uint32_t kDirIn = 1;
constexpr uint32_t kDirOut = 2;
constexpr size_t kNameMax = 20;

kr::Client *client() {
    if (g_client && g_client->connected()) {
        return &*g_client;
    }
    g_client.reset();
    std::string why;
    g_client = kr::Client::connect(kr::control_socket_path(kr::default_rundir()), &why);
    if (!g_client || !g_client->connected()) {
        g_client.reset();
        vel_errno = VEL_E_CONNECT;
        return nullptr;
    }
    return &*g_client;
}

// One string ioctl: the reply data, or nothing with vel_errno set.  A
// command that answers with its records (reply) must bring back at least
// the request's bytes.
std::optional<std::vector<uint8_t>> call(int cmd, const std::vector<uint8_t> &req, bool reply = true) {
    kr::Client *c = client();
    if (c == nullptr) {
        return std::nullopt;
    }
    kr::CtlReply r = c->ioctl(cmd, req);
    if (!r.ack) {
        vel_errno = VEL_E_IO;
        if (!c->connected()) {
            g_client.reset();
        }
        return std::nullopt;
    }
    if (r.error != 0) {
        vel_errno = r.error;
        return std::nullopt;
    }
    if (reply && r.data.size() < req.size()) {
        vel_errno = VEL_E_REPLY;
        return std::nullopt;
    }
    return std::move(r.data);
}

// The interface name and direction a direction name denotes.
struct Direction {
    std::string ifname;
    uint32_t dir;
};
Direction split_direction(const std::string &name) {
    auto ends_with = [&](const char *suffix) {
        const size_t n = std::strlen(suffix);
        return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (ends_with("_in")) {
        return {name.substr(0, name.size() - 3), kDirIn};
    }
    if (ends_with("_out")) {
        return {name.substr(0, name.size() - 4), kDirOut};
    }
    return {name, kDirOut};
}

cbq_name counted(const std::string &s) {
    cbq_name n{};
    std::memcpy(n.name, s.data(), std::min(s.size(), sizeof n.name - 1));
    n.len = static_cast<uint16_t>(std::min<size_t>(s.size(), 0xffff));
    return n;
}

// The ifhandle of a direction name, or 0 with vel_errno set.
uint32_t resolve_iface(const char *name) {
    if (name == nullptr) {
        vel_errno = VEL_E_INVAL;
        return 0;
    }
    const Direction d = split_direction(name);
    if (d.ifname.empty()) {
        vel_errno = CBQ_E_IFNAME;
        return 0;
    }
    cbq_get_iface_req q{};
    q.ifname = counted(d.ifname);
    q.dir = d.dir;
    auto r = call(CBQ_GET_IFACE, kr::record_of(q));
    if (!r) {
        return 0;
    }
    return cbq_wire_get<cbq_get_iface_req>(r->data()).ifhandle;
}

// The clhandle of a class name on a direction, or 0 with vel_errno set.  A
// direction without a hierarchy holds no class: asking it for one answers
// "class name not found" (17) like any other absent class, which is what
// the command skips.
uint32_t resolve_class(uint32_t ifh, const char *clname) {
    if (clname == nullptr) {
        vel_errno = VEL_E_INVAL;
        return 0;
    }
    const size_t len = std::strlen(clname);
    if (len > kNameMax) {
        vel_errno = CBQ_E_CLNAME;  // no class has such a name
        return 0;
    }
    cbq_get_class_req q{};
    q.ifhandle = ifh;
    q.clname = counted(clname);
    auto r = call(CBQ_GET_CLASS, kr::record_of(q));
    if (!r) {
        if (vel_errno == CBQ_E_NO_ROOT) {
            vel_errno = CBQ_E_CLNAME;
        }
        return 0;
    }
    return cbq_wire_get<cbq_get_class_req>(r->data()).clhandle;
}

// Copies at most size - 1 characters of a name field and a NUL.
void copy_name(char *dst, size_t size, const char *src, size_t srcsize) {
    const size_t n = std::min(strnlen(src, srcsize), size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}

template <typename T>
T *to_malloc(const std::vector<T> &v) {
    T *p = static_cast<T *>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(T)));
    if (p != nullptr && !v.empty()) {
        std::memcpy(p, v.data(), v.size() * sizeof(T));
    }
    return p;
}

}  // namespace

int vel_list_interface_config_v150(vel_iface_v150 **list) {
    if (list == nullptr) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    *list = nullptr;
    std::vector<vel_iface_v150> out;
    uint32_t start = 0;
    do {
        std::vector<uint8_t> req =
            kr::record_of(cbq_list_ifaces_req{start, 0}, kPageEntries * sizeof(cbq_iface_entry));
        auto r = call(CBQ_LIST_IFACES, req);
        if (!r) {
            return -1;
        }
        const auto h = cbq_wire_get<cbq_list_ifaces_req>(r->data());
        if (h.count > kPageEntries) {
            vel_errno = VEL_E_REPLY;
            return -1;
        }
        for (uint32_t i = 0; i < h.count; i++) {
            const auto e = cbq_wire_get<cbq_iface_entry>(r->data() + sizeof h + i * sizeof(cbq_iface_entry));
            std::string name(e.ifname.name, strnlen(e.ifname.name, kNameMax));
            name += e.dir == kDirIn ? "_in" : "_out";
            vel_iface_v150 v{};
            copy_name(v.ifname, sizeof v.ifname, name.c_str(), name.size());
            v.dir = e.dir;
            v.bandwidth = e.bandwidth;
            v.status = e.status;
            out.push_back(v);
        }
        start = h.start;
    } while (start != 0);
    if (out.empty()) {
        return 0;
    }
    *list = to_malloc(out);
    if (*list == nullptr) {
        vel_errno = VEL_E_NOMEM;
        return -1;
    }
    return static_cast<int>(out.size());
}

int vel_list_classes_v150(const char *ifname, const char *clname, vel_class_v150 **list) {
    if (list == nullptr) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    *list = nullptr;
    const uint32_t ifh = resolve_iface(ifname);
    if (ifh == 0) {
        return -1;
    }
    const uint32_t clh = resolve_class(ifh, clname);
    if (clh == 0) {
        // A class that the direction does not have lists nothing: an empty
        // list, not a failure.
        return vel_errno == CBQ_E_CLNAME ? 0 : -1;
    }
    std::vector<vel_class_v150> out;
    uint32_t start = 0;
    do {
        std::vector<uint8_t> req =
            kr::record_of(cbq_cl_list_req{ifh, clh, start, 0}, kPageEntries * sizeof(cbq_cl_pair));
        auto r = call(CBQ_LIST_CL_NAMES, req);
        if (!r) {
            return -1;
        }
        const auto h = cbq_wire_get<cbq_cl_list_req>(r->data());
        if (h.count > kPageEntries) {
            vel_errno = VEL_E_REPLY;
            return -1;
        }
        for (uint32_t i = 0; i < h.count; i++) {
            const auto p = cbq_wire_get<cbq_cl_pair>(r->data() + sizeof h + i * sizeof(cbq_cl_pair));
            vel_class_v150 v{};
            copy_name(v.parent, sizeof v.parent, p.parname.name, kNameMax);
            v.parhandle = p.parhandle;
            copy_name(v.clname, sizeof v.clname, p.clname.name, kNameMax);
            v.clhandle = p.clhandle;
            out.push_back(v);
        }
        start = h.start;
    } while (start != 0);
    *list = to_malloc(out);
    if (*list == nullptr) {
        vel_errno = VEL_E_NOMEM;
        return -1;
    }
    return static_cast<int>(out.size());
}

int vel_get_class_stats_v150(const char *ifname, const char *clname, vel_class_stats_v150 *stats) {
    if (stats == nullptr) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    const uint32_t ifh = resolve_iface(ifname);
    if (ifh == 0) {
        return -1;
    }
    const uint32_t clh = resolve_class(ifh, clname);
    if (clh == 0) {
        return -1;
    }
    auto r = call(CBQ_GET_CL_STATS, kr::record_of(cbq_cl_stats_req{ifh, clh}));
    if (!r) {
        return -1;
    }
    const auto s = cbq_wire_get<cbq_cl_stats_req>(r->data());
    *stats = vel_class_stats_v150{};
    copy_name(stats->ifname, sizeof stats->ifname, ifname, std::strlen(ifname));
    copy_name(stats->clname, sizeof stats->clname, clname, std::strlen(clname));
    stats->npackets = s.npackets;
    stats->nbytes = s.nbytes;
    stats->borrows = s.borrows;
    stats->drops = s.drops;
    stats->bdrops = s.bdrops;
    stats->time = s.time;
    return 0;
}

int vel_reset_class_stats_v150(const char *ifname, const char *clname) {
    const uint32_t ifh = resolve_iface(ifname);
    if (ifh == 0) {
        return -1;
    }
    const uint32_t clh = resolve_class(ifh, clname);
    if (clh == 0) {
        return -1;
    }
    return call(CBQ_RESET_CL_STATS, kr::record_of(cbq_cl_req{ifh, clh}), false) ? 0 : -1;
}

int vel_get_num_classes_v150(const char *ifname) {
    const uint32_t ifh = resolve_iface(ifname);
    if (ifh == 0) {
        return -1;
    }
    auto r = call(CBQ_GET_NUM_CLASSES, kr::record_of(cbq_cl_count_req{ifh, 0, 0}));
    if (!r) {
        return -1;
    }
    return static_cast<int>(cbq_wire_get<cbq_cl_count_req>(r->data()).num);
}

int vel_set_event_mask_v150(uint32_t mask) {
    return call(CBQ_SET_EVENT_MASK, kr::record_of(cbq_u32_req{mask}), false) ? 0 : -1;
}

int vel_enable_signal_v150(int signo) {
    return call(CBQ_ENABLE_SIGNAL, kr::record_of(cbq_signo_req{signo}), false) ? 0 : -1;
}

int vel_get_next_event_v150(void *buf, int flags) {
    (void)flags;
    if (buf == nullptr) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    if (!g_client || !g_client->connected()) {
        return 1;  // no connection, so nothing can be waiting
    }
    std::optional<kr::CtlEvent> e = g_client->read_event(0);
    if (!e) {
        // The module signals once the event is at the stream head, but the
        // host may not have written it to the socket yet.  The host answers
        // an ioctl only after every message that reached the stream head
        // before it, and the client keeps those: one cheap round trip
        // brings in whatever was queued before this call.
        kr::CtlReply r = g_client->ioctl(CBQ_GET_EVENT_MASK, kr::record_of(cbq_u32_req{0}));
        (void)r;
        e = g_client->read_event(0);
    }
    if (!e) {
        return 1;
    }
    std::memset(buf, 0, VEL_EVENT_SIZE);
    std::memcpy(buf, e->raw.data(), std::min<size_t>(e->raw.size(), VEL_EVENT_SIZE));
    return 0;
}

int vel_decode_ifname(const char *ifname, char *buf, int *num) {
    if (ifname == nullptr || buf == nullptr || num == nullptr) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    const Direction d = split_direction(ifname);
    size_t digits = d.ifname.size();
    while (digits > 0 && d.ifname[digits - 1] >= '0' && d.ifname[digits - 1] <= '9') {
        digits--;
    }
    const std::string unit = d.ifname.substr(digits);
    std::string part = d.ifname.substr(0, digits) + (d.dir == kDirIn ? "_in" : "_out");
    if (part.size() >= VEL_NAME_SIZE || unit.size() > 9) {
        vel_errno = VEL_E_INVAL;
        return -1;
    }
    std::memcpy(buf, part.c_str(), part.size() + 1);
    *num = unit.empty() ? -1 : std::atoi(unit.c_str());
    return 0;
}

const char *vel_strerror_v150(int err) {
    switch (err) {
        case VEL_E_CONNECT:
            return "cannot reach the control device";
        case VEL_E_IO:
            return "connection to the control device failed";
        case VEL_E_NOMEM:
            return "out of memory";
        case VEL_E_INVAL:
            return "invalid argument";
        case VEL_E_REPLY:
            return "malformed reply from the control device";
        case CBQ_E_IFNAME:
            return "interface not found";
        case CBQ_E_CONFIGURING:
            return "interface being configured";
        default:
            return kr::cbq_error_text(err);
    }
}

void vel_perror_v150(const char *text) {
    std::fprintf(stderr, "%s: %s\n", text != nullptr ? text : "", vel_strerror_v150(vel_errno));
}

void vel_free_v150(void *list) {
    std::free(list);
}
