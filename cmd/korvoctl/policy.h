// korvoctl's policy: interfaces, directions, status, scheduler, the class
// tree and filters, read from YAML and applied through the control device.
// docs/policy.md is the reference of the format, with a worked example;
// in short:
//
//   filters:
//     - name: web
//       items:
//         - port: {remote: 80, proto: tcp}          # local, remote, proto
//         - address: {remote: 10.0.1.1}              # local or remote
//         - subnet: {local: 10.0.0.0/24}             # ADDR/LEN or {.., mask: M}
//         - tos: {mask: 0xe0, match: 0x20}
//         - url: {host: [example.com, exact], path_start: [/img, prefix]}
//   interfaces:
//     - name: simeth0
//       direction: out                 # in | out
//       status: shape                  # off | stats | tos | shape
//       scheduler: wrr                 # wrr | prr (the root's)
//       sharing: priority              # priority | hierarchical: who borrows spare bandwidth first
//       classes:                     # in order; a parent before its children
//         - name: root                 # no parent: the root class
//           rate: 10M                  # bit/s: 10M, 10mbit, 1.5 Gbit; 1mbps = 8M
//         - name: web
//           parent: root
//           rate: 4M
//           max: 8M                    # default: the rate (no borrowing)
//           priority: 1                # 0 .. 7
//           tos_mark: {mask: 0xfc, mark: 0x28}
//           flow_reports: true
//           default: false             # the default class
//           filters: [web]
//           queue: fq_codel            # fifo (default) | codel | fq_codel
//           codel_target: 5            # ms (default 5), codel and fq_codel
//           codel_interval: 100        # ms (default 100)
//           ecn: true                  # mark ECT packets instead of dropping (default)
//           queue_limit: {bytes: 2097152}  # or {packets: N}; default 65536 bytes
//   lan:                               # korvo's transparent LAN mode
//     - router_side: simeth0           # the interface facing the router
//       lan_side: simeth1              # the LAN-side stream it is paired with
//       iptrans_mode: promisc          # promisc | non_promisc
//       nonip_mode: direct             # direct (unshaped) | korvo (shaped)
//       mcast_mode: pass               # multicast from the LAN: drop | shape | pass
//       router_addresses: [10.1.0.1]   # at most 10
//       router_mac: 02:00:00:00:01:01  # optional: else learnt from the router's ARP
//                                      # (a frame from a router address)
//       our_mac: 02:00:00:00:00:aa     # this host on the LAN; with local_address
//       local_address: 10.1.0.2        # and local_netmask, what is delivered to it
//       local_netmask: 255.255.255.0
//
// A lan entry pairs both directions of both sides (CBQ_SET_IF_INFO) before
// the interfaces are configured.  The LAN-side stream's interface handles
// come from the host's ifhandles file ("simeth1 lan_in 2") or from
// --ifhandle simeth1_lan_in=2.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client.h"

namespace korvoctl {

// Where an entry stands in its file, counted from 1; line 0 where it was
// not read from a file (read back from the kernel, or built in code).
struct Pos {
    int line = 0;
    int column = 0;
};

struct FilterSpec {
    std::string name;
    std::vector<kr::FilterItem> items;
    // Read back only: what the live filter holds that items cannot show,
    // written as a YAML comment after the name.
    std::string note;
    Pos at;
};

struct ClassSpec {
    std::string name;
    std::string parent;  // empty: the root
    uint64_t rate = 0;   // bit/s
    uint64_t max = 0;    // bit/s
    int64_t priority = 0;
    bool has_tos = false;
    uint8_t tos_mask = 0;
    uint8_t tos_mark = 0;
    bool flow_reports = false;
    bool is_default = false;
    std::vector<std::string> filters;
    Pos at, parent_at, rate_at, max_at, priority_at;  // the entry and its values
    // The class queue: discipline (CBQ_QDISC_*), CoDel's target and
    // interval (us, 0: the kernel's 5 ms / 100 ms), ECN marking, and the
    // limit in bytes or packets (both 0: the kernel's 65,536 bytes).
    uint8_t qdisc = 0;
    uint32_t codel_target_us = 0, codel_interval_us = 0;
    bool ecn = true;
    uint32_t limit_bytes = 0, limit_pkts = 0;
};

// The class queue's settings: whether they are the kernel's defaults, as
// text ("fq_codel target 5ms, limit 2097152 bytes"), and the
// CBQ_SET_CL_QDISC record that sets them.
bool queue_is_default(const ClassSpec &c);
std::string queue_text(const ClassSpec &c);
std::vector<uint8_t> queue_record(uint32_t ifhandle, uint32_t clhandle, const ClassSpec &c);

struct IfaceSpec {
    std::string name;       // simeth0
    std::string direction;  // in | out
    std::optional<int> status;
    int schedtype = 0;  // 0 wrr, 1 prr
    // CBQ_SET_SHARING: 0 priority, 1 hierarchical; none: left as it is
    // (a direction starts with priority).
    std::optional<int> sharing;
    std::vector<ClassSpec> classes;
    Pos at;
};

// One pairing of the transparent LAN mode.
struct LanSpec {
    std::string router_side;                           // both directions get iface_mode 3
    std::string lan_side;                              // the LAN-side stream's directions get iface_mode 2
    int32_t iptrans_mode = 1;                          // 1 promisc, 2 non_promisc
    int32_t nonip_mode = 2;                            // 2 direct, 0 korvo
    uint32_t mcast_mode = 3;                           // 1 drop, 2 shape, 3 pass
    std::vector<uint32_t> router_addresses;            // network byte order
    std::optional<std::array<uint8_t, 6>> router_mac;  // none: learnt
    std::array<uint8_t, 6> our_mac{};
    uint32_t local_address = 0;  // network byte order
    uint32_t local_netmask = 0;  // network byte order
    // Read back only: what the live configuration could not tell.
    std::string note;
};

struct Policy {
    std::vector<FilterSpec> filters;
    std::vector<IfaceSpec> interfaces;
    std::vector<LanSpec> lans;
};

// What reading one policy may cost.  A policy comes from the operator's
// file but also from any local user's dry run through the host's daemon,
// so its text, what its YAML aliases expand to (every alias counted as
// the node it stands for, written out again) and what it holds are all
// bounded; a policy beyond a bound is refused with a message naming it
// ("policy too large: more than 100000 filter items").
struct PolicyLimits {
    size_t max_bytes = 4U << 20;          // of the text (and of the file)
    size_t max_nodes = 2'000'000;         // YAML nodes, aliases expanded
    size_t max_scalar_bytes = 16U << 20;  // bytes of their scalars, aliases expanded
    size_t max_filter_items = 100'000;    // items of all filters together
    size_t max_filters = 4096;
    size_t max_classes = 4096;           // of all directions together
    size_t max_class_filters = 100'000;  // the classes' filter names together
    size_t max_directions = 256;         // interface directions
    size_t max_lans = 256;               // pairings
    // A policy whose reading is not done by then is refused ("took longer
    // than ..."); the default: no time limit.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Reads the policy file at path: opened without blocking and refused
// unless it is a regular file (a link to one included) of at most
// lim.max_bytes, then read once; false with *err ("policy FILE: not a
// regular file", "policy FILE: larger than N bytes").
bool read_policy_file(const std::string &path, const PolicyLimits &lim, std::string *text, std::string *err);
bool load_policy(const std::string &path, Policy *p, std::string *err, const PolicyLimits &lim = {});
// The same from the text of a policy; path names it in messages, which
// start "PATH:LINE:COLUMN: " where the fault has a place in the text.  A
// text without any content (empty, or comments only) is refused: it is
// more likely a wrong or truncated file than a wish to configure nothing,
// which "interfaces: []" says.
bool parse_policy(const std::string &text, const std::string &path, Policy *p, std::string *err,
                  const PolicyLimits &lim = {});
// The policy as YAML that load_policy accepts.
std::string policy_yaml(const Policy &p);

// "off" .. "shape" to 0 .. 3; -1 when unknown.
int status_value(const std::string &s) noexcept;
const char *status_name(int v) noexcept;
const char *sharing_name(int v) noexcept;  // CBQ_SHARING_*: priority, hierarchical

// Maps interface directions ("simeth0_out") to interface handles.
class IfhandleMap {
public:
    // From --ifhandle NAME_DIR=N (DIR in, out, lan_in or lan_out).
    bool add_option(const std::string &opt, std::string *err);
    // From the host's ifhandles file; missing file is not an error.
    void add_file(const std::string &path);
    std::optional<uint32_t> find(const std::string &name, const std::string &dir) const;
    std::optional<uint32_t> find_explicit(const std::string &name, const std::string &dir) const;
    // Every direction known, in order of first appearance.
    std::vector<std::pair<std::string, std::string>> directions() const;

private:
    std::map<std::string, uint32_t> explicit_;
    std::map<std::string, uint32_t> file_;
    std::vector<std::pair<std::string, std::string>> order_;
};

// Applies a policy in one config-mode bracket.  On failure *err names the
// failing interface, class or filter and the kernel's answer; the records
// before it stay applied and the brackets are closed again.
bool apply_policy(kr::Client &c, const Policy &p, const IfhandleMap &map, std::string *err);
// Pairs the two sides of each of p's lan entries (CBQ_SET_IF_INFO).
bool apply_lans(kr::Client &c, const Policy &p, const IfhandleMap &map, std::string *err);

// Reads the live configuration back, as far as the kernel answers its
// queries.  *missing receives one line per part that could not be read
// (and why); false with *err when a query failed outright.  Filter items
// that the filter query gives by their handle only (URL items, and items
// matching every packet) are left out and named in the filter's note.
bool read_live(kr::Client &c, Policy *p, std::vector<std::string> *missing, std::string *err);

// Sets one direction's status.
bool set_status(kr::Client &c, const std::string &name, const std::string &dir, int status,
                const IfhandleMap &map, std::string *err);

// Finds the interface handle of a direction: by the kernel's interface
// query when it answers, else from the map.
std::optional<uint32_t> resolve_ifhandle(kr::Client &c, const std::string &name, const std::string &dir,
                                         const IfhandleMap &map, std::string *err);

}  // namespace korvoctl
