// libFuzzer target for korvo's packet path.  One process-wide setup: korvo
// loaded in the simulation engine, pushed on a test sink stream, attached,
// both directions shaping with a small hierarchy whose filters read every
// header field, the fragment timer running.  Beside it, a transparent LAN
// mode box: a router-side interface (shaping both ways with the same
// hierarchy) paired with a LAN-side stream, and this host's own IP and ARP
// streams, all on test sinks.  Each input is one message:
//
//   byte 0   bit 5 clear, the interface: bit 0: inbound (sent up from the
//            driver) / outbound (written from the stream head); bits 1-2:
//            layout (0 one M_DATA block with the MAC header, 1 MAC header
//            alone then the rest, 2 a DL unit-data primitive then the rest,
//            3 the rest split in two blocks); bit 3: filter configuration
//            in progress; bit 4: config mode on the direction
//            bits 6-7 not 0: the rest is an application payload (below)
//            bit 5 set, the LAN mode: bits 0-1: from the router, from the
//            LAN, written above the router side, written above the LAN
//            side; bit 2: NON_PROMISC (else PROMISC); bit 3: the router's
//            MAC configured (else forgotten on both sides: LAN frames are
//            dropped, a router frame teaches it again); bit 4:
//            config mode on the router side's directions; bits 6-7: layout
//            (one block, or two cut after 7 bytes, in the middle, after 13)
//   byte 1   virtual time to advance afterwards, in units of 100 us (the
//            fragment timer runs every millisecond with a 5 ms timeout here);
//            in LAN mode also mcast_mode (1 + its value modulo 3) and, by
//            bit 2, nonip_mode DIRECT
//   rest     the frame's bytes, placed at the end of their data blocks so
//            that a read beyond them is caught
//
// With bit 5 clear and bits 6-7 not 0 the rest is the payload of a packet
// between 10.0.0.1 (this host) and 10.0.0.2, outbound from the host or
// inbound to it, that the harness wraps in its MAC, IPv4 and transport
// headers: by bits 6-7 (1, 2, 3) a TCP segment of an HTTP connection (port
// 80), of an FTP control connection (port 21), or a UDP datagram of TFTP
// (port 69).  TCP
// connections are established first, so that the watchers read the
// payload.  tests/fuzz/seeds holds valid exchanges of each kind.
//
// What comes out at the sink is freed; held and parked packets are
// reclassified after every input, and stored fragments age out.  Flows,
// their URL records and the dynamic filters the watchers make are cleared
// every few thousand inputs.  The module
// keeps packets queued from one input to the next, which libFuzzer's
// per-input leak check takes for leaks: run with -detect_leaks=0, e.g.
//   packet_path_fuzz -detect_leaks=0 -max_len=512 -dict=tests/fuzz/packet_path.dict \
//       corpus/ tests/fuzz/seeds/
#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/log.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "korvo.h"

namespace {

const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

// One sink stream with korvo pushed.
struct Side {
    std::unique_ptr<kr::Stream> stream;
    cbq_module *m = nullptr;
    kr::Sink *sink = nullptr;
};

struct Env {
    std::unique_ptr<kr::SimEngine> engine;
    std::unique_ptr<kr::Stream> stream;
    cbq_module *m = nullptr;
    kr::Sink *sink = nullptr;
    Side router, lan, ip, arp;  // the LAN-mode box
    uint64_t inputs = 0;
};

void need(bool ok) {
    if (!ok) {
        std::abort();
    }
}

uint32_t net32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}

cbq_class *add(ifstate *ifs, const char *name, cbq_class *parent, uint32_t bps, uint32_t max, int prio) {
    cbq_add_class_req r{};
    std::strcpy(r.clname.name, name);
    r.clname.len = static_cast<uint16_t>(std::strlen(name));
    r.bits_per_sec = bps;
    r.bits_per_sec_max = max;
    r.priority = prio;
    int err = 0;
    cbq_class *cl = cbq_newclass(ifs, &r, parent, bps < max ? parent : nullptr, nullptr, &err);
    need(cl != nullptr);
    return cl;
}

template <typename T>
T *item(cbq_filter *f, int kind) {
    T *it = static_cast<T *>(kmem_zalloc(sizeof(T), KM_SLEEP));
    it->kind = kind;
    it->node = cbq_add_obj(&f->items, f->items.tail, it);
    return it;
}

// A filter with an item of every kind but URL, bound to cl.
void bind_filter(cbq_class *cl, uint16_t rport, uint8_t tos) {
    cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
    f->kind = CBQ_OBJ_FILTER;
    std::strcpy(f->flname, "fz");
    f->fllen = 2;
    cbq_init_list(&f->items);
    f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
    cbq_addr_item *l = item<cbq_addr_item>(f, CBQ_OBJ_LOC_ADDR);
    l->addr = net32(0x0a000000);
    l->mask = net32(0xff000000);
    f->loc_items = l;
    cbq_addr_item *r = item<cbq_addr_item>(f, CBQ_OBJ_REM_ADDR);
    f->rem_items = r;  // address 0: any
    cbq_port_item *p = item<cbq_port_item>(f, CBQ_OBJ_PORT);
    p->rport = static_cast<uint16_t>(rport << 8 | rport >> 8);
    f->port_items = p;
    cbq_tos_item *t = item<cbq_tos_item>(f, CBQ_OBJ_TOS);
    t->tos_in_mask = 0xf0;
    t->tos_in_match = tos;
    f->tos_items = t;
    cbq_node *b = cbq_add_obj(&cl->filters, nullptr, f);
    b->handle = f->node->handle;
    f->ref_count++;
}

// A filter of one URL item (host "srv", path beginning "/v"), bound to cl.
void bind_url_filter(cbq_class *cl) {
    cbq_filter *f = static_cast<cbq_filter *>(kmem_zalloc(sizeof(cbq_filter), KM_SLEEP));
    f->kind = CBQ_OBJ_FILTER;
    std::strcpy(f->flname, "fzurl");
    f->fllen = 5;
    cbq_init_list(&f->items);
    f->node = cbq_add_obj(&cbq_filters, cbq_filters.tail, f);
    cbq_url_item *u = item<cbq_url_item>(f, CBQ_OBJ_URL_ITEM);
    auto set = [](cbq_url_token *t, const char *text, int32_t type) {
        t->type = type;
        t->len = static_cast<uint32_t>(std::strlen(text));
        t->text = static_cast<char *>(kmem_zalloc(t->len + 1, KM_SLEEP));
        std::memcpy(t->text, text, t->len);
    };
    set(&u->url.tok[CBQ_URL_HOST], "srv", 2);
    set(&u->url.tok[CBQ_URL_PATH], "/v", 3);
    f->url_items = u;
    cbq_node *b = cbq_add_obj(&cl->filters, nullptr, f);
    b->handle = f->node->handle;
    f->ref_count++;
}

void hierarchy(ifstate *ifs) {
    std::memset(&ifs->ifd, 0, sizeof ifs->ifd);
    ifs->ifd.link_bits_per_sec = 10000000;
    ifs->ifd.maxpkt_ = 1500;
    ifs->ifd.wrr_mode = ifs->dir == CBQ_DIR_OUT ? 1 : 0;
    cbq_class *root = add(ifs, "root", nullptr, 10000000, 10000000, 0);
    root->node->handle = CBQ_HDL_ROOT;
    ifs->ifd.root_class = root;
    cbq_class *a = add(ifs, "a", root, 3000000, 10000000, 1);
    cbq_class *b = add(ifs, "b", root, 2000000, 2000000, 7);
    cbq_class *a1 = add(ifs, "a1", a, 1000000, 3000000, 2);
    bind_url_filter(a1);
    bind_filter(a, 80, 0x10);
    bind_filter(b, 53, 0x00);
    ifs->status = 3;
    ifs->frag_timer.age = 5000000;  // ns
    ifs->frag_timer.period = 1000;  // us
    ifs->sched_timer.id = qtimeout(ifs->q, cbq_sched_timer, ifs, 5);
    ifs->frag_timer.id =
        qtimeout(ifs->q, cbq_frag_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->frag_timer.period)));
}

const uint8_t kRouterMac[6] = {0x02, 0, 0, 0, 1, 1};
const uint8_t kOurMac[6] = {0x02, 0, 0, 0, 0, 0xaa};

Side side(kr::SimEngine &engine, cbq_list *list, int kind, const char *name) {
    Side s;
    int err = 0;
    cred_t cr{};
    s.stream = kr::Stream::open_node(kr::kSinkName, cr, &err);
    need(s.stream != nullptr && s.stream->push("korvo") == 0);
    engine.run_until_idle();
    s.m = static_cast<cbq_module *>(s.stream->top_wq()->q_ptr);
    s.sink = kr::sink_of(*s.stream);
    cbq_module *m = s.m;
    m->node = cbq_add_obj(list, list->tail, m);
    m->kind = kind;
    m->in.ifhandle = cbq_free_ifhandle(list);
    m->out.ifhandle = cbq_free_ifhandle(list);
    std::strcpy(m->ifname, name);
    m->ifname_len = static_cast<uint16_t>(std::strlen(name));
    m->mac_addr_sz = 14;
    m->dl_mac_type = DL_ETHER;
    return s;
}

// What the pairing command sets on one direction, and the redirection of
// the inbound side into the peer stream.
void pair(ifstate *ifs, int mode, ifstate *peer, kr::Stream &peer_stream) {
    ifs->iface_mode = mode;
    ifs->peer_ifhandle = peer->ifhandle;
    ifs->peer_ifstate = peer;
    ifs->router_addr[0] = net32(0x0a010001);
    ifs->router_addr[1] = net32(0xac100901);
    ifs->nrouter_addr = 2;
    ifs->local_netmask = net32(0xffffff00);
    ifs->router_net[0] = ifs->router_addr[0] & ifs->local_netmask;
    ifs->router_net[1] = ifs->router_addr[1] & ifs->local_netmask;
    ifs->local_addr = net32(0x0a010002);
    std::memcpy(ifs->our_mac, kOurMac, 6);
    ifs->module->in.next_q = peer_stream.head_wq();
}

Env &env() {
    static Env *e = [] {
        auto *x = new Env;
        kr::set_console_stderr(false);  // the LAN mode's warnings, once per frame
        x->engine = std::make_unique<kr::SimEngine>();
        need(kr::load_module(kKorvo) == 0);
        need(kr::attach_driver("korvo") == DDI_SUCCESS);
        need(kr::sink_install() == 0);
        int err = 0;
        cred_t cr{};
        x->stream = kr::Stream::open_node(kr::kSinkName, cr, &err);
        need(x->stream != nullptr && x->stream->push("korvo") == 0);
        x->engine->run_until_idle();
        x->m = static_cast<cbq_module *>(x->stream->top_wq()->q_ptr);
        x->sink = kr::sink_of(*x->stream);
        cbq_module *m = x->m;
        m->node = cbq_add_obj(&cbq_modules, cbq_modules.tail, m);
        m->kind = CBQ_OBJ_MODULE;
        m->in.ifhandle = cbq_free_ifhandle(&cbq_modules);
        m->out.ifhandle = cbq_free_ifhandle(&cbq_modules);
        std::strcpy(m->ifname, "fuzz0");
        m->ifname_len = 5;
        m->mac_addr_sz = 14;
        m->dl_mac_type = DL_ETHER;
        // Outbound directions scan their rings and inbound ones schedule
        // by the index, which the hierarchy is too small to get otherwise:
        // both paths run.
        const uint32_t index_min = korvo_sched_index_min;
        hierarchy(&m->out);
        korvo_sched_index_min = 0;
        hierarchy(&m->in);
        korvo_sched_index_min = index_min;

        x->router = side(*x->engine, &cbq_modules, CBQ_OBJ_MODULE, "rtrfz0");
        x->lan = side(*x->engine, &cbq_lans, CBQ_OBJ_LAN_MODULE, "lanfz0");
        x->ip = side(*x->engine, &cbq_modules, CBQ_OBJ_MODULE, "ipfz0");
        x->arp = side(*x->engine, &cbq_arps, CBQ_OBJ_ARP_MODULE, "ipfz0");
        cbq_module *r = x->router.m, *l = x->lan.m;
        pair(&r->in, CBQ_IFACE_PAIRED, &l->in, *x->lan.stream);
        pair(&r->out, CBQ_IFACE_PAIRED, &l->out, *x->lan.stream);
        pair(&l->in, CBQ_LAN_MODE, &r->in, *x->router.stream);
        pair(&l->out, CBQ_LAN_MODE, &r->out, *x->router.stream);
        hierarchy(&r->out);
        korvo_sched_index_min = 0;
        hierarchy(&r->in);
        korvo_sched_index_min = index_min;
        need(m->in.ifd.sched_indexed_ == 1 && r->in.ifd.sched_indexed_ == 1 &&
             m->out.ifd.sched_indexed_ == 0);
        return x;
    }();
    return *e;
}

// A block whose data [rptr, wptr) ends at the end of its data block.
mblk_t *block_of(const uint8_t *p, size_t n, int type = M_DATA) {
    // Data blocks above the platform's largest size class are allocations
    // of their own.
    mblk_t *mp = allocb(n + 4096, BPRI_HI);
    if (mp == nullptr) {
        return nullptr;
    }
    DB_TYPE(mp) = static_cast<uchar_t>(type);
    mp->b_wptr = mp->b_datap->db_lim;
    mp->b_rptr = mp->b_wptr - n;
    if (n != 0) {
        std::memcpy(mp->b_rptr, p, n);
    }
    return mp;
}

mblk_t *message(bool in, int layout, const uint8_t *p, size_t n) {
    const size_t mac = in ? 0 : 14;  // inbound fast-path packets come without it
    switch (layout) {
        case 0:
            return block_of(p, n);
        case 1: {
            const size_t h = n < 14 ? n : 14;
            mblk_t *mp = block_of(p, h);
            if (mp != nullptr) {
                mp->b_cont = block_of(p + h, n - h);
            }
            return mp;
        }
        case 2: {
            dl_unitdata_req_t u{};
            u.dl_primitive = in ? DL_UNITDATA_IND : DL_UNITDATA_REQ;
            mblk_t *mp = block_of(reinterpret_cast<const uint8_t *>(&u), sizeof u, M_PROTO);
            const size_t skip = n < mac ? n : mac;
            if (mp != nullptr) {
                mp->b_cont = block_of(p + skip, n - skip);
            }
            return mp;
        }
        default: {
            const size_t h = n / 2;
            mblk_t *mp = block_of(p, h);
            if (mp != nullptr) {
                mp->b_cont = block_of(p + h, n - h);
            }
            return mp;
        }
    }
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A frame (MAC header first when outbound) around an application payload
// of kind 0 HTTP, 1 FTP control, 2 TFTP, 3 a second HTTP connection; seq
// and ack as given.  Checksums are left 0: korvo does not verify them.
std::vector<uint8_t> app_frame(bool in, int kind, uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t *p,
                               size_t n) {
    static const uint16_t ports[4] = {80, 21, 69, 80};
    const bool udp = kind == 2;
    const size_t th = udp ? 8 : 20;
    const size_t total = std::min<size_t>(20 + th + n, 65535);
    n = total - 20 - th;
    std::vector<uint8_t> f(in ? 0 : 14, 0);
    if (!in) {
        f[12] = 0x08;
    }
    const size_t ip = f.size();
    f.resize(ip + total, 0);
    uint8_t *h = f.data() + ip;
    h[0] = 0x45;
    put16(h + 2, static_cast<uint32_t>(total));
    h[8] = 64;
    h[9] = udp ? 17 : 6;
    const uint32_t local = 0x0a000001, remote = 0x0a000002;
    const uint16_t lport = static_cast<uint16_t>(kind == 3 ? 1026 : 1025), rport = ports[kind];
    const uint32_t src = in ? remote : local, dst = in ? local : remote;
    put16(h + 12, src >> 16);
    put16(h + 14, src & 0xffff);
    put16(h + 16, dst >> 16);
    put16(h + 18, dst & 0xffff);
    uint8_t *t = h + 20;
    put16(t, in ? rport : lport);
    put16(t + 2, in ? lport : rport);
    if (udp) {
        put16(t + 4, static_cast<uint32_t>(th + n));
    } else {
        put16(t + 4, seq >> 16);
        put16(t + 6, seq & 0xffff);
        put16(t + 8, ack >> 16);
        put16(t + 10, ack & 0xffff);
        t[12] = 5 << 4;
        t[13] = flags;
        put16(t + 14, 65535);
    }
    if (n != 0) {
        std::memcpy(t + th, p, n);
    }
    return f;
}

void send(Env &e, bool in, int layout, const std::vector<uint8_t> &f) {
    mblk_t *mp = message(in, layout, f.data(), f.size());
    if (mp == nullptr) {
        return;
    }
    if (in) {
        e.sink->send_up(mp);
    } else {
        e.stream->write(mp);
    }
    e.engine->run_until_idle();
}

// Unbinds and deletes the filters the FTP and TFTP watchers made.
void drop_dynamic_filters() {
    for (cbq_node *n = cbq_modules.head; n != nullptr; n = n->next) {
        cbq_module *m = static_cast<cbq_module *>(n->obj);
        for (ifstate *ifs : {&m->in, &m->out}) {
            for (cbq_node *c = ifs->classes.head; c != nullptr; c = c->next) {
                cbq_class *cl = static_cast<cbq_class *>(c->obj);
                cbq_node *next;
                for (cbq_node *b = cl->filters.head; b != nullptr; b = next) {
                    next = b->next;
                    cbq_filter *f = static_cast<cbq_filter *>(b->obj);
                    if (std::strncmp(f->flname, "intern_filt", 11) == 0) {
                        f->ref_count--;
                        cbq_del_obj(&cl->filters, b, 0);
                    }
                }
            }
        }
    }
    cbq_node *next;
    for (cbq_node *n = cbq_filters.head; n != nullptr; n = next) {
        next = n->next;
        uint8_t req[8];
        const uint32_t count = 1;
        std::memcpy(req, &count, 4);
        std::memcpy(req + 4, &n->handle, 4);
        uint8_t *pp = req;
        cbq_errblk err{};
        if (std::strncmp(static_cast<cbq_filter *>(n->obj)->flname, "intern_filt", 11) == 0) {
            (void)cbq_del_filter(&pp, req + sizeof req, CBQ_DEL_FILTER, &err);
        }
    }
}

}  // namespace

// A LAN-mode frame through the box; what it sent anywhere is freed.
void lan_input(Env &e, const uint8_t *data, size_t size) {
    const uint8_t ctl = data[0];
    cbq_module *r = e.router.m, *l = e.lan.m;
    for (ifstate *x : {&r->in, &r->out, &l->in, &l->out}) {
        x->iptrans_mode = (ctl & 4) != 0 ? 2 : 1;
        x->mcast_mode = 1 + data[1] % 3;
        x->nonip_mode = (data[1] & 4) != 0 ? 2 : 0;
    }
    for (ifstate *x : {&r->in, &l->in}) {
        if ((ctl & 8) != 0) {
            std::memcpy(x->router_mac, kRouterMac, 6);
            x->know_router = 1;
        } else {
            x->know_router = 0;  // learnt again from a sound frame of the router
        }
    }
    r->in.configuring = r->out.configuring = (ctl & 16) != 0 ? 1 : 0;

    const uint8_t *p = data + 2;
    const size_t n = size - 2;
    const size_t cuts[4] = {n, 7, n / 2, 13};
    const size_t cut = cuts[ctl >> 6] < n ? cuts[ctl >> 6] : n;
    mblk_t *mp = block_of(p, cut);
    if (mp != nullptr && cut < n) {
        mp->b_cont = block_of(p + cut, n - cut);
    }
    if (mp != nullptr) {
        switch (ctl & 3) {
            case 0:
                e.router.sink->send_up(mp);
                break;
            case 1:
                e.lan.sink->send_up(mp);
                break;
            case 2:
                e.router.stream->write(mp);
                break;
            default:
                e.lan.stream->write(mp);
                break;
        }
    }
    e.engine->run_until_idle();
    e.engine->advance(static_cast<hrtime_t>(data[1]) * 100000);
    for (ifstate *x : {&r->in, &r->out}) {
        x->configuring = 0;
        cbq_reclassq(x, 0);
    }
    e.engine->run_until_idle();
    for (Side *s : {&e.router, &e.lan, &e.ip, &e.arp}) {
        while (s->stream->read()) {
        }
        s->sink->clear();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    Env &e = env();
    if ((data[0] & 0x20) != 0) {
        lan_input(e, data, size);
        return 0;
    }
    const uint8_t ctl = data[0];
    const bool in = (ctl & 1) != 0;
    ifstate *ifs = in ? &e.m->in : &e.m->out;
    cbq_fl_configuring = (ctl & 8) != 0 ? 1 : 0;
    ifs->configuring = (ctl & 16) != 0 ? 1 : 0;

    const int layout = (ctl >> 1) & 3;
    if ((ctl >> 6) != 0) {
        const int kind = (ctl >> 6) - 1;
        if (kind != 2) {
            // The handshake, then the segment; the sequence numbers are
            // not looked at.
            send(e, false, 0, app_frame(false, kind, 0x02, 1, 0, nullptr, 0));
            send(e, true, 0, app_frame(true, kind, 0x12, 1, 2, nullptr, 0));
            send(e, false, 0, app_frame(false, kind, 0x10, 2, 2, nullptr, 0));
        }
        send(e, in, layout, app_frame(in, kind, 0x18, 2, 2, data + 2, size - 2));
    } else {
        mblk_t *mp = message(in, layout, data + 2, size - 2);
        if (mp != nullptr) {
            if (in) {
                e.sink->send_up(mp);
            } else {
                e.stream->write(mp);
            }
        }
        e.engine->run_until_idle();
    }
    e.engine->advance(static_cast<hrtime_t>(data[1]) * 100000);

    // Held and parked packets get their reclassification; what reached the
    // stream head or the sink is freed.
    cbq_fl_configuring = 0;
    for (ifstate *x : {&e.m->in, &e.m->out}) {
        x->configuring = 0;
        cbq_reclassq(x, 0);
    }
    while (e.stream->read()) {
    }
    e.sink->clear();
    if (++e.inputs % 4096 == 0) {
        cbq_flush_frag_tbl(&e.m->in);
        cbq_flush_frag_tbl(&e.m->out);
        cbq_flush_flow_tbl(&e.m->out, 2);
        e.sink->clear();
    }
    if (e.inputs % 256 == 0) {
        drop_dynamic_filters();
    }
    return 0;
}
