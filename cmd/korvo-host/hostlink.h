// What a link of kind host sets up in the Linux kernel so that korvo sits
// between an interface and this host's own IP stack.
//
//        this host's stack
//          |          ^
//   egress |          | (re-injected, marked; the mark is cleared here)
//          v          |
//   ifname: tcx egress: redirect --> kvh<ifindex> ==veth== kvhost (private namespace)
//           tcx ingress: drop                ^ tcx ingress:       |  ^
//          ^  |                              | mark, redirect to  |  | pkt unit (host side):
//  wire    |  | packet socket (wire side):   | ifname's ingress   v  | outbound frames up,
//          |  v inbound frames, sends        +--------------------+  | inbound frames down
//   pkt unit <----- korvo (normal mode) -----------------------------+
//
// Outbound: the egress program on the interface sends every frame of this
// host's stack to the veth end kvh<ifindex>, whose peer korvo reads;
// korvo's own transmissions on the interface bypass the queueing layer and
// with it the egress hook.  Inbound: the wire side's packet socket gets its
// copy before the ingress hook runs, and the ingress program drops the
// original; korvo sends what it releases into the veth, whose ingress
// program marks it and redirects it to the interface's ingress, where the
// ingress program clears the mark and lets it pass.  The wire side's socket
// filter ignores marked frames, so nothing comes round twice.
//
// Only untagged IPv4 goes by korvo: its normal mode sees what ip binds on
// an interface.  ARP, IPv6, every other type and VLAN-tagged frames (the
// VLAN interfaces' traffic) pass both hooks unshaped, and the wire side's
// socket filter does not take them.
//
// Lifetime.  The three programs are attached through BPF links owned by
// file descriptors of this process, and the peer end lives in a network
// namespace that only this process's packet socket keeps alive: when the
// process ends, however it ends, the kernel detaches the programs (the
// interface works unshaped at once) and destroys the namespace, which
// deletes the veth pair.  What was made is also recorded in the run
// directory; a start that finds a record removes what it names first.
#pragma once

#include <linux/bpf.h>
#include <linux/filter.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvo_host {

struct HostLinkConfig {
    std::string link;    // pkt<unit>, for the record's file name and messages
    std::string ifname;  // the interface shaped
    uint32_t mark = 0;   // marks re-injected inbound frames
};

// The three programs, by where they run (tests load them on their own).
std::vector<bpf_insn> host_egress_program(uint32_t mark, int veth_index);
std::vector<bpf_insn> host_ingress_program(uint32_t mark);
std::vector<bpf_insn> host_reinject_program(uint32_t mark, int ifindex);

// The kernel side of one host link.  Not copyable; teardown() (or the
// destructor) removes everything set up, in the safe order.
class HostHook {
public:
    HostHook() = default;
    ~HostHook();
    HostHook(const HostHook &) = delete;
    HostHook &operator=(const HostHook &) = delete;

    // Removes what a stale record in rundir names, creates the veth pair
    // with its peer in a private namespace and records both.  The hooks are
    // not attached yet.  false with *err.
    bool prepare(const HostLinkConfig &cfg, const std::string &rundir, std::string *err);
    // The interface's MTU, read by prepare() (the veth pair has it too).
    uint32_t mtu() const noexcept { return mtu_; }
    // The veth peer's name and the namespace it is in (a descriptor to
    // setns() to; valid until attach()).
    const std::string &peer_name() const noexcept { return peer_; }
    int peer_netns() const noexcept { return ns_fd_; }
    // Runs fn on a thread inside the peer's namespace (before attach());
    // fn's result or the errno value of the switch.
    int in_peer_namespace(const std::function<int()> &fn) const;
    // What prepare() found of a stale setup and removed, for the log.
    const std::vector<std::string> &notes() const noexcept { return notes_; }
    // The socket filter for the wire side's packet socket: only untagged
    // IPv4 frames that are not marked are received.
    std::vector<sock_filter> wire_filter() const;
    // Loads and attaches the programs: the veth's ingress, then the
    // interface's ingress and egress.  Call once korvo reads both ends.
    // Closes the namespace descriptor (the host side's socket keeps it).
    bool attach(std::string *err);
    // Detaches the programs: the interface's traffic no longer goes by
    // korvo.  Before the streams close.
    void detach();
    // Detaches the programs, deletes the veth pair, removes the record.
    void teardown();

    // The veth end this host creates for an interface index.
    static std::string veth_name(int ifindex);
    // Removes what the record at path names (only veth links whose name
    // has this host's prefix), then the record.  Messages go to *notes.
    static void remove_stale(const std::string &path, std::vector<std::string> *notes);

private:
    HostLinkConfig cfg_;
    std::string record_;  // set once this host writes it: removed at teardown
    std::string veth_;
    bool made_veth_ = false;  // veth_ is this host's (only then deleted)
    std::string peer_ = "kvhost";
    int ifindex_ = 0;
    uint32_t mtu_ = 1500;
    int veth_index_ = 0;
    int ns_fd_ = -1;
    std::vector<int> fds_;  // BPF programs and links
    std::vector<std::string> notes_;
};

}  // namespace korvo_host
