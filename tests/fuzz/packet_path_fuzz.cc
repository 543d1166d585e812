// libFuzzer target for korvo's packet path.  One process-wide setup: korvo
// loaded in the simulation engine, pushed on a test sink stream, attached,
// both directions shaping with a small hierarchy whose filters read every
// header field, the fragment timer running.  Each input is one message:
//
//   byte 0   bit 0: inbound (sent up from the driver) / outbound (written
//            from the stream head); bits 1-2: layout (0 one M_DATA block
//            with the MAC header, 1 MAC header alone then the rest, 2 a DL
//            unit-data primitive then the rest, 3 the rest split in two
//            blocks); bit 3: filter configuration in progress; bit 4:
//            config mode on the direction
//   byte 1   virtual time to advance afterwards, in units of 100 us (the
//            fragment timer runs every millisecond with a 5 ms timeout here)
//   rest     the frame's bytes, placed at the end of their data blocks so
//            that a read beyond them is caught
//
// What comes out at the sink is freed; held and parked packets are
// reclassified after every input, and stored fragments age out.  The module
// keeps packets queued from one input to the next, which libFuzzer's
// per-input leak check takes for leaks: run with -detect_leaks=0, e.g.
//   packet_path_fuzz -detect_leaks=0 -max_len=512 corpus/
#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/sinkdrv.h>
#include <platform/stream_head.h>

#include <sys/dlpi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "korvo.h"

namespace {

const kr::ModuleEntry kKorvo = {"korvo", _init, _fini, _info};

struct Env {
    std::unique_ptr<kr::SimEngine> engine;
    std::unique_ptr<kr::Stream> stream;
    cbq_module *m = nullptr;
    kr::Sink *sink = nullptr;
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
    add(ifs, "a1", a, 1000000, 3000000, 2);
    bind_filter(a, 80, 0x10);
    bind_filter(b, 53, 0x00);
    ifs->status = 3;
    ifs->frag_timer.age = 5000000;  // ns
    ifs->frag_timer.period = 1000;  // us
    ifs->sched_timer.id = qtimeout(ifs->q, cbq_sched_timer, ifs, 5);
    ifs->frag_timer.id =
        qtimeout(ifs->q, cbq_frag_timer, ifs, drv_usectohz(static_cast<clock_t>(ifs->frag_timer.period)));
}

Env &env() {
    static Env *e = [] {
        auto *x = new Env;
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
        hierarchy(&m->out);
        hierarchy(&m->in);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    Env &e = env();
    const uint8_t ctl = data[0];
    const bool in = (ctl & 1) != 0;
    ifstate *ifs = in ? &e.m->in : &e.m->out;
    cbq_fl_configuring = (ctl & 8) != 0 ? 1 : 0;
    ifs->configuring = (ctl & 16) != 0 ? 1 : 0;

    mblk_t *mp = message(in, (ctl >> 1) & 3, data + 2, size - 2);
    if (mp != nullptr) {
        if (in) {
            e.sink->send_up(mp);
        } else {
            e.stream->write(mp);
        }
    }
    e.engine->run_until_idle();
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
        e.sink->clear();
    }
    return 0;
}
