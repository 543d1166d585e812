// libFuzzer target for the control socket: the bytes clients send, through
// korvo-host's frame reader and request runner (control_frame.h) to korvo's
// control ioctl dispatcher, in the simulation engine.  One process-wide
// setup: korvo loaded, one module stream attached as interface "fuzz0"
// (ifhandles 2 and 3).  Each input plays three clients -- two privileged,
// one ordinary user -- and is a sequence of segments:
//
//   byte 0       bits 0-1: the client (value % 3); bit 7: its connection
//                closes first (the daemon's resets the configuration) and a
//                new one takes its place
//   bytes 1-2    n, little-endian
//   n bytes      what that client sends next (cut to what the input has)
//
// A daemon request (KRF_DAEMON, every op and flag) goes through what the
// configuration daemon does before it asks the kernel (prepare_request:
// privilege, korvoctl's policy reader within its bounds, the checks, a dry
// run's plan against the policy held); a change it accepts becomes the
// policy held for the rest of the input.  Its answer is framed as the host
// frames it.
//
// A malformed frame closes its connection, as in the host.  Every answer
// and every message that comes up is framed as the host frames it and must
// fit the protocol's limits.  After each input every connection closes,
// and the kernel must hold exactly what it held before the input.
//
// With KORVO_FUZZ_SEED_DIR set, the initialisation first writes a seed
// corpus there: a valid request of every command code, a daemon request
// of every op and flag from a privileged client and from the user, and a
// few conversations (a whole configuration, events, two clients, a policy
// loaded and then changed, an alias bomb).
//   KORVO_FUZZ_SEED_DIR=corpus control_socket_fuzz -max_len=8192 corpus/
#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "control_frame.h"
#include "daemon.h"
#include "korvo.h"

namespace {

const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};
constexpr uint32_t kIfOut = 3;  // fuzz0 out
constexpr int kClients = 3;

void need(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "control_socket_fuzz: %s\n", what);
        std::abort();
    }
}

cred_t cred_of(int client) {
    return client == 2 ? cred_t{1000, 1000, 0} : cred_t{0, 0, 0};
}

struct Client {
    std::unique_ptr<kr::Stream> stream;
    korvo_host::FrameReader reader;
    cred_t cred{};
};

struct Env {
    std::unique_ptr<kr::SimEngine> engine;
    std::unique_ptr<kr::Stream> iface;
    kr::KmemStats base{};
    uint64_t inputs = 0;
    korvoctl::Policy held;  // what the daemon's requests of this input left
    korvohost::DaemonLimits limits;
};

Env &env() {
    static Env *e = [] {
        auto *x = new Env;
        x->engine = std::make_unique<kr::SimEngine>();
        need(kr::load_module(kKorvo) == 0, "cannot load korvo");
        need(kr::attach_driver("korvo") == DDI_SUCCESS, "cannot attach korvo");
        need(kr::sink_install() == 0, "cannot install the sink");
        int err = 0;
        x->iface = kr::Stream::open_node(kr::kSinkName, cred_t{}, &err);
        need(x->iface != nullptr && x->iface->push("korvo") == 0, "cannot push korvo");
        x->engine->run_until_idle();
        auto *m = static_cast<cbq_module *>(x->iface->top_wq()->q_ptr);
        m->node = cbq_add_obj(&cbq_modules, cbq_modules.tail, m);
        m->kind = CBQ_OBJ_MODULE;
        m->in.ifhandle = cbq_free_ifhandle(&cbq_modules);
        m->out.ifhandle = cbq_free_ifhandle(&cbq_modules);
        need(m->out.ifhandle == kIfOut, "unexpected ifhandle");
        std::strcpy(m->ifname, "fuzz0");
        m->ifname_len = 5;
        m->mac_addr_sz = 14;
        m->dl_mac_type = DL_ETHER;
        x->base = kr::kmem_stats();
        // The daemon's bounds, scaled down so that one input stays quick;
        // what they guard is the same.
        x->limits.policy.max_nodes = 50000;
        x->limits.policy.max_scalar_bytes = 1U << 20;
        x->limits.policy.max_filter_items = 5000;
        x->limits.policy.max_filters = 256;
        x->limits.policy.max_classes = 256;
        x->limits.policy.max_class_filters = 5000;
        x->limits.job_budget = std::chrono::milliseconds(500);
        return x;
    }();
    return *e;
}

void open_client(Client &c, int i) {
    int err = 0;
    c.cred = cred_of(i);
    c.stream = kr::Stream::open_node("korvo", c.cred, &err);
    need(c.stream != nullptr, "cannot open the control device");
    c.reader.clear();
}

void close_client(Env &e, Client &c) {
    c.stream->close();
    c.stream.reset();
    c.reader.clear();
    e.engine->run_until_idle();
}

// A frame as the host writes it: within the limits, and its header true.
void check_frame(const std::vector<uint8_t> &head, size_t body) {
    need(head.size() >= sizeof(krf_header), "short frame");
    auto h = cbq_wire_get<krf_header>(head.data());
    need(h.magic == KRF_MAGIC && h.version == KRF_VERSION, "bad frame header");
    need(h.length <= KRF_MAX_PAYLOAD, "frame above KRF_MAX_PAYLOAD");
    need(h.length == head.size() - sizeof h + body, "frame length does not match its bytes");
    if (h.type == KRF_ACK || h.type == KRF_NAK) {
        auto a = cbq_wire_get<krf_ack>(head.data() + sizeof h);
        need(a.count == body && a.count <= KRF_MAX_DATA, "acknowledgement count wrong");
        need(h.type == KRF_ACK || a.count == 0, "NAK with data");
    } else {
        need(h.type == KRF_DATA, "unknown frame type");
    }
}

// A daemon request, as the daemon takes it up to the kernel.
void run_daemon(Client &c, korvo_host::Request &r) {
    Env &e = env();
    korvohost::DaemonRequest req{r.dop,
                                 r.dflags,
                                 std::move(r.text),
                                 drv_priv(&c.cred) == 0,
                                 c.cred.cr_uid,
                                 static_cast<int32_t>(c.cred.cr_pid)};
    korvohost::PreparedChange ch;
    std::optional<korvohost::DaemonReply> rep = korvohost::prepare_request(req, e.held, e.limits, &ch);
    if (rep) {
        need(rep->status == KRF_DST_OK || rep->status == KRF_DST_FAILED || rep->status == KRF_DST_NOT_PRIV,
             "unknown daemon status");
        need(req.privileged || rep->status != KRF_DST_OK ||
                 (req.op == KRF_DOP_APPLY && (req.flags & KRF_DFL_DRY_RUN) != 0),
             "an unprivileged request got further than a dry run");
    } else if (ch.change) {
        need(req.privileged, "an unprivileged request was let change the configuration");
        e.held = std::move(ch.wanted);
        rep = korvohost::DaemonReply{KRF_DST_OK, ch.name + " applied\n", ""};
    } else {
        rep = korvohost::DaemonReply{KRF_DST_OK, "", ""};
    }
    const std::vector<uint8_t> f = korvo_host::daemon_reply_frame(r.tag, rep->status, rep->out, rep->err);
    need(f.size() >= sizeof(krf_header) + sizeof(krf_daemon_reply), "short daemon reply");
    auto h = cbq_wire_get<krf_header>(f.data());
    auto d = cbq_wire_get<krf_daemon_reply>(f.data() + sizeof h);
    need(h.magic == KRF_MAGIC && h.version == KRF_VERSION && h.type == KRF_DAEMON_REPLY && h.tag == r.tag,
         "bad daemon reply header");
    need(h.length <= KRF_MAX_PAYLOAD && h.length == f.size() - sizeof h, "daemon reply length wrong");
    need(d.out_len <= h.length - sizeof d, "daemon reply output beyond its frame");
}

// Runs the whole frame the client's reader holds, as the host would.
// false when it was malformed (the connection is then closed).
bool run_frame(Client &c) {
    korvo_host::Request r;
    std::string why;
    if (!c.reader.take(&r, &why)) {
        return false;
    }
    if (r.daemon) {
        run_daemon(c, r);
        return true;
    }
    if (r.refuse != 0) {
        check_frame(korvo_host::nak_frame(r.tag, r.refuse), 0);
        return true;
    }
    korvo_host::RequestRun run(std::move(r));
    size_t pieces = 0;
    while (!run.done()) {
        korvo_host::RequestRun::Piece p = run.next();
        run.answer(c.stream->ioctl(p.cmd, p.data, p.with_data));
        need(++pieces <= run.pieces(), "more pieces than planned");
    }
    size_t count = run.data().size();
    std::vector<uint8_t> head =
        korvo_host::ack_frame_head(run.tag(), run.type() == M_IOCACK, run.error(), run.rval(), &count);
    check_frame(head, count);
    while (auto m = c.stream->read()) {
        check_frame(korvo_host::data_frame(*m), 0);
    }
    return true;
}

// Feeds bytes to a client; false when its connection is to be closed.
bool feed(Client &c, const uint8_t *p, size_t n) {
    while (n > 0) {
        size_t take = std::min(c.reader.want(), n);
        std::memcpy(c.reader.room(take), p, take);
        std::string why;
        if (!c.reader.commit(take, &why)) {
            return false;
        }
        p += take;
        n -= take;
        if (c.reader.want() == 0 && !run_frame(c)) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------- seeds

std::vector<uint8_t> frame(int cmd, const std::vector<uint8_t> &data, uint32_t tag = 1, bool nodata = false) {
    std::vector<uint8_t> out(sizeof(krf_header) + sizeof(krf_ioctl));
    krf_header h{KRF_MAGIC, KRF_VERSION, KRF_IOCTL, static_cast<uint32_t>(sizeof(krf_ioctl) + data.size()),
                 tag};
    krf_ioctl io{cmd, nodata ? static_cast<uint32_t>(KRF_IOC_NODATA) : 0U};
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &io, sizeof io);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void segment(std::vector<uint8_t> &out, int client, const std::vector<uint8_t> &bytes, bool reopen = false) {
    out.push_back(static_cast<uint8_t>(client | (reopen ? 0x80 : 0)));
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <typename T>
std::vector<uint8_t> rec(const T &v, size_t extra = 0) {
    return kr::record_of(v, extra);
}

// A valid record for every command code.
std::vector<uint8_t> record_for(int cmd) {
    const uint32_t root = 0xfffe;
    switch (cmd) {
        case CBQ_ENTER_CONFIG:
        case CBQ_LEAVE_CONFIG:
        case CBQ_CLEAR_HIERARCHY:
            return kr::ifh_record(kIfOut);
        case CBQ_SET_IF_STATUS:
            return kr::if_status_record(kIfOut, 1);
        case CBQ_SET_IF_INFO: {
            kr::IfInfo i;
            i.ifhandle = kIfOut;
            return kr::if_info_record(i);
        }
        case CBQ_FL_CONFIG_ENTER:
        case CBQ_FL_CONFIG_LEAVE:
            return kr::fl_config_record();
        case CBQ_ADD_FILTER: {
            kr::FilterItem it;
            it.type = CBQ_FL_ITEM_PORT;
            it.rport = 80;
            it.proto = 6;
            return kr::add_filter_record("web", 0, std::span(&it, 1));
        }
        case CBQ_RESET_FILTER:
        case CBQ_DEL_FILTER: {
            const uint32_t h = 1;
            return kr::fl_handles_record(std::span(&h, 1));
        }
        case CBQ_ADD_CLASS: {
            kr::ClassSpec c;
            c.ifhandle = kIfOut;
            c.name = "root";
            c.bits_per_sec = c.bits_per_sec_max = 10000000;
            return kr::add_class_record(c);
        }
        case CBQ_ADD_CL_FILTER:
        case CBQ_DEL_CL_FILTER: {
            const uint32_t h = 1;
            return kr::cl_filter_record(kIfOut, root, std::span(&h, 1));
        }
        case CBQ_SET_EVENT_MASK:
            return kr::u32_record(0x3ff);
        case CBQ_ENABLE_SIGNAL:
            return kr::signo_record(10);
        case CBQ_DISABLE_SIGNAL:
            return kr::signo_record(0);
        case CBQ_GET_NUM_IFACES:
        case CBQ_GET_EVENT_MASK:
            return kr::u32_record(0);
        case CBQ_LIST_IFACES:
            return rec(cbq_list_ifaces_req{0, 0}, 4 * sizeof(cbq_iface_entry));
        case CBQ_GET_IFACE: {
            cbq_get_iface_req r{};
            r.ifhandle = kIfOut;
            r.ifname = kr::make_name("fuzz0");
            return rec(r);
        }
        case CBQ_GET_NUM_FL:
            return kr::num_fl_record();
        case CBQ_LIST_FL:
            return kr::list_fl_record(0, 4);
        case CBQ_GET_FILTER:
            return kr::get_filter_record(1, 0, 4);
        case CBQ_GET_NUM_CLASSES:
            return rec(cbq_cl_count_req{kIfOut, 0, 0});
        case CBQ_GET_NUM_CL_FL:
            return rec(cbq_cl_count_req{kIfOut, root, 0});
        case CBQ_LIST_CL_NAMES:
            return rec(cbq_cl_list_req{kIfOut, 0, 0, 0}, 4 * sizeof(cbq_cl_pair));
        case CBQ_GET_CL_FL:
            return rec(cbq_cl_list_req{kIfOut, root, 0, 0}, 4 * sizeof(cbq_cl_fl_entry));
        case CBQ_GET_CLASS: {
            cbq_get_class_req r{};
            r.ifhandle = kIfOut;
            r.clhandle = root;
            return rec(r);
        }
        case CBQ_GET_CL_STATS: {
            cbq_cl_stats_req r{};
            r.ifhandle = kIfOut;
            r.clhandle = root;
            return rec(r);
        }
        case CBQ_RESET_CL_STATS:
            return rec(cbq_cl_req{kIfOut, root});
        case CBQ_SET_BUF_SIZE:
            return kr::u32_record(4096);
        case CBQ_MOD_CLASS:
            return std::vector<uint8_t>(36, 0);
        case CBQ_DEL_CLASS:
            return rec(cbq_cl_req{kIfOut, root});
        case CBQ_GET_NUM_CL_FLOWS:
            return rec(cbq_cl_count_req{kIfOut, root, 0});
        case CBQ_GET_CL_FLOW_STATS:
            return std::vector<uint8_t>(24 + 64, 0);
        default:
            return std::vector<uint8_t>(16, 0);
    }
}

std::vector<uint8_t> daemon_frame(uint32_t op, uint32_t flags, const std::string &text, uint32_t tag = 1) {
    std::vector<uint8_t> out(sizeof(krf_header) + sizeof(krf_daemon));
    krf_header h{KRF_MAGIC, KRF_VERSION, KRF_DAEMON, static_cast<uint32_t>(sizeof(krf_daemon) + text.size()),
                 tag};
    krf_daemon d{op, flags};
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &d, sizeof d);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

const char *const kSeedPolicy = R"(filters:
  - name: web
    items:
      - port: {remote: 80, proto: tcp}
      - subnet: {local: 10.0.0.0/24}
      - url: {host: [example.com, exact], path_start: [/img, prefix]}
  - name: voice
    items: [{tos: {mask: 0xe0, match: 0x20}}, {address: {remote: 10.0.1.1}}]
interfaces:
  - name: fuzz0
    direction: out
    status: shape
    scheduler: prr
    classes:
      - {name: root, rate: 10M}
      - {name: web, parent: root, rate: 4M, max: 8M, priority: 1, filters: [web], flow_reports: true}
      - {name: voice, parent: root, rate: 2M, tos_mark: {mask: 0xfc, mark: 0x28}, filters: [voice]}
      - {name: other, parent: root, rate: 1M, default: true}
lan:
  - {router_side: fuzz0, lan_side: fuzz1, router_addresses: [10.1.0.1], our_mac: "02:00:00:00:00:aa"}
)";

// The text each daemon op takes.
std::string daemon_text(uint32_t op) {
    switch (op) {
        case KRF_DOP_LOAD:
        case KRF_DOP_APPLY:
            return kSeedPolicy;
        case KRF_DOP_STATUS:
            return "fuzz0 out stats";
        case KRF_DOP_STATS:
            return "fuzz0 out";
        default:
            return "";
    }
}

void write_seed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir + "/" + name;
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

void write_seeds(const std::string &dir) {
    char name[32];
    for (int cmd = 0x5101; cmd <= 0x5126; cmd++) {
        std::vector<uint8_t> s;
        segment(s, 0, frame(cmd, record_for(cmd)));
        std::snprintf(name, sizeof name, "cmd-%04x", cmd);
        write_seed(dir, name, s);
        // The same from the ordinary user, twice over in one request.
        std::vector<uint8_t> two = record_for(cmd);
        std::vector<uint8_t> again = two;
        two.insert(two.end(), again.begin(), again.end());
        s.clear();
        segment(s, 2, frame(cmd, two, 7));
        std::snprintf(name, sizeof name, "user-%04x", cmd);
        write_seed(dir, name, s);
    }
    // A whole configuration, queried by the other clients, then the
    // daemon's close.
    std::vector<uint8_t> s;
    for (int cmd : {CBQ_SET_EVENT_MASK}) {
        segment(s, 1, frame(cmd, record_for(cmd)));
    }
    for (int cmd : {CBQ_ENTER_CONFIG, CBQ_ADD_CLASS}) {
        segment(s, 0, frame(cmd, record_for(cmd)));
    }
    kr::ClassSpec other;
    other.ifhandle = kIfOut;
    other.name = "other";
    other.bits_per_sec = other.bits_per_sec_max = 1000000;
    other.priority = 1;
    other.parhandle = 0xfffe;
    other.isdefault = true;
    segment(s, 0, frame(CBQ_ADD_CLASS, kr::add_class_record(other)));
    for (int cmd : {CBQ_FL_CONFIG_ENTER, CBQ_ADD_FILTER, CBQ_FL_CONFIG_LEAVE, CBQ_ADD_CL_FILTER,
                    CBQ_SET_IF_STATUS, CBQ_LEAVE_CONFIG}) {
        segment(s, 0, frame(cmd, record_for(cmd)));
    }
    for (int cmd : {CBQ_GET_NUM_IFACES, CBQ_LIST_IFACES, CBQ_GET_IFACE, CBQ_LIST_FL, CBQ_GET_FILTER,
                    CBQ_GET_NUM_CLASSES, CBQ_LIST_CL_NAMES, CBQ_GET_CLASS, CBQ_GET_CL_FL, CBQ_GET_CL_STATS}) {
        segment(s, 2, frame(cmd, record_for(cmd)));
    }
    segment(s, 1, frame(CBQ_RESET_CL_STATS, record_for(CBQ_RESET_CL_STATS)));
    segment(s, 0, {}, true);
    segment(s, 1, frame(CBQ_GET_NUM_IFACES, record_for(CBQ_GET_NUM_IFACES)));
    write_seed(dir, "configure", s);
    // A request split over segments, and one without a data block.
    s.clear();
    std::vector<uint8_t> f = frame(CBQ_GET_EVENT_MASK, std::vector<uint8_t>(4 * 600, 0));
    segment(s, 2, std::vector<uint8_t>(f.begin(), f.begin() + 20));
    segment(s, 1, frame(CBQ_SET_EVENT_MASK, {}, 2, true));
    segment(s, 2, std::vector<uint8_t>(f.begin() + 20, f.end()));
    write_seed(dir, "split", s);
    // Every daemon op with every flag, from a privileged client and from
    // the user.
    for (uint32_t op = 0; op <= KRF_DOP_STATS + 1; op++) {
        for (uint32_t flags = 0; flags <= (KRF_DFL_DRY_RUN | KRF_DFL_JSON); flags++) {
            for (int client : {0, 2}) {
                s.clear();
                segment(s, client, daemon_frame(op, flags, daemon_text(op)));
                std::snprintf(name, sizeof name, "daemon-%u-%u-%s", op, flags, client == 0 ? "root" : "user");
                write_seed(dir, name, s);
            }
        }
    }
    // A policy loaded, changed, dry-run by the user against it, reset.
    s.clear();
    segment(s, 0, daemon_frame(KRF_DOP_LOAD, 0, kSeedPolicy));
    std::string changed = kSeedPolicy;
    changed.replace(changed.find("rate: 4M"), 8, "rate: 5M");
    segment(s, 2, daemon_frame(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, changed, 2));
    segment(s, 0, daemon_frame(KRF_DOP_STATUS, 0, "fuzz0 out tos", 3));
    segment(s, 0, daemon_frame(KRF_DOP_APPLY, 0, changed, 4));
    segment(s, 0, daemon_frame(KRF_DOP_RESET, 0, "", 5));
    write_seed(dir, "daemon-conversation", s);
    // Aliases of aliases: refused by what they expand to.
    std::string bomb = "a0: &a0 {port: {remote: 80}}\n";
    for (int k = 1; k < 8; k++) {
        bomb += "a" + std::to_string(k) + ": &a" + std::to_string(k) + " [";
        for (int j = 0; j < 10; j++) {
            bomb += std::string(j != 0 ? ", " : "") + "*a" + std::to_string(k - 1);
        }
        bomb += "]\n";
    }
    bomb += "filters:\n  - name: x\n    items: *a7\n";
    s.clear();
    segment(s, 2, daemon_frame(KRF_DOP_APPLY, KRF_DFL_DRY_RUN, bomb));
    write_seed(dir, "daemon-alias-bomb", s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = std::getenv("KORVO_FUZZ_SEED_DIR"); dir != nullptr && *dir != '\0') {
        write_seeds(dir);
    }
    (void)env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Env &e = env();
    e.held = korvoctl::Policy{};
    Client clients[kClients];
    for (int i = 0; i < kClients; i++) {
        open_client(clients[i], i);
    }
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t sel = data[at];
        size_t n = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        n = std::min(n, size - at);
        Client &c = clients[sel % kClients];
        if ((sel & 0x80) != 0) {
            close_client(e, c);
            open_client(c, sel % kClients);
        }
        if (!feed(c, data + at, n)) {
            close_client(e, c);
            open_client(c, sel % kClients);
        }
        at += n;
    }
    for (Client &c : clients) {
        close_client(e, c);
    }
    // What the input built went with the daemon's stream; the kernel holds
    // what it held before.
    kr::KmemStats st = kr::kmem_stats();
    need(cbq_daemon_minor == -1 && cbq_drivers.count == 0, "a control stream outlived its connection");
    need(st.bytes == e.base.bytes && st.blocks == e.base.blocks && st.mblks == e.base.mblks,
         "kernel memory left over after the input");
    if (++e.inputs % 4096 == 0) {
        kr::clear_signal_records();
    }
    return 0;
}
