// The flow table: flows, class flows and items as packets are classified
// and leave, flow events, the periodic expiry pass with its pairing, the
// flushes, the protection of flows being read, the TCP handshake tracker,
// and the class flow statistics query.  Every scenario ends with zero
// outstanding kernel memory (the fixture's teardown).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvo_shaping_fixture.h"

using namespace korvo_test;

namespace {

constexpr int64_t kSec = 1'000'000'000;

// A conversation as the outbound side names it: local 10.0.0.1:1025,
// remote 10.0.0.2:80, TCP.
struct Tuple {
    uint32_t laddr = 0x0100000a;
    uint32_t raddr = 0x0200000a;
    uint16_t lport = 0x0104;
    uint16_t rport = 0x5000;
    uint8_t proto = 6;
};

// A decoded flow event: the head's name, its entries and URL texts.
struct FlowEvent {
    uint32_t code;
    std::string name;
    std::vector<cbq_flow_entry> entries;
    std::vector<std::string> urls;  // texts following the block, in order
};

FlowEvent decode(const Event &e) {
    FlowEvent out{e.code, e.name, {}, {}};
    cbq_event_flows ev;
    std::memcpy(&ev, e.raw.data(), sizeof ev);
    for (uint32_t i = 0; i < ev.count && i < CBQ_FLOW_EV_MAX; i++) {
        out.entries.push_back(ev.entry[i]);
    }
    size_t at = CBQ_EVENT_SIZE;
    while (at < e.raw.size()) {
        const char *p = reinterpret_cast<const char *>(e.raw.data() + at);
        const size_t n = strnlen(p, e.raw.size() - at);
        out.urls.emplace_back(p, n);
        at += n + 1;
    }
    return out;
}

std::string name_of(const cbq_name &n) {
    return std::string(n.name, strnlen(n.name, sizeof n.name));
}

class FlowsTest : public ShapingFixture {
protected:
    void SetUp() override {
        ShapingFixture::SetUp();
        engine().advance(kSec);  // times below are then never 0
        out_ = &mod_->out;
        in_ = &mod_->in;
        root_out_ = add_root(10'000'000, true);
        ifs_ = in_;
        root_in_ = add_root(10'000'000, true);
        ifs_ = out_;
        out_->status = 1;
        in_->status = 1;
        ctl_ = open_control();
        ASSERT_NE(ctl_, nullptr);
        subscribe(*ctl_, CBQ_EV_NEW_FLOW | CBQ_EV_FLOW_STATS);
    }

    // A class of direction s under its root.
    cbq_class *klass(ifstate *s, const std::string &name, int32_t fl_event = 0, uint8_t mask = 0,
                     uint8_t mark = 0) {
        ifstate *keep = ifs_;
        ifs_ = s;
        cbq_class *root = s == out_ ? root_out_ : root_in_;
        cbq_class *cl = add_class(name, root, 1'000'000, 1'000'000, 1, nullptr, mask, mark);
        ifs_ = keep;
        if (cl != nullptr) {
            cl->send_fl_event = fl_event;
        }
        return cl;
    }

    // One IP packet of tuple t through the queueing entry of direction s on
    // class cl (sent at once in statuses 1 and 2, queued in 3).  Returns
    // the packet's flow.
    cbq_flow *send(ifstate *s, cbq_class *cl, const Tuple &t = Tuple{}, uint8_t tos = 0, uint32_t len = 100,
                   cbq_url *url = nullptr, cbq_dtgm *dtgm = nullptr, uint8_t tcp_flags = 0) {
        pkt_info pkt;
        mblk_t *mp = ip_packet(tos, t.proto, len, &pkt);
        pkt.laddr = t.laddr;
        pkt.raddr = t.raddr;
        pkt.lport = t.lport;
        pkt.rport = t.rport;
        pkt.url = url;
        pkt.tcp_flags = tcp_flags;
        pkt.dir = static_cast<int32_t>(s->dir);
        mutex_enter(&mod_->lock);
        cbq_queue_packet(s, cl, mp, dtgm, &pkt);
        mutex_exit(&mod_->lock);
        return pkt.flow;
    }

    // A URL record owned by flow f, as the HTTP extraction keeps them.
    cbq_url *url(cbq_flow *f, const std::string &host, const std::string &path) {
        cbq_url *u = static_cast<cbq_url *>(kmem_zalloc(sizeof(cbq_url), KM_SLEEP));
        u->kind = CBQ_OBJ_URL;
        auto set = [](cbq_url_token &tok, const std::string &s) {
            tok.len = static_cast<uint32_t>(s.size());
            tok.text = static_cast<char *>(kmem_zalloc(s.size() + 1, KM_SLEEP));
            std::memcpy(tok.text, s.data(), s.size());
        };
        set(u->tok[CBQ_URL_HOST], host);
        set(u->tok[CBQ_URL_PATH], path);
        u->len = static_cast<uint32_t>(host.size() + path.size());
        u->node = cbq_add_obj(&f->urls, f->urls.tail, u);
        return u;
    }

    std::vector<FlowEvent> flow_events() {
        std::vector<FlowEvent> out;
        for (const Event &e : take_events(*ctl_)) {
            out.push_back(decode(e));
        }
        return out;
    }

    size_t nflows() const {
        size_t n = 0;
        for (const cbq_list &b : mod_->flows) {
            n += b.count;
        }
        return n;
    }

    static cbq_item *item(cbq_cl_flow *l, size_t i = 0) {
        cbq_node *n = l->items.head;
        while (n != nullptr && i-- > 0) {
            n = n->next;
        }
        return n != nullptr ? static_cast<cbq_item *>(n->obj) : nullptr;
    }

    // Arms the flow timers of both directions now, as the status command does.
    void arm_flow_timers() {
        for (ifstate *s : {out_, in_}) {
            s->flow_timer.id =
                qtimeout(s->q, cbq_flow_timer, s, drv_usectohz(static_cast<clock_t>(s->flow_timer.period)));
        }
    }

    ifstate *out_ = nullptr;
    ifstate *in_ = nullptr;
    cbq_class *root_out_ = nullptr;
    cbq_class *root_in_ = nullptr;
    kr::Stream *ctl_ = nullptr;
};

// ------------------------------------------------------------ recording

TEST_F(FlowsTest, BothDirectionsOfAConnectionShareOneFlow) {
    cbq_class *a = klass(out_, "a");
    cbq_class *b = klass(in_, "b");
    cbq_flow *f = send(out_, a);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(send(in_, b), f);  // the reply names the same local and remote ends
    EXPECT_EQ(send(out_, a), f);
    EXPECT_EQ(nflows(), 1u);
    EXPECT_EQ(f->tcp_state, -3);
    ASSERT_EQ(f->out_cl_flows.count, 1u);
    ASSERT_EQ(f->in_cl_flows.count, 1u);
    cbq_cl_flow *lo = cbq_find_cl_flow(f, a, CBQ_DIR_OUT);
    cbq_cl_flow *li = cbq_find_cl_flow(f, b, CBQ_DIR_IN);
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(item(lo)->npackets, 2u);
    EXPECT_EQ(item(lo)->nbytes, 200u);
    EXPECT_EQ(item(li)->npackets, 1u);
    // Each class lists the flow once; the node is the class's flow handle.
    EXPECT_EQ(a->cl_flows.count, 1u);
    EXPECT_EQ(a->cl_flows.head->obj, f);
    EXPECT_EQ(lo->class_node, a->cl_flows.head);
}

TEST_F(FlowsTest, ItemsSplitByTosByteAndByUrlRecord) {
    cbq_class *a = klass(out_, "a");
    cbq_flow *f = send(out_, a, Tuple{}, 0x10);
    send(out_, a, Tuple{}, 0x08);
    send(out_, a, Tuple{}, 0x10);
    cbq_url *u1 = url(f, "h", "/1");
    cbq_url *u2 = url(f, "h", "/1");  // same text, another request
    send(out_, a, Tuple{}, 0x10, 100, u1);
    send(out_, a, Tuple{}, 0x10, 100, u2);
    cbq_cl_flow *l = cbq_find_cl_flow(f, a, CBQ_DIR_OUT);
    ASSERT_EQ(l->items.count, 4u);
    EXPECT_EQ(item(l, 0)->npackets, 2u);
    EXPECT_EQ(item(l, 1)->tos, 0x08u);
    EXPECT_EQ(item(l, 2)->url, u1);
    EXPECT_EQ(item(l, 3)->url, u2);
}

TEST_F(FlowsTest, NewFlowEventsOnlyForReportingClassesWithTheTosAsItArrived) {
    out_->status = 2;
    cbq_class *quiet = klass(out_, "quiet");
    cbq_class *loud = klass(out_, "loud", 1, 0xfc, 0xb8);
    send(out_, quiet);
    EXPECT_TRUE(flow_events().empty());
    Tuple t;
    t.lport = 0x0204;
    send(out_, loud, t, 0x03);
    send(out_, loud, t, 0x03);  // same cl_flow: no second event
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].code, CBQ_EV_NEW_FLOW);
    EXPECT_EQ(evs[0].name, "krsink0");  // the bare interface name
    ASSERT_EQ(evs[0].entries.size(), 1u);
    const cbq_flow_entry &e = evs[0].entries[0];
    EXPECT_EQ(name_of(e.out_clname), "loud");
    EXPECT_EQ(e.out_clname.len, 4);
    EXPECT_EQ(e.in_clname.len, 0);
    EXPECT_EQ(e.out_tos, 0x03);  // before marking
    EXPECT_EQ(e.lport, 0x0204);
    EXPECT_EQ(e.out_npackets, 0u);
    // The same class in the other direction is another cl_flow.
    cbq_class *loud_in = klass(in_, "loud_in", 1);
    send(in_, loud_in, t);
    evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(name_of(evs[0].entries[0].in_clname), "loud_in");
}

TEST_F(FlowsTest, ItemsCountTheTosByteAsSent) {
    struct Case {
        int32_t status;
        uint32_t tos;
    };
    const Case cases[] = {{1, 0x03}, {2, 0xbb}, {3, 0xbb}};
    for (const Case &c : cases) {
        out_->status = c.status;
        cbq_class *m = klass(out_, "m" + std::to_string(c.status), 0, 0xfc, 0xb8);
        set_credit(m, 1'000'000, 1'000'000);
        Tuple t;
        t.lport = static_cast<uint16_t>(c.status);
        cbq_flow *f = send(out_, m, t, 0x03);
        cbq_cl_flow *l = cbq_find_cl_flow(f, m, CBQ_DIR_OUT);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(item(l)->tos, c.tos) << "status " << c.status;
    }
    out_->status = 1;
}

TEST_F(FlowsTest, CountersWrapModuloTheLimit) {
    cbq_class *a = klass(out_, "a");
    cbq_flow *f = send(out_, a);
    cbq_item *it = item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT));
    it->npackets = 0x80000000U;
    it->nbytes = 0x7fffff9cU;  // + 100 gives 0x80000000
    send(out_, a);
    EXPECT_EQ(it->npackets, 2u);
    EXPECT_EQ(it->nbytes, 1u);
}

TEST_F(FlowsTest, LaterFragmentsCountInTheFlowOfTheFirst) {
    cbq_class *a = klass(out_, "a");
    cbq_dtgm d{};
    cbq_flow *f = send(out_, a, Tuple{}, 0, 100, nullptr, &d);
    EXPECT_EQ(d.flow, f);
    Tuple noports;  // a later fragment carries no ports
    noports.lport = 0;
    noports.rport = 0;
    pkt_info pkt;
    mblk_t *mp = ip_packet(0, 6, 100, &pkt);
    pkt.laddr = noports.laddr;
    pkt.raddr = noports.raddr;
    pkt.flow = d.flow;  // as the classification entry presets it
    mutex_enter(&mod_->lock);
    cbq_queue_packet(out_, a, mp, nullptr, &pkt);
    mutex_exit(&mod_->lock);
    EXPECT_EQ(pkt.flow, f);
    EXPECT_EQ(item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT))->npackets, 2u);
    EXPECT_EQ(nflows(), 1u);
}

TEST_F(FlowsTest, QueuedPacketsCountWhenTheSchedulerReleasesThem) {
    out_->status = 3;
    cbq_class *a = klass(out_, "a");
    set_credit(a, -1'000'000'000, -1'000'000'000);  // overlimit: the packet waits
    cbq_flow *f = send(out_, a, Tuple{}, 0, 500);
    cbq_item *it = item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT));
    EXPECT_EQ(a->q_.count, 1u);
    EXPECT_EQ(it->npackets, 0u);
    set_credit(a, 1'000'000, 1'000'000);
    cbq_deque(out_);
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(it->npackets, 1u);
    EXPECT_EQ(it->nbytes, 500u);
}

TEST_F(FlowsTest, ShortMemoryLeavesThePacketUnrecordedButSent) {
    cbq_class *a = klass(out_, "a");
    // A new flow takes the flow record (which holds its first cl_flow and
    // item and their list nodes) and the class's node, and the table's
    // first flow the 5-tuple index; failing any later allocation leaves
    // nothing out.
    for (uint64_t n = 1; n <= 7; n++) {
        Tuple t;
        t.lport = static_cast<uint16_t>(0x1000 + n);
        kr::fail_nth_alloc(n, kr::FAULT_KMEM);
        const size_t sent = sink()->count();
        send(out_, a, t);
        kr::clear_alloc_faults();
        EXPECT_EQ(sink()->count(), sent + 1) << n;
    }
    // A later packet of each flow completes what a shortage left out.
    for (uint64_t n = 1; n <= 7; n++) {
        Tuple t;
        t.lport = static_cast<uint16_t>(0x1000 + n);
        cbq_flow *f = send(out_, a, t);
        ASSERT_NE(f, nullptr) << n;
        cbq_cl_flow *l = cbq_find_cl_flow(f, a, CBQ_DIR_OUT);
        ASSERT_NE(l, nullptr) << n;
        EXPECT_GE(item(l)->npackets, 1u) << n;
    }
}

// ------------------------------------------------------------ lookups
//
// The packet path finds a packet's cl_flow and item in its flow record's
// slots and, beyond them, in the module's record index; the lists stay the
// records' order and handles.  These compare every lookup with a walk of
// the lists, as records come and go, and with the index's chains taken
// away (the lookups then walk).

cbq_cl_flow *walk_cl_flow(cbq_flow *f, const cbq_class *cl, uint32_t dir) {
    for (cbq_node *n = cbq_dir_cl_flows(f, dir)->head; n != nullptr; n = n->next) {
        cbq_cl_flow *l = static_cast<cbq_cl_flow *>(n->obj);
        if (l->cl == cl) {
            return l;
        }
    }
    return nullptr;
}

cbq_item *walk_item(const cbq_cl_flow *l, uint32_t tos, const cbq_url *u) {
    for (cbq_node *n = l->items.head; n != nullptr; n = n->next) {
        cbq_item *it = static_cast<cbq_item *>(n->obj);
        if (it->tos == tos && it->url == u) {
            return it;
        }
    }
    return nullptr;
}

TEST_F(FlowsTest, LookupsAgreeWithAWalkOfTheListsAsRecordsComeAndGo) {
    std::vector<cbq_class *> outs{klass(out_, "o0"), klass(out_, "o1"), klass(out_, "o2")};
    std::vector<cbq_class *> ins{klass(in_, "i0"), klass(in_, "i1")};
    const uint8_t toses[] = {0x00, 0x08, 0x10, 0x20};
    std::vector<Tuple> tuples(5);
    for (size_t i = 0; i < tuples.size(); i++) {
        tuples[i].lport = static_cast<uint16_t>(0x3000 + i);
    }
    std::vector<cbq_flow *> flows(tuples.size(), nullptr);
    std::vector<std::vector<cbq_url *>> urls(tuples.size());

    // Every lookup of every flow, class, direction, TOS byte and URL
    // record against the walk, and the index holding exactly the records
    // outside their slots.
    auto check = [&](const char *when) {
        uint32_t outside_clf = 0;
        uint32_t outside_items = 0;
        for (size_t i = 0; i < flows.size(); i++) {
            cbq_flow *f = flows[i];
            if (f == nullptr) {
                continue;
            }
            for (uint32_t dir : {CBQ_DIR_IN, CBQ_DIR_OUT}) {
                for (cbq_node *n = cbq_dir_cl_flows(f, dir)->head; n != nullptr; n = n->next) {
                    const cbq_cl_flow *l = static_cast<cbq_cl_flow *>(n->obj);
                    outside_clf += l != &f->slots[dir == CBQ_DIR_IN ? 1 : 0];
                    for (cbq_node *in = l->items.head; in != nullptr; in = in->next) {
                        outside_items += static_cast<cbq_item *>(in->obj) != &l->first;
                    }
                }
                for (cbq_class *cl : dir == CBQ_DIR_OUT ? outs : ins) {
                    cbq_cl_flow *l = cbq_find_cl_flow(f, cl, dir);
                    ASSERT_EQ(l, walk_cl_flow(f, cl, dir)) << when << " flow " << i << " " << cl->clname;
                    if (l == nullptr) {
                        continue;
                    }
                    std::vector<cbq_url *> us = urls[i];
                    us.push_back(nullptr);
                    for (uint8_t tos : toses) {
                        for (cbq_url *u : us) {
                            ASSERT_EQ(is_item_in_cl_flow(l, tos, u), walk_item(l, tos, u))
                                << when << " flow " << i << " " << cl->clname << " tos " << int(tos);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(mod_->nclf_idx, outside_clf) << when;
        EXPECT_EQ(mod_->nitem_idx, outside_items) << when;
    };

    std::mt19937 rng(38);
    for (int step = 0; step < 600; step++) {
        const size_t i = rng() % tuples.size();
        if (step % 50 == 49) {
            // A reset frees one class's records, slots included.
            std::vector<cbq_class *> &side = rng() % 2 != 0 ? outs : ins;
            cbq_class *cl = side[rng() % side.size()];
            ifstate *keep = ifs_;
            ifs_ = (&side == &outs) ? out_ : in_;
            uint8_t rec[8];
            const cbq_cl_req req{ifs_->ifhandle, cl->node->handle};
            std::memcpy(rec, &req, sizeof req);
            uint8_t *p = rec;
            cbq_errblk err{};
            ASSERT_EQ(cbq_reset_cl_stats(&p, &err), 0);
            ifs_ = keep;
            flow_events();
            check("after a reset");
            continue;
        }
        const bool out = rng() % 3 != 0;
        std::vector<cbq_class *> &side = out ? outs : ins;
        cbq_url *u = nullptr;
        if (flows[i] != nullptr && rng() % 4 == 0) {
            if (urls[i].size() < 3) {
                urls[i].push_back(url(flows[i], "h", "/" + std::to_string(urls[i].size())));
            }
            u = urls[i][rng() % urls[i].size()];
        }
        cbq_flow *f = send(out ? out_ : in_, side[rng() % side.size()], tuples[i], toses[rng() % 4], 100, u);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(flows[i] == nullptr || flows[i] == f);
        flows[i] = f;
        if (step % 20 == 0) {
            check("while sending");
        }
    }
    check("at the end");

    // Without the chains (no memory for them) the lookups walk, with the
    // same answers.
    ASSERT_NE(mod_->clf_idx, nullptr);
    ASSERT_NE(mod_->item_idx, nullptr);
    cbq_cl_flow **clf = mod_->clf_idx;
    cbq_item **items = mod_->item_idx;
    mod_->clf_idx = nullptr;
    mod_->item_idx = nullptr;
    check("without the chains");
    mod_->clf_idx = clf;
    mod_->item_idx = items;
}

// An index whose first chain array could not be had counts its records
// but holds none of them; a later insertion that gets an array must not
// leave those out, or their lookups miss and a second record of the same
// key is made.  Each case fails the array's allocation at the record's
// first packet (the allocations before it: the flow record; the class's
// node and the cl_flow record; the item record) and sends more records of
// the same kind, then the first key again.
TEST_F(FlowsTest, RecordsMadeWhileAnIndexHadNoArrayAreFoundLater) {
    struct Case {
        const char *what;
        uint64_t nth;  // allocation that is the index's array
        int kind;      // 0 flows, 1 cl_flows, 2 items
    };
    const Case cases[] = {{"5-tuple index", 2, 0}, {"cl_flow index", 3, 1}, {"item index", 2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cbq_class *> cls;
        for (int i = 0; i < 4; i++) {
            cls.push_back(klass(out_, std::string(c.what).substr(0, 4) + std::to_string(i)));
        }
        Tuple t;
        t.lport = static_cast<uint16_t>(0x4000 + c.kind * 0x100);
        if (c.kind != 0) {
            send(out_, cls[0], t, 0x04);  // the flow, its slot and its item slot
        }
        // The record whose index array fails, then more of the same kind.
        for (int i = 0; i < 4; i++) {
            Tuple ti = t;
            cbq_class *cl = cls[0];
            uint8_t tos = 0x04;
            if (c.kind == 0) {
                ti.lport = static_cast<uint16_t>(t.lport + i);
            } else if (c.kind == 1) {
                cl = cls[i];
            } else {
                tos = static_cast<uint8_t>(0x10 + i);
            }
            const int faulted = c.kind == 1 ? 1 : 0;  // cls[0] has the slot
            if (i == faulted) {
                kr::fail_nth_alloc(c.nth, kr::FAULT_KMEM);
            }
            if (c.kind != 1 || i != 0) {
                send(out_, cl, ti, tos);
            }
            kr::clear_alloc_faults();
            if (i == faulted) {
                // The fault fell on the array: one record, counted, no array.
                const bool no_array[] = {mod_->flow_idx == nullptr && mod_->nflows == 1,
                                         mod_->clf_idx == nullptr && mod_->nclf_idx == 1,
                                         mod_->item_idx == nullptr && mod_->nitem_idx == 1};
                ASSERT_TRUE(no_array[c.kind]);
            }
        }
        // Every key again: found, not made twice.
        const size_t flows_before = nflows();
        cbq_flow *f = nullptr;
        for (int i = 0; i < 4; i++) {
            Tuple ti = t;
            cbq_class *cl = cls[0];
            uint8_t tos = 0x04;
            if (c.kind == 0) {
                ti.lport = static_cast<uint16_t>(t.lport + i);
            } else if (c.kind == 1) {
                cl = cls[i];
            } else {
                tos = static_cast<uint8_t>(0x10 + i);
            }
            f = send(out_, cl, ti, tos);
            ASSERT_NE(f, nullptr);
            cbq_cl_flow *l = cbq_find_cl_flow(f, cl, CBQ_DIR_OUT);
            ASSERT_NE(l, nullptr) << i;
            EXPECT_EQ(l, walk_cl_flow(f, cl, CBQ_DIR_OUT)) << i;
            cbq_item *it = is_item_in_cl_flow(l, tos, nullptr);
            ASSERT_NE(it, nullptr) << i;
            EXPECT_EQ(it->npackets, 2u) << i;
        }
        EXPECT_EQ(nflows(), flows_before);
        if (c.kind == 1) {
            EXPECT_EQ(f->out_cl_flows.count, 4u);
        }
        if (c.kind == 2) {
            EXPECT_EQ(cbq_find_cl_flow(f, cls[0], CBQ_DIR_OUT)->items.count, 5u);
        }
    }
}

// A sender that varies the TOS byte of one conversation makes an item per
// value: each is found in one short chain, never by a walk of the 256.
TEST_F(FlowsTest, EveryTosByteOfOneFlowIsFoundInAShortChain) {
    cbq_class *a = klass(out_, "a");
    cbq_flow *f = nullptr;
    for (int tos = 0; tos < 256; tos++) {
        f = send(out_, a, Tuple{}, static_cast<uint8_t>(tos));
    }
    cbq_cl_flow *l = cbq_find_cl_flow(f, a, CBQ_DIR_OUT);
    ASSERT_EQ(l, &f->slots[0]);
    ASSERT_EQ(l->items.count, 256u);
    EXPECT_EQ(mod_->nitem_idx, 255u);  // all but the slot's
    uint32_t longest = 0;
    for (uint32_t c = 0; c < mod_->item_idx_size; c++) {
        uint32_t n = 0;
        for (cbq_item *it = mod_->item_idx[c]; it != nullptr; it = it->idx_next) {
            n++;
        }
        longest = std::max(longest, n);
    }
    // The keys hash the records' addresses, which differ from run to run:
    // 255 records over the chains gave a longest chain of 4 to 6, and 7 in
    // 3 of 200 runs; beyond 10 is a broken hash (well under one run in
    // ten thousand by chance), and far from a walk of 256.
    EXPECT_LE(longest, 10u);
    for (int tos = 0; tos < 256; tos++) {
        cbq_item *it = is_item_in_cl_flow(l, static_cast<uint8_t>(tos), nullptr);
        ASSERT_NE(it, nullptr) << tos;
        EXPECT_EQ(it->tos, static_cast<uint32_t>(tos));
        EXPECT_EQ(it->npackets, 1u);
    }
}

// A slot freed by a reset is taken by the next record; the lists keep the
// order in which the records came and hand out fresh handles, as separate
// allocations did, so the class flow query and the events see no change.
TEST_F(FlowsTest, AFreedSlotIsTakenAgainAndTheListsKeepOrderAndHandles) {
    cbq_class *a = klass(out_, "a");
    cbq_class *b = klass(out_, "b");
    cbq_class *c = klass(out_, "c");
    cbq_flow *f = send(out_, a);
    send(out_, b);
    cbq_cl_flow *out_slot = &f->slots[0];
    ASSERT_EQ(cbq_find_cl_flow(f, a, CBQ_DIR_OUT), out_slot);
    cbq_cl_flow *lb = cbq_find_cl_flow(f, b, CBQ_DIR_OUT);
    ASSERT_NE(lb, nullptr);
    EXPECT_NE(lb, out_slot);
    EXPECT_EQ(mod_->nclf_idx, 1u);
    // The reply fills the inbound slot.
    cbq_class *d = klass(in_, "d");
    send(in_, d);
    EXPECT_EQ(cbq_find_cl_flow(f, d, CBQ_DIR_IN), &f->slots[1]);
    EXPECT_EQ(cbq_find_cl_flow(f, d, CBQ_DIR_OUT), nullptr);
    EXPECT_EQ(cbq_find_cl_flow(f, a, CBQ_DIR_IN), nullptr);
    EXPECT_EQ(mod_->nclf_idx, 1u);

    uint8_t rec[8];
    const cbq_cl_req req{out_->ifhandle, a->node->handle};
    std::memcpy(rec, &req, sizeof req);
    uint8_t *p = rec;
    cbq_errblk err{};
    ASSERT_EQ(cbq_reset_cl_stats(&p, &err), 0);
    flow_events();
    EXPECT_EQ(out_slot->kind, 0);
    EXPECT_EQ(cbq_find_cl_flow(f, a, CBQ_DIR_OUT), nullptr);

    send(out_, c, Tuple{}, 0x08);
    cbq_cl_flow *lc = cbq_find_cl_flow(f, c, CBQ_DIR_OUT);
    EXPECT_EQ(lc, out_slot);
    EXPECT_EQ(lc->cl, c);
    ASSERT_EQ(f->out_cl_flows.count, 2u);
    EXPECT_EQ(f->out_cl_flows.head->obj, lb);
    EXPECT_EQ(f->out_cl_flows.tail->obj, lc);
    EXPECT_EQ(f->out_cl_flows.head->handle, 2u);
    EXPECT_EQ(f->out_cl_flows.tail->handle, 3u);
    EXPECT_EQ(item(lc)->tos, 0x08u);
    EXPECT_EQ(item(lc), &lc->first);
    EXPECT_EQ(mod_->nclf_idx, 1u);
}

// ------------------------------------------------------------ class flows

TEST_F(FlowsTest, DeletingAClassReportsItsFlowsInBatchesOfTwenty) {
    cbq_class *a = klass(out_, "a");
    for (int i = 0; i < 25; i++) {
        Tuple t;
        t.lport = static_cast<uint16_t>(2000 + i);
        send(out_, a, t);
    }
    // A flow of the class whose item has no packet yet is removed unreported.
    out_->status = 3;
    set_credit(a, -1'000'000'000, -1'000'000'000);
    Tuple waiting;
    waiting.lport = 9;
    send(out_, a, waiting);
    ASSERT_EQ(a->cl_flows.count, 26u);
    flow_events();

    cbq_delete_class_t(out_, a);
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].code, CBQ_EV_FLOW_STATS);
    EXPECT_EQ(evs[0].entries.size(), 20u);
    EXPECT_EQ(evs[1].entries.size(), 5u);
    EXPECT_EQ(evs[1].name, "krsink0");
    const cbq_flow_entry &e = evs[0].entries[0];
    EXPECT_EQ(name_of(e.out_clname), "a");
    EXPECT_EQ(e.out_npackets, 1u);
    EXPECT_EQ(e.out_nbytes, 100u);
    EXPECT_EQ(e.in_npackets, 0u);  // the outbound half only
    EXPECT_EQ(e.in_first_time, 0);
    EXPECT_GT(e.out_last_time, 0);
    // The flows stay in the table without class flows.
    EXPECT_EQ(nflows(), 26u);
    for (const cbq_list &b : mod_->flows) {
        for (cbq_node *n = b.head; n != nullptr; n = n->next) {
            EXPECT_EQ(static_cast<cbq_flow *>(n->obj)->out_cl_flows.count, 0u);
        }
    }
}

TEST_F(FlowsTest, ResettingStatisticsReportsAndForgetsTheClassFlows) {
    cbq_class *a = klass(out_, "a");
    send(out_, a);
    flow_events();
    uint8_t rec[8];
    const cbq_cl_req req{out_->ifhandle, a->node->handle};
    std::memcpy(rec, &req, sizeof req);
    uint8_t *p = rec;
    cbq_errblk err{};
    ASSERT_EQ(cbq_reset_cl_stats(&p, &err), 0);
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].entries.size(), 1u);
    EXPECT_EQ(a->cl_flows.count, 0u);
    // Counting goes on in a new item.
    cbq_flow *f = send(out_, a);
    EXPECT_EQ(item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT))->npackets, 1u);
}

// A queued packet counts, as it leaves, in the item it was filed under,
// kept with it, while no flow record has been freed since; after any free
// it searches its flow as before, and counts all the same.  Once a reset
// has freed its class's records (and cleared the queued packets' flow
// references) it counts in none and makes none.
TEST_F(FlowsTest, QueuedPacketsCountInTheirItemOnlyWhileItStands) {
    out_->status = 3;
    cbq_class *a = klass(out_, "a");
    set_credit(a, -1'000'000'000, -1'000'000'000);  // overlimit: the packets wait
    Tuple udp;  // not TCP: the second packet is no retransmission of the first
    udp.proto = 17;
    cbq_flow *f = send(out_, a, udp, 0, 500);
    send(out_, a, udp, 0, 600);
    ASSERT_EQ(a->q_.count, 2u);
    cbq_item *it = item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT));

    // Freeing records of another class moves the epoch: the first packet
    // finds its item by a search instead, and counts in it all the same.
    cbq_class *b = klass(out_, "b");
    Tuple other;
    other.lport = 0x0909;
    send(out_, b, other);
    flow_events();
    uint8_t rec[8];
    const cbq_cl_req req_b{out_->ifhandle, b->node->handle};
    std::memcpy(rec, &req_b, sizeof req_b);
    uint8_t *p = rec;
    cbq_errblk err{};
    ASSERT_EQ(cbq_reset_cl_stats(&p, &err), 0);
    set_credit(a, 1'000'000, 1'000'000);
    mblk_t *mp = cbq_dequeue_next(out_);
    ASSERT_NE(mp, nullptr);
    freemsg(mp);
    EXPECT_EQ(it->npackets, 1u);
    EXPECT_EQ(it->nbytes, 500u);

    // The reset of a frees the item the second packet was filed under.
    const cbq_cl_req req_a{out_->ifhandle, a->node->handle};
    std::memcpy(rec, &req_a, sizeof req_a);
    p = rec;
    ASSERT_EQ(cbq_reset_cl_stats(&p, &err), 0);
    flow_events();
    EXPECT_EQ(cbq_find_cl_flow(f, a, CBQ_DIR_OUT), nullptr);
    set_credit(a, 1'000'000, 1'000'000);
    cbq_deque(out_);
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(cbq_find_cl_flow(f, a, CBQ_DIR_OUT), nullptr);  // counted nowhere, made nowhere
}

// ------------------------------------------------------------ expiry

TEST_F(FlowsTest, IdleItemsExpireAfterTheTimeoutAtAPass) {
    cbq_class *a = klass(out_, "a");
    arm_flow_timers();
    engine().advance(1 * kSec);
    send(out_, a);
    engine().advance(59 * kSec);  // the pass at 60 s sees 59 s idle
    EXPECT_TRUE(flow_events().empty());
    EXPECT_EQ(nflows(), 1u);
    engine().advance(15 * kSec);  // at 75 s: 74 s idle
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    ASSERT_EQ(evs[0].entries.size(), 1u);
    EXPECT_EQ(evs[0].entries[0].out_npackets, 1u);
    EXPECT_EQ(nflows(), 0u);  // idle and empty
    EXPECT_EQ(a->cl_flows.count, 0u);
}

TEST_F(FlowsTest, ItemsWithoutUrlPairAcrossDirections) {
    cbq_class *a = klass(out_, "a");
    cbq_class *b = klass(in_, "b");
    cbq_class *b2 = klass(in_, "b2");
    Tuple one;
    send(out_, a, one);
    send(in_, b, one, 0, 60);
    Tuple two;
    two.lport = 0x0999;
    send(out_, a, two);
    send(in_, b, two, 0x04, 60);
    send(in_, b2, two, 0, 70);
    cbq_flush_flow_tbl(out_, 2);
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    std::vector<cbq_flow_entry> &es = evs[0].entries;
    ASSERT_EQ(es.size(), 3u);
    // One flow: one entry with both halves.  Two inbound items and one
    // outbound: the first entry has both halves, the second the inbound one.
    int both = 0, in_only = 0;
    for (const cbq_flow_entry &e : es) {
        both += e.in_npackets != 0 && e.out_npackets != 0;
        in_only += e.in_npackets != 0 && e.out_npackets == 0;
    }
    EXPECT_EQ(both, 2);
    EXPECT_EQ(in_only, 1);
    EXPECT_EQ(nflows(), 0u);
}

TEST_F(FlowsTest, UrlItemsPairWithTheirPeerAndCarryTheText) {
    cbq_class *a = klass(out_, "a");
    cbq_class *b = klass(in_, "b");
    cbq_flow *f = send(out_, a);
    cbq_url *u = url(f, "www.example.com", "/index.html");
    send(out_, a, Tuple{}, 0, 300, u);  // the request
    send(in_, b, Tuple{}, 0, 1500, u);  // its response
    arm_flow_timers();
    engine().advance(61 * kSec);
    // Refresh the response only: at the next pass only the request has
    // expired; its entry has the outbound half alone.
    send(in_, b, Tuple{}, 0, 1500, u);
    flow_events();
    engine().advance(15 * kSec);  // pass at 75 s, from the outbound side first
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_FALSE(evs.empty());
    bool request_alone = false;
    for (const FlowEvent &e : evs) {
        for (size_t i = 0; i < e.entries.size(); i++) {
            if (e.entries[i].url_len != 0) {
                request_alone = e.entries[i].out_npackets == 1 && e.entries[i].in_npackets == 0;
                EXPECT_EQ(e.entries[i].url_len, 26u);
                ASSERT_EQ(e.urls.size(), 1u);
                EXPECT_EQ(e.urls[0], "www.example.com/index.html");
            }
        }
    }
    EXPECT_TRUE(request_alone);
    cbq_cl_flow *li = cbq_find_cl_flow(f, b, CBQ_DIR_IN);
    ASSERT_NE(li, nullptr);  // the response item stays
    EXPECT_EQ(li->items.count, 1u);

    // Both expired at a pass: one entry with both halves and one text.
    cbq_url *u2 = url(f, "h", "/2");
    send(out_, a, Tuple{}, 0, 300, u2);
    send(in_, b, Tuple{}, 0, 900, u2);
    flow_events();
    engine().advance(75 * kSec);
    int paired = 0;
    for (const FlowEvent &e : flow_events()) {
        for (const cbq_flow_entry &x : e.entries) {
            paired += x.url_len == 3 && x.out_nbytes == 300 && x.in_nbytes == 900;
        }
    }
    EXPECT_EQ(paired, 1);
    EXPECT_EQ(nflows(), 0u);
}

TEST_F(FlowsTest, QueuedPacketsKeepTheirItemsInAPassButNotInAFlush) {
    out_->status = 3;
    cbq_class *a = klass(out_, "a");
    set_credit(a, -1'000'000'000'000, -1'000'000'000'000);  // stays overlimit
    Tuple udp;  // not TCP: the second packet is no retransmission of the first
    udp.proto = 17;
    cbq_flow *f = send(out_, a, udp);
    cbq_url *u = url(f, "h", "/q");
    send(out_, a, udp, 0, 100, u);
    arm_flow_timers();
    engine().advance(76 * kSec);
    cbq_cl_flow *l = cbq_find_cl_flow(f, a, CBQ_DIR_OUT);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->items.count, 2u);
    EXPECT_GT(u->node->time, 70 * kSec);  // refreshed by the pass

    cbq_flush_flow_tbl(out_, 1);
    EXPECT_EQ(f->out_cl_flows.count, 0u);
    EXPECT_EQ(a->cl_flows.count, 0u);
    EXPECT_EQ(nflows(), 1u);  // a one-direction flush keeps flows and URLs
    EXPECT_EQ(f->urls.count, 1u);
    for (cbq_node *n = a->q_.head; n != nullptr; n = n->next) {
        EXPECT_EQ(static_cast<cbq_qelem *>(n->obj)->flow, nullptr);
        EXPECT_EQ(static_cast<cbq_qelem *>(n->obj)->url, nullptr);
    }
    cbq_flush_flow_tbl(out_, 2);
    EXPECT_EQ(nflows(), 0u);
    // Released packets without a flow count in no item.
    set_credit(a, 1'000'000, 1'000'000);
    cbq_deque(out_);
}

TEST_F(FlowsTest, FlowsBeingReadAreProtectedForAQuarterOfTheTimeout) {
    cbq_class *a = klass(out_, "a");
    cbq_flow *f = send(out_, a);
    arm_flow_timers();
    engine().advance(65 * kSec);  // idle 65 s; the read 10 s before the pass at 75 s
    f->stats_readers = 1;
    f->stats_read_time = engine().now();
    engine().advance(10 * kSec);
    EXPECT_EQ(nflows(), 1u);
    EXPECT_EQ(f->out_cl_flows.count, 1u);
    engine().advance(15 * kSec);  // the read is 25 s old
    EXPECT_EQ(nflows(), 0u);
}

TEST_F(FlowsTest, APassWhileConfiguringReportsNothingAndRearms) {
    cbq_class *a = klass(out_, "a");
    send(out_, a);
    arm_flow_timers();
    in_->configuring = 1;
    engine().advance(76 * kSec);
    EXPECT_TRUE(flow_events().empty());
    EXPECT_EQ(nflows(), 1u);
    EXPECT_NE(out_->flow_timer.id, timeout_id_t{});
    in_->configuring = 0;
    engine().advance(15 * kSec);
    EXPECT_EQ(flow_events().size(), 1u);
    EXPECT_EQ(nflows(), 0u);
}

TEST_F(FlowsTest, FlushesWithoutAnEventMessageStillFreeEverything) {
    cbq_class *a = klass(out_, "a");
    send(out_, a);
    kr::fail_all_allocs(kr::FAULT_ALLOCB);
    cbq_flush_flow_tbl(out_, 2);
    kr::clear_alloc_faults();
    EXPECT_EQ(nflows(), 0u);
    EXPECT_EQ(a->cl_flows.count, 0u);
    EXPECT_TRUE(flow_events().empty());
}

// A pass over a large table does bounded work per run: each run of the
// timer removes a slice of the expired flows and re-arms itself for the
// next tick, until the pass is complete; then the next pass is a period
// away.  Every item is reported exactly once, and flows that go while a
// pass is half done (a flush) leave its cursor sound.
TEST_F(FlowsTest, APassOverALargeTableRunsInBoundedSlices) {
    cbq_class *a = klass(out_, "a");
    constexpr uint32_t kFlows = 20000;
    auto fill = [&] {
        Tuple t;
        t.proto = 17;
        for (uint32_t i = 0; i < kFlows; i++) {
            t.laddr = 0x0a000000U + (i >> 16);
            t.lport = static_cast<uint16_t>(i);
            send(out_, a, t);
        }
        sink()->clear();
    };
    fill();
    engine().advance(61 * kSec);
    cbq_flow_timer(out_);  // one run
    const size_t left = nflows();
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, kFlows);
    EXPECT_GE(left, kFlows - 5000);  // a slice, not the table
    EXPECT_NE(out_->ft_phase, 0);
    // The rest follows tick by tick; the pass ends well within a period.
    int runs = 1;
    while (out_->ft_phase != 0 && runs < 1000) {
        engine().advance(1'000'000);
        runs++;
    }
    EXPECT_EQ(nflows(), 0u);
    EXPECT_LT(runs, 100);
    size_t entries = 0, packets = 0;
    for (const FlowEvent &e : flow_events()) {
        entries += e.entries.size();
        for (const auto &en : e.entries) {
            packets += en.out_npackets;
        }
    }
    EXPECT_EQ(entries, kFlows);
    EXPECT_EQ(packets, kFlows);
    // The next pass is a period later.
    const size_t before = flow_events().size();
    fill();
    engine().advance(10 * kSec);
    EXPECT_EQ(flow_events().size(), before);
    EXPECT_EQ(nflows(), kFlows);

    // A flush in the middle of a pass frees the flows under its cursor.
    (void)quntimeout(out_->q, out_->flow_timer.id);
    out_->flow_timer.id = 0;
    engine().advance(61 * kSec);
    cbq_flow_timer(out_);  // one run; the next one is a tick away
    EXPECT_NE(out_->ft_phase, 0);
    flow_events();
    cbq_flush_flow_tbl(out_, 2);
    EXPECT_EQ(nflows(), 0u);
    fill();
    engine().advance(kSec);
    EXPECT_EQ(out_->ft_phase, 0);
    EXPECT_EQ(nflows(), kFlows);  // not expired yet
    cbq_flush_flow_tbl(out_, 2);
    (void)quntimeout(out_->q, out_->flow_timer.id);
    out_->flow_timer.id = 0;
}

// ------------------------------------------------------------ churn

// A million short flows through one class: each flow is one packet, 200
// new flows per second of virtual time.  The table holds what the last
// 75 s brought (timeout plus one timer period) and no more; a flush at the
// end returns everything.
TEST_F(FlowsTest, AMillionShortFlowsKeepKernelMemoryBounded) {
    cbq_class *a = klass(out_, "a");
    arm_flow_timers();
    const size_t base = kr::kmem_stats().bytes;
    constexpr uint32_t kFlows = 1'000'000;
    constexpr uint32_t kPerSec = 200;
    size_t peak = 0, peak_flows = 0;
    Tuple t;
    t.proto = 17;
    for (uint32_t i = 0; i < kFlows; i++) {
        t.laddr = 0x0a000000U + (i >> 16);  // a different 5-tuple each time
        t.lport = static_cast<uint16_t>(i);
        send(out_, a, t);
        if (i % kPerSec == kPerSec - 1) {
            sink()->clear();
            engine().advance(kSec);
            peak = std::max(peak, kr::kmem_stats().bytes - base);
            peak_flows = std::max(peak_flows, nflows());
        }
    }
    const size_t per_flow = peak / peak_flows;
    std::printf(
        "flow churn: peak %zu flows, %zu bytes of kernel memory (%zu per flow); %zu flows and %zu bytes "
        "before the flush\n",
        peak_flows, peak, per_flow, nflows(), kr::kmem_stats().bytes - base);
    EXPECT_LE(peak_flows, (75 + 1) * kPerSec);
    EXPECT_GE(peak_flows, 60 * kPerSec);
    flow_events();
    cbq_flush_flow_tbl(out_, 2);
    sink()->clear();
    EXPECT_EQ(nflows(), 0u);
    EXPECT_EQ(kr::kmem_stats().bytes, base);
    EXPECT_EQ(a->cl_flows.count, 0u);
}

// ------------------------------------------------------------ the flow cap

// Restores korvo_max_flows and the trace mask whatever a test did.
class FlowCapTest : public FlowsTest {
protected:
    void TearDown() override {
        korvo_max_flows = saved_cap_;
        korvo_debug = 0;
        FlowsTest::TearDown();
    }
    static size_t traces_with(const std::string &part) {
        size_t n = 0;
        for (const std::string &t : korvo_trace_texts()) {
            n += t.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    const uint32_t saved_cap_ = korvo_max_flows;
};

// Beyond the cap a new conversation gets no flow, but its packets are
// queued and released by the scheduler like any other, counted in their
// class; the episode is traced once when it starts and once when a pass
// leaves room again, and the table then takes new flows.
TEST_F(FlowCapTest, PacketsBeyondTheCapAreShapedWithoutAFlowAndTracedOncePerEpisode) {
    korvo_max_flows = 4;
    out_->status = 3;
    cbq_class *a = klass(out_, "a");
    set_credit(a, -1'000'000'000, -1'000'000'000);  // overlimit: everything waits
    arm_flow_timers();
    kr::clear_strlog();
    korvo_debug = 0x01;
    Tuple t;
    t.proto = 17;
    std::vector<cbq_flow *> flows;
    for (uint16_t i = 0; i < 10; i++) {
        t.lport = static_cast<uint16_t>(0x2000 + i);
        flows.push_back(send(out_, a, t, 0, 100));
        flows.push_back(send(out_, a, t, 0, 100));  // a second packet of the conversation
    }
    EXPECT_EQ(mod_->nflows, 4u);
    EXPECT_EQ(nflows(), 4u);
    EXPECT_EQ(mod_->flows_refused, 12u);  // six conversations, two packets each
    EXPECT_EQ(std::count(flows.begin(), flows.end(), nullptr), 12);
    EXPECT_EQ(a->q_.count, 20u);  // all queued on their class
    // Exactly one trace for the episode: none per refused packet.
    EXPECT_EQ(traces_with("iface krsink0 has 4 flows, its limit: refusing new ones"), 1u);
    EXPECT_EQ(korvo_traces().size(), 1u);

    set_credit(a, 1'000'000'000, 1'000'000'000);
    const size_t sent = sink()->count();
    cbq_deque(out_);
    EXPECT_EQ(a->q_.count, 0u);
    EXPECT_EQ(sink()->count(), sent + 20);
    EXPECT_EQ(a->npackets, 20u);  // the class counts the packets without a flow too
    for (size_t i = 0; i < 8; i++) {
        cbq_cl_flow *l = cbq_find_cl_flow(flows[i], a, CBQ_DIR_OUT);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(item(l)->npackets, 2u);
    }

    // Idle past the timeout the flows go, and the pass that freed them ends
    // the episode once (both directions' passes run).
    kr::clear_strlog();
    engine().advance(80 * kSec);
    EXPECT_EQ(nflows(), 0u);
    EXPECT_EQ(mod_->flows_full, 0u);
    EXPECT_EQ(traces_with("takes new flows again (0 flows), 12 refused so far"), 1u);
    EXPECT_EQ(korvo_traces().size(), 1u);
    korvo_debug = 0;
    t.lport = 0x3000;
    EXPECT_NE(send(out_, a, t), nullptr);
    cbq_deque(out_);
    flow_events();
    cbq_flush_flow_tbl(out_, 2);
}

// The cap is a tunable: 0 is no limit, and a cap lowered below the table's
// size refuses new flows until enough have expired while existing flows
// go on counting.
TEST_F(FlowCapTest, TheCapIsATunable) {
    cbq_class *a = klass(out_, "a");
    korvo_max_flows = 0;
    Tuple t;
    for (uint16_t i = 0; i < 100; i++) {
        t.lport = static_cast<uint16_t>(0x4000 + i);
        ASSERT_NE(send(out_, a, t), nullptr);
    }
    EXPECT_EQ(mod_->flows_refused, 0u);
    korvo_max_flows = 10;
    t.lport = 0x5000;
    EXPECT_EQ(send(out_, a, t), nullptr);
    t.lport = 0x4000;
    cbq_flow *f = send(out_, a, t);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(item(cbq_find_cl_flow(f, a, CBQ_DIR_OUT))->npackets, 2u);
    EXPECT_EQ(mod_->flows_refused, 1u);
    // A packet that asks twice (the HTTP watcher, then its class) is one
    // refusal.
    pkt_info pkt{};
    pkt.laddr = t.laddr;
    pkt.raddr = t.raddr;
    pkt.proto = 6;
    pkt.lport = 0x5001;
    pkt.rport = 0x5000;
    mutex_enter(&mod_->lock);
    EXPECT_EQ(add_global_flow(out_, &pkt), nullptr);
    EXPECT_EQ(add_global_flow(out_, &pkt), nullptr);
    mutex_exit(&mod_->lock);
    EXPECT_EQ(mod_->flows_refused, 2u);
    // A flush empties the table and ends the episode.
    flow_events();
    cbq_flush_flow_tbl(out_, 2);
    EXPECT_EQ(mod_->flows_full, 0u);
    t.lport = 0x5000;
    EXPECT_NE(send(out_, a, t), nullptr);
    cbq_flush_flow_tbl(out_, 2);
}

// A host on the wire floods the interface with distinct conversations
// (10,000 a second of virtual time): the table stops at the default cap
// with kernel memory bounded there, every packet is still sent, one trace
// tells the episode, and once the flood has been idle past the timeout the
// memory is back at its baseline.
TEST_F(FlowCapTest, AFloodOfConversationsStaysAtTheCapAndGoesBackToTheBaseline) {
    ASSERT_EQ(korvo_max_flows, 65536u);
    cbq_class *a = klass(out_, "a");
    arm_flow_timers();
    for (const uint32_t conversations : {100'000U, 1'000'000U}) {
        SCOPED_TRACE(conversations);
        const size_t base = kr::kmem_stats().bytes;
        const uint64_t refused = mod_->flows_refused;
        const uint32_t npackets = a->npackets;
        kr::clear_strlog();
        korvo_debug = 0x01;
        size_t peak = 0, peak_flows = 0, sent = 0;
        Tuple t;
        t.proto = 17;
        for (uint32_t i = 0; i < conversations; i++) {
            t.raddr = 0x0200000aU + ((i >> 16) << 24);  // a different 5-tuple each time
            t.lport = static_cast<uint16_t>(i);
            send(out_, a, t, 0, 64);
            if (i % 10'000 == 9'999) {
                sent += sink()->count();
                sink()->clear();
                engine().advance(kSec);
                peak = std::max(peak, kr::kmem_stats().bytes - base);
                peak_flows = std::max(peak_flows, nflows());
            }
        }
        korvo_debug = 0;
        std::printf("flow cap: %u conversations: peak %zu flows, %zu bytes of kernel memory (%zu per flow)\n",
                    conversations, peak_flows, peak, peak / std::max<size_t>(peak_flows, 1));
        EXPECT_EQ(peak_flows, 65536u);
        EXPECT_LE(peak, size_t{65536} * 1024);  // records, their nodes and the index, per flow
        EXPECT_EQ(sent, conversations);
        EXPECT_EQ(a->npackets - npackets, conversations);
        // The flood does not idle long enough within itself for flows to
        // expire (1 s per 10,000): exactly the rest is refused.
        if (conversations <= 65536 + 60 * 10'000) {
            EXPECT_EQ(mod_->flows_refused - refused, conversations - 65536u);
        }
        EXPECT_GT(mod_->flows_refused, refused);
        // At most two lines per pass of either direction (one every 15 s):
        // the start of an episode and its end at a pass that freed flows.
        EXPECT_LE(korvo_traces().size(), 2 + 2 * 2 * (conversations / 10'000 / 15 + 1));
        EXPECT_GE(traces_with("has 65536 flows, its limit: refusing new ones"), 1u);

        engine().advance(80 * kSec);
        sink()->clear();
        flow_events();
        EXPECT_EQ(nflows(), 0u);
        EXPECT_EQ(mod_->flows_full, 0u);
        EXPECT_EQ(kr::kmem_stats().bytes, base);
    }
}

// The interface's counters query reports the refusals of both caps and the
// tables' fill, through either direction's handle; an unknown handle is an
// error naming it.
TEST_F(FlowCapTest, TheCountersQueryReportsTheRefusals) {
    korvo_max_flows = 2;
    cbq_class *a = klass(out_, "a");
    Tuple t;
    for (uint16_t i = 0; i < 5; i++) {
        t.lport = static_cast<uint16_t>(0x6000 + i);
        send(out_, a, t);
    }
    mod_->dyn_refused = 7;
    for (const uint32_t ifh : {out_->ifhandle, in_->ifhandle}) {
        cbq_if_counters_req q{};
        q.ifhandle = ifh;
        q.pad = 0xabcd;
        kr::IoctlReply r = command(*ctl_, CBQ_GET_IF_COUNTERS, record(q));
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.data.size(), sizeof q);
        const auto k = cbq_wire_get<cbq_if_counters_req>(r.data.data());
        EXPECT_EQ(k.ifhandle, ifh);
        EXPECT_EQ(k.nflows, 2u);
        EXPECT_EQ(k.flows_refused, 3u);
        EXPECT_EQ(k.max_flows, 2u);
        EXPECT_EQ(k.dyn_refused, 7u);
        EXPECT_EQ(k.dyn_count, 0u);
        EXPECT_EQ(k.max_dyn_filters, korvo_max_dyn_filters);
        EXPECT_EQ(k.pad, 0xabcdu);  // not written
    }
    mod_->dyn_refused = 0;
    cbq_if_counters_req q{};
    q.ifhandle = 4711;
    kr::IoctlReply r = command(*ctl_, CBQ_GET_IF_COUNTERS, record(q));
    EXPECT_EQ(r.error, CBQ_E_IFSTATE);
    flow_events();
    cbq_flush_flow_tbl(out_, 2);
}

// ------------------------------------------------- class flow statistics

class FlowQueryTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        daemon_ = open_daemon();
        ASSERT_NE(daemon_, nullptr);
        a_ = klass(out_, "a");
    }

    // A request of size bytes from flow and item handle fl, it.
    kr::IoctlReply stats(size_t size, uint32_t fl = 0, uint32_t it = 0, uint32_t clh = 0, uint32_t ifh = 0) {
        std::vector<uint8_t> b(size, 0);
        const cbq_cl_flow_stats_req req{
            ifh != 0 ? ifh : out_->ifhandle, clh != 0 ? clh : a_->node->handle, 0, fl, it, 0};
        std::memcpy(b.data(), &req, std::min(size, sizeof req));
        return command(*daemon_, CBQ_GET_CL_FLOW_STATS, b);
    }

    static cbq_cl_flow_stats_req head(const kr::IoctlReply &r) {
        cbq_cl_flow_stats_req h{};
        std::memcpy(&h, r.data.data(), std::min(r.data.size(), sizeof h));
        return h;
    }
    static cbq_cl_flow_entry entry_at(const kr::IoctlReply &r, size_t off) {
        cbq_cl_flow_entry e{};
        std::memcpy(&e, r.data.data() + off, sizeof e);
        return e;
    }

    // One flow of class a with an item without URL and one whose URL text
    // has n characters.
    cbq_flow *flow_with_url(size_t n) {
        cbq_flow *f = send(out_, a_, Tuple{}, 0, 100);
        cbq_url *u = url(f, std::string(n - 1, 'h'), "/");
        send(out_, a_, Tuple{}, 0, 200, u);
        return f;
    }

    kr::Stream *daemon_ = nullptr;
    cbq_class *a_ = nullptr;
};

TEST_F(FlowQueryTest, AClassWithoutFlows) {
    kr::IoctlReply n = command(*daemon_, CBQ_GET_NUM_CL_FLOWS,
                               record(cbq_num_cl_flows_req{out_->ifhandle, a_->node->handle, 99}));
    ASSERT_EQ(n.error, 0);
    EXPECT_EQ(cbq_wire_get<cbq_num_cl_flows_req>(n.data.data()).count, 0u);
    kr::IoctlReply r = stats(1024);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(head(r).count, 0u);
    EXPECT_EQ(head(r).flhandle, 0u);
    EXPECT_EQ(head(r).ithandle, 0u);
}

TEST_F(FlowQueryTest, EntriesWithUrlsPackOnEightByteBoundaries) {
    cbq_flow *f = flow_with_url(30);
    kr::IoctlReply r = stats(24 + 112 + 112 + 31);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(head(r).count, 2u);
    EXPECT_EQ(head(r).flhandle, 0u);
    EXPECT_EQ(head(r).ithandle, 0u);
    const cbq_cl_flow_entry e0 = entry_at(r, 24);
    EXPECT_EQ(name_of(e0.ifname), "krsink0_out");
    EXPECT_EQ(name_of(e0.clname), "a");
    EXPECT_EQ(e0.npackets, 1u);
    EXPECT_EQ(e0.nbytes, 100u);
    EXPECT_EQ(e0.lport, Tuple{}.lport);
    const cbq_cl_flow_entry e1 = entry_at(r, 136);
    EXPECT_EQ(e1.nbytes, 200u);
    EXPECT_EQ(e1.url_len, 30u);
    const std::string text(reinterpret_cast<const char *>(r.data.data() + 248), 30);
    EXPECT_EQ(text, std::string(29, 'h') + "/");
    EXPECT_EQ(r.data.back(), 0);      // the NUL is the last byte
    EXPECT_EQ(f->stats_readers, 0u);  // the page delivered the flow's last item
}

TEST_F(FlowQueryTest, AUrlThatDoesNotFitStartsTheNextPage) {
    cbq_flow *f = flow_with_url(30);
    kr::IoctlReply r = stats(24 + 112 + 112 + 20);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(head(r).count, 1u);
    const uint32_t fl = head(r).flhandle;
    const uint32_t it = head(r).ithandle;
    EXPECT_EQ(fl, a_->cl_flows.head->handle);
    EXPECT_EQ(it, cbq_find_cl_flow(f, a_, CBQ_DIR_OUT)->items.tail->handle);
    EXPECT_EQ(f->stats_readers, 1u);  // being read
    r = stats(24 + 112 + 112 + 20, fl, it);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(head(r).count, 1u);
    EXPECT_EQ(entry_at(r, 24).url_len, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data.data() + 136)), std::string(29, 'h') + "/");
    EXPECT_EQ(head(r).flhandle, 0u);
    EXPECT_EQ(f->stats_readers, 0u);
}

TEST_F(FlowQueryTest, TheFirstUrlIsCutToTheRequest) {
    cbq_flow *f = send(out_, a_);
    cbq_url *u = url(f, std::string(300, 'x'), "/");
    send(out_, a_, Tuple{}, 0, 100, u);
    kr::IoctlReply r = stats(24 + 112 + 112 + 40, a_->cl_flows.head->handle,
                             cbq_find_cl_flow(f, a_, CBQ_DIR_OUT)->items.tail->handle);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(head(r).count, 1u);
    EXPECT_EQ(entry_at(r, 24).url_len, 301u);  // the full length
    EXPECT_EQ(r.data.back(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data.data() + 136)), std::string(151, 'x'));
}

TEST_F(FlowQueryTest, ALongInterfaceNameKeepsPartOfItsSuffix) {
    std::memcpy(mod_->ifname, "abcdefghijklmnopq0", 19);
    mod_->ifname_len = 18;
    send(out_, a_);
    kr::IoctlReply r = stats(24 + 112);
    ASSERT_EQ(r.error, 0);
    const cbq_cl_flow_entry e = entry_at(r, 24);
    EXPECT_EQ(name_of(e.ifname), "abcdefghijklmnopq0_o");
    EXPECT_EQ(e.ifname.len, 20);
}

TEST_F(FlowQueryTest, PagesWalkEveryFlowOfTheClass) {
    for (int i = 0; i < 7; i++) {
        Tuple t;
        t.lport = static_cast<uint16_t>(100 + i);
        send(out_, a_, t);
        send(out_, a_, t, 0x20);
    }
    kr::IoctlReply n = command(*daemon_, CBQ_GET_NUM_CL_FLOWS,
                               record(cbq_num_cl_flows_req{out_->ifhandle, a_->node->handle, 0}));
    EXPECT_EQ(cbq_wire_get<cbq_num_cl_flows_req>(n.data.data()).count, 7u);
    uint32_t fl = 0, it = 0, total = 0;
    int pages = 0;
    do {
        kr::IoctlReply r = stats(24 + 3 * 112, fl, it);
        ASSERT_EQ(r.error, 0);
        total += head(r).count;
        fl = head(r).flhandle;
        it = head(r).ithandle;
        ASSERT_LT(++pages, 20);
    } while (fl != 0);
    EXPECT_EQ(total, 14u);
    EXPECT_EQ(pages, 5);
    for (cbq_node *e = a_->cl_flows.head; e != nullptr; e = e->next) {
        EXPECT_EQ(static_cast<cbq_flow *>(e->obj)->stats_readers, 0u);
    }
}

TEST_F(FlowQueryTest, StoppingADirectionFlushesItsFlowsOrTheWholeTable) {
    cbq_class *b = klass(in_, "b");
    send(out_, a_);
    send(in_, b);
    flow_events();
    auto status = [this](ifstate *s, int32_t st) {
        return command(*daemon_, CBQ_SET_IF_STATUS, record(cbq_if_status_req{s->ifhandle, st})).error;
    };
    // The inbound side still counts: only the outbound flows go.
    ASSERT_EQ(status(out_, 0), 0);
    std::vector<FlowEvent> evs = flow_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].entries.size(), 1u);
    EXPECT_EQ(evs[0].entries[0].in_npackets, 0u);
    EXPECT_EQ(nflows(), 1u);
    EXPECT_EQ(a_->cl_flows.count, 0u);
    EXPECT_EQ(b->cl_flows.count, 1u);
    // Both off: the table is emptied.
    ASSERT_EQ(status(in_, 0), 0);
    EXPECT_EQ(flow_events().size(), 1u);
    EXPECT_EQ(nflows(), 0u);
}

TEST_F(FlowQueryTest, BadRequestsAnswerTheirCodeAndChangeNothing) {
    cbq_flow *f = send(out_, a_);
    const uint32_t fh = a_->cl_flows.head->handle;
    struct Case {
        const char *what;
        size_t size;
        uint32_t ifh, clh, fl, it;
        int code;
        uint32_t blk_handle;  // the handle the error block names in its class/filter slot
    };
    const Case cases[] = {
        {"short", 23, 0, 0, 0, 0, CBQ_E_INVAL, 0},
        {"interface", 200, 4711, 0, 0, 0, CBQ_E_IFSTATE, 0},
        {"class", 200, 0, 4242, 0, 0, CBQ_E_NO_CLASS, 4242},
        {"flow gone", 200, 0, 0, fh + 5, 0, CBQ_E_NO_FLOW, 0},
        {"item gone", 200, 0, 0, fh, 77, CBQ_E_NO_FLOW, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kr::IoctlReply r = stats(c.size, c.fl, c.it, c.clh, c.ifh);
        EXPECT_EQ(r.error, c.code);
        if (c.blk_handle != 0) {
            EXPECT_EQ(errblk_of(r).cl.handle, c.blk_handle);
        }
        EXPECT_EQ(f->stats_readers, 0u);
    }
    in_->configuring = 1;  // the other direction's config mode does not matter
    EXPECT_EQ(stats(200).error, 0);
    out_->configuring = 1;
    EXPECT_EQ(stats(200).error, CBQ_E_CONFIGURING);
    out_->configuring = 0;
    in_->configuring = 0;
}

// Each step of the handshake counts only from the side the state expects:
// the SYN from either end, the SYN+ACK from the other end, the final ACK
// from the SYN's end.  The side is the direction the packet passes.
TEST(TcpStateMachine, FollowsTheHandshakeFromItsStartAndBothEnds) {
    struct Step {
        uint8_t flags;
        uint32_t dir;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        int32_t state;
    };
    const uint8_t S = CBQ_TH_SYN, A = CBQ_TH_ACK, F = 0x01, P = 0x08;
    const uint32_t O = CBQ_DIR_OUT, I = CBQ_DIR_IN;
    const Case cases[] = {
        {"local end opens", {{S, O}, {S | A, I}, {A, O}}, 0},
        {"remote end opens", {{S, I}, {S | A, O}, {A, I}}, 0},
        {"one end plays both sides", {{S, O}, {S | A, O}, {A, O}}, -2},
        {"one end plays both sides, inbound", {{S, I}, {S | A, I}, {A, I}}, -2},
        {"final ACK from the answering end", {{S, O}, {S | A, I}, {A, I}}, -1},
        {"then the right end's ACK", {{S, O}, {S | A, I}, {A, I}, {A, O}}, 0},
        {"picked up after the SYN: stays behind", {{S | A, I}, {S, O}, {A | P, O}}, -2},
        {"after the handshake: never established", {{A, O}, {A | P, I}}, -3},
        {"no SYN+ACK", {{S, O}, {A, O}}, -2},
        {"only the SYN and ACK bits count", {{S, O}, {S | A, I}, {A | F, O}}, 0},
        {"ESTAB is never left", {{S, O}, {S | A, I}, {A, O}, {S, I}, {S | A, O}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cbq_flow f{};
        f.tcp_state = -3;
        for (const Step &st : c.steps) {
            pkt_info p{};
            p.tcp_flags = st.flags;
            p.dir = static_cast<int32_t>(st.dir);
            tcp_state_machine(&f, &p);
        }
        EXPECT_EQ(f.tcp_state, c.state);
    }
}

}  // namespace
