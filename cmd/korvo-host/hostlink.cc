// The kernel side of a host link: a veth pair (its peer in a namespace of
// this process's own), BPF programs on the interface's and the veth's tcx
// hooks, and a record in the run directory.  Netlink and bpf(2) are used
// directly; no external tool runs.
#include "hostlink.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace korvo_host {

namespace {

// The tcx attach points (Linux 6.6); older headers do not name them.
constexpr uint32_t kTcxIngress = 46;
constexpr uint32_t kTcxEgress = 47;
constexpr int32_t kTcxNext = -1;  // on to the next program, then the stack
constexpr int32_t kTcxDrop = 2;
constexpr const char *kPrefix = "kvh";

// ------------------------------------------------------------- netlink

// One rtnetlink request being built: the header, the ifinfomsg and
// attributes, nested ones by begin/end.
class NlMsg {
public:
    NlMsg(uint16_t type, uint16_t flags) {
        buf_.resize(NLMSG_LENGTH(sizeof(ifinfomsg)));
        auto *h = hdr();
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        h->nlmsg_len = static_cast<uint32_t>(buf_.size());
    }
    ifinfomsg *ifi() { return reinterpret_cast<ifinfomsg *>(NLMSG_DATA(hdr())); }
    void put(uint16_t type, const void *data, size_t len) {
        const size_t at = buf_.size();
        buf_.resize(at + RTA_SPACE(len));
        auto *a = reinterpret_cast<rtattr *>(buf_.data() + at);
        a->rta_type = type;
        a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
        if (len > 0) {
            std::memcpy(RTA_DATA(a), data, len);
        }
        hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    }
    void put_str(uint16_t type, const std::string &s) { put(type, s.c_str(), s.size() + 1); }
    void put_u32(uint16_t type, uint32_t v) { put(type, &v, sizeof v); }
    void put_u8(uint16_t type, uint8_t v) { put(type, &v, sizeof v); }
    size_t begin(uint16_t type) {
        const size_t at = buf_.size();
        put(type, nullptr, 0);
        return at;
    }
    void end(size_t at) {
        reinterpret_cast<rtattr *>(buf_.data() + at)->rta_len = static_cast<uint16_t>(buf_.size() - at);
    }
    // A raw ifinfomsg inside an attribute (the veth peer's).
    void put_ifinfo(const ifinfomsg &i) {
        const size_t at = buf_.size();
        buf_.resize(at + NLMSG_ALIGN(sizeof i));
        std::memcpy(buf_.data() + at, &i, sizeof i);
        hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    }
    const std::vector<uint8_t> &bytes() const { return buf_; }

private:
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf_.data()); }
    std::vector<uint8_t> buf_;
};

// Sends one request on a fresh rtnetlink socket of the calling thread's
// namespace; 0 or the errno value the kernel answered.  With reply, the
// first answer that is no error message is copied there.
int nl_request(const NlMsg &m, std::vector<uint8_t> *reply = nullptr) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return errno;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    int rc = 0;
    if (::sendto(fd, m.bytes().data(), m.bytes().size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) <
        0) {
        rc = errno;
    }
    std::vector<uint8_t> buf(32768);
    bool done = rc != 0;
    while (!done) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = errno;
            break;
        }
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    rc = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                }
                done = true;
                break;
            }
            if (reply != nullptr && reply->empty()) {
                const auto *p = reinterpret_cast<const uint8_t *>(h);
                reply->assign(p, p + h->nlmsg_len);
            }
        }
    }
    ::close(fd);
    return rc;
}

// The kind of link name ("veth", ...), "" for a link without one, or
// nullopt-like empty with *exists false when there is no such link.
std::string link_kind(const std::string &name, bool *exists) {
    NlMsg m(RTM_GETLINK, 0);
    m.put_str(IFLA_IFNAME, name);
    std::vector<uint8_t> reply;
    *exists = nl_request(m, &reply) == 0 && !reply.empty();
    if (!*exists || reply.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return "";
    }
    const auto *h = reinterpret_cast<const nlmsghdr *>(reply.data());
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto *a = reinterpret_cast<const rtattr *>(static_cast<const uint8_t *>(NLMSG_DATA(h)) +
                                                    NLMSG_ALIGN(sizeof(ifinfomsg)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != IFLA_LINKINFO) {
            continue;
        }
        int ilen = static_cast<int>(RTA_PAYLOAD(a));
        for (auto *b = static_cast<const rtattr *>(RTA_DATA(a)); RTA_OK(b, ilen); b = RTA_NEXT(b, ilen)) {
            if (b->rta_type == IFLA_INFO_KIND) {
                const char *s = static_cast<const char *>(RTA_DATA(b));
                return std::string(s, strnlen(s, RTA_PAYLOAD(b)));
            }
        }
    }
    return "";
}

int delete_link(const std::string &name) {
    NlMsg m(RTM_DELLINK, 0);
    m.put_str(IFLA_IFNAME, name);
    return nl_request(m);
}

// No IPv6 address of its own (no link-local address, so nothing of the
// veth's own goes into the redirected traffic), then up.
int no_addresses_and_up(const std::string &name) {
    const int idx = static_cast<int>(if_nametoindex(name.c_str()));
    if (idx == 0) {
        return errno != 0 ? errno : ENODEV;
    }
    NlMsg m(RTM_NEWLINK, 0);
    m.ifi()->ifi_index = idx;
    const size_t af = m.begin(IFLA_AF_SPEC);
    const size_t v6 = m.begin(AF_INET6);
    m.put_u8(IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    m.end(v6);
    m.end(af);
    int rc = nl_request(m);
    if (rc != 0 && rc != EAFNOSUPPORT) {  // a kernel without IPv6 has no link-local to avoid
        return rc;
    }
    NlMsg up(RTM_NEWLINK, 0);
    up.ifi()->ifi_index = idx;
    up.ifi()->ifi_flags = IFF_UP;
    up.ifi()->ifi_change = IFF_UP;
    return nl_request(up);
}

// Runs fn on a thread of its own inside the namespace nsfd; fn's result,
// or the errno value of the switch.
int in_namespace(int nsfd, const std::function<int()> &fn) {
    int rc = 0;
    std::thread t([&] {
        if (::setns(nsfd, CLONE_NEWNET) != 0) {
            rc = errno;
            return;
        }
        rc = fn();
    });
    t.join();
    return rc;
}

// A new network namespace held by the returned descriptor (-1 with errno).
int new_namespace() {
    int fd = -1;
    int err = 0;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        err = errno;
    });
    t.join();
    errno = err;
    return fd;
}

// Checksums and segmentation done in software before a frame reaches the
// veth: korvo reads whole frames with correct checksums from its peer.
int no_offloads(const std::string &name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int rc = 0;
    for (uint32_t cmd : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SSG, ETHTOOL_STXCSUM}) {
        ethtool_value v{cmd, 0};
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.c_str(), std::min(name.size(), sizeof ifr.ifr_name - 1));
        ifr.ifr_data = reinterpret_cast<char *>(&v);
        if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0 && errno != EOPNOTSUPP) {
            rc = errno;
        }
    }
    ::close(fd);
    return rc;
}

// Whether the interface merges received frames (GRO): korvo's socket
// would then see frames above the MTU.
bool gro_on(const std::string &name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ethtool_value v{ETHTOOL_GGRO, 0};
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    ifr.ifr_data = reinterpret_cast<char *>(&v);
    const bool on = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && v.data != 0;
    ::close(fd);
    return on;
}

// ------------------------------------------------------------- BPF

bpf_insn ldx_w(uint8_t dst, uint8_t src, int16_t off) {
    return {BPF_LDX | BPF_MEM | BPF_W, dst, src, off, 0};
}
bpf_insn stx_w(uint8_t dst, uint8_t src, int16_t off) {
    return {BPF_STX | BPF_MEM | BPF_W, dst, src, off, 0};
}
bpf_insn mov_imm(uint8_t dst, int32_t imm) {
    return {BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm};
}
bpf_insn jeq_imm(uint8_t dst, int32_t imm, int16_t off) {
    return {BPF_JMP | BPF_JEQ | BPF_K, dst, 0, off, imm};
}
bpf_insn jne_imm(uint8_t dst, int32_t imm, int16_t off) {
    return {BPF_JMP | BPF_JNE | BPF_K, dst, 0, off, imm};
}
bpf_insn call(int32_t fn) {
    return {BPF_JMP | BPF_CALL, 0, 0, 0, fn};
}
bpf_insn exit_insn() {
    return {BPF_JMP | BPF_EXIT, 0, 0, 0, 0};
}

constexpr int16_t kMarkOff = offsetof(__sk_buff, mark);
constexpr int16_t kProtoOff = offsetof(__sk_buff, protocol);
constexpr int16_t kVlanOff = offsetof(__sk_buff, vlan_present);
const int32_t kIpv4Proto = htons(ETH_P_IP);  // __sk_buff.protocol is in network order

// Jumps (by off) when the frame is not untagged IPv4: those pass.
void not_ipv4(std::vector<bpf_insn> *p, int16_t off_to_pass) {
    p->push_back(ldx_w(3, 1, kVlanOff));
    p->push_back(jne_imm(3, 0, static_cast<int16_t>(off_to_pass + 2)));
    p->push_back(ldx_w(3, 1, kProtoOff));
    p->push_back(jne_imm(3, kIpv4Proto, off_to_pass));
}

// The interface's egress: marked frames and frames that are not untagged
// IPv4 go on; every other frame to the veth end.
}  // namespace

std::vector<bpf_insn> host_egress_program(uint32_t mark, int veth_index) {
    std::vector<bpf_insn> p{ldx_w(2, 1, kMarkOff), jeq_imm(2, static_cast<int32_t>(mark), 8)};
    not_ipv4(&p, 4);
    for (const bpf_insn &i : {mov_imm(1, veth_index), mov_imm(2, 0), call(BPF_FUNC_redirect), exit_insn(),
                              mov_imm(0, kTcxNext), exit_insn()}) {
        p.push_back(i);
    }
    return p;
}

// The interface's ingress: a marked frame is korvo's re-injection (its
// mark cleared, on to the stack); any other untagged IPv4 frame was
// received by korvo's socket already and is dropped here; the rest passes.
std::vector<bpf_insn> host_ingress_program(uint32_t mark) {
    std::vector<bpf_insn> p{ldx_w(2, 1, kMarkOff), jne_imm(2, static_cast<int32_t>(mark), 4),
                            mov_imm(3, 0),         stx_w(1, 3, kMarkOff),
                            mov_imm(0, kTcxNext),  exit_insn()};
    not_ipv4(&p, 2);
    for (const bpf_insn &i : {mov_imm(0, kTcxDrop), exit_insn(), mov_imm(0, kTcxNext), exit_insn()}) {
        p.push_back(i);
    }
    return p;
}

// The veth end's ingress: what korvo sent up, marked, to the interface's
// ingress.
std::vector<bpf_insn> host_reinject_program(uint32_t mark, int ifindex) {
    return {mov_imm(2, static_cast<int32_t>(mark)),
            stx_w(1, 2, kMarkOff),
            mov_imm(1, ifindex),
            mov_imm(2, BPF_F_INGRESS),
            call(BPF_FUNC_redirect),
            exit_insn()};
}

namespace {

long sys_bpf(int cmd, bpf_attr *a) {
    return ::syscall(SYS_bpf, cmd, a, sizeof *a);
}

// Loads prog for attach point at; the descriptor, or -1 with *err.
int load_prog(const std::vector<bpf_insn> &prog, uint32_t at, std::string *err) {
    static const char license[] = "Dual BSD/GPL";
    std::vector<char> log(16384, '\0');
    bpf_attr a{};
    a.prog_type = BPF_PROG_TYPE_SCHED_CLS;
    a.insns = reinterpret_cast<uint64_t>(prog.data());
    a.insn_cnt = static_cast<uint32_t>(prog.size());
    a.license = reinterpret_cast<uint64_t>(license);
    a.log_buf = reinterpret_cast<uint64_t>(log.data());
    a.log_size = static_cast<uint32_t>(log.size());
    a.log_level = 1;
    a.expected_attach_type = at;
    const long fd = sys_bpf(BPF_PROG_LOAD, &a);
    if (fd < 0) {
        *err = std::string("cannot load a tc program: ") + std::strerror(errno);
        if (log[0] != '\0') {
            *err += " (" + std::string(log.data(), strnlen(log.data(), log.size())) + ")";
        }
        return -1;
    }
    return static_cast<int>(fd);
}

int attach_link(int prog_fd, int ifindex, uint32_t at, std::string *err) {
    bpf_attr a{};
    a.link_create.prog_fd = static_cast<uint32_t>(prog_fd);
    a.link_create.target_ifindex = static_cast<uint32_t>(ifindex);
    a.link_create.attach_type = at;
    const long fd = sys_bpf(BPF_LINK_CREATE, &a);
    if (fd < 0) {
        *err = std::string("cannot attach to the tcx hook (Linux 6.6 or later is needed): ") +
               std::strerror(errno);
        return -1;
    }
    return static_cast<int>(fd);
}

bool read_record(const std::string &path, std::string *ifname, std::string *veth) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string key, value;
    while (in >> key >> value) {
        if (key == "ifname") {
            *ifname = value;
        } else if (key == "veth") {
            *veth = value;
        }
    }
    return true;
}

}  // namespace

int HostHook::in_peer_namespace(const std::function<int()> &fn) const {
    return ns_fd_ >= 0 ? in_namespace(ns_fd_, fn) : EBADF;
}

std::string HostHook::veth_name(int ifindex) {
    return kPrefix + std::to_string(ifindex);
}

void HostHook::remove_stale(const std::string &path, std::vector<std::string> *notes) {
    std::string ifname, veth;
    if (!read_record(path, &ifname, &veth)) {
        return;
    }
    if (veth.compare(0, std::strlen(kPrefix), kPrefix) == 0 && veth.size() < IFNAMSIZ) {
        bool exists = false;
        const std::string kind = link_kind(veth, &exists);
        if (exists && kind == "veth") {
            const int rc = delete_link(veth);
            notes->push_back("stale setup of " + ifname + ": " + veth +
                             (rc == 0 ? " removed" : std::string(" not removed: ") + std::strerror(rc)));
        } else {
            notes->push_back("stale setup of " + ifname + ": " + veth + " is gone already");
        }
    }
    (void)::unlink(path.c_str());
}

HostHook::~HostHook() {
    teardown();
}

bool HostHook::prepare(const HostLinkConfig &cfg, const std::string &rundir, std::string *err) {
    cfg_ = cfg;
    const std::string record = rundir + "/hostlink-" + cfg.link;
    remove_stale(record, &notes_);
    ifindex_ = static_cast<int>(if_nametoindex(cfg.ifname.c_str()));
    if (ifindex_ == 0) {
        *err = cfg.ifname + ": no such interface";
        return false;
    }
    veth_ = veth_name(ifindex_);
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, cfg.ifname.c_str(), std::min(cfg.ifname.size(), sizeof ifr.ifr_name - 1));
        if (fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0) {
            mtu_ = static_cast<uint32_t>(ifr.ifr_mtu);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool exists = false;
    (void)link_kind(veth_, &exists);
    if (exists) {
        *err = cfg.ifname + ": " + veth_ +
               " exists: another korvo-host shapes this interface (or remove it with: ip link del " + veth_ +
               ")";
        return false;
    }
    if (gro_on(cfg.ifname)) {
        notes_.push_back(
            cfg.ifname +
            ": generic receive offload is on: merged inbound frames above the MTU cannot pass korvo "
            "(ethtool -K " +
            cfg.ifname + " gro off)");
    }
    ns_fd_ = new_namespace();
    if (ns_fd_ < 0) {
        *err = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return false;
    }
    {
        // Written before the pair exists: a host that dies after creating
        // it leaves a record that names it.
        record_ = record;
        std::ofstream rec(record_, std::ios::trunc);
        rec << "ifname " << cfg.ifname << "\nveth " << veth_ << "\npid " << ::getpid() << "\n";
        if (!rec) {
            *err = "cannot write " + record_;
            return false;
        }
    }
    NlMsg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.put_str(IFLA_IFNAME, veth_);
    m.put_u32(IFLA_MTU, mtu_);
    const size_t li = m.begin(IFLA_LINKINFO);
    m.put_str(IFLA_INFO_KIND, "veth");
    const size_t data = m.begin(IFLA_INFO_DATA);
    const size_t peer = m.begin(VETH_INFO_PEER);
    m.put_ifinfo(ifinfomsg{});
    m.put_str(IFLA_IFNAME, peer_);
    m.put_u32(IFLA_MTU, mtu_);
    m.put_u32(IFLA_NET_NS_FD, static_cast<uint32_t>(ns_fd_));
    m.end(peer);
    m.end(data);
    m.end(li);
    if (int rc = nl_request(m); rc != 0) {
        *err = "cannot create the veth pair " + veth_ + ": " + std::strerror(rc);
        return false;
    }
    made_veth_ = true;
    veth_index_ = static_cast<int>(if_nametoindex(veth_.c_str()));
    int rc = no_offloads(veth_);
    if (rc == 0) {
        rc = no_addresses_and_up(veth_);
    }
    if (rc == 0) {
        rc = in_namespace(ns_fd_, [this] { return no_addresses_and_up(peer_); });
    }
    if (rc != 0 || veth_index_ == 0) {
        *err = "cannot set up the veth pair " + veth_ + ": " + std::strerror(rc != 0 ? rc : ENODEV);
        return false;
    }
    return true;
}

std::vector<sock_filter> HostHook::wire_filter() const {
    constexpr uint32_t kAll = 0xffff'ffff;  // the whole frame
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_MARK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cfg_.mark, 5, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kAll),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
}

bool HostHook::attach(std::string *err) {
    struct Hook {
        std::vector<bpf_insn> prog;
        int ifindex;
        uint32_t at;
    };
    const Hook hooks[] = {
        {host_reinject_program(cfg_.mark, ifindex_), veth_index_, kTcxIngress},
        {host_ingress_program(cfg_.mark), ifindex_, kTcxIngress},
        {host_egress_program(cfg_.mark, veth_index_), ifindex_, kTcxEgress},
    };
    for (const Hook &h : hooks) {
        const int prog = load_prog(h.prog, h.at, err);
        if (prog < 0) {
            return false;
        }
        fds_.push_back(prog);
        const int link = attach_link(prog, h.ifindex, h.at, err);
        if (link < 0) {
            return false;
        }
        fds_.push_back(link);
    }
    if (ns_fd_ >= 0) {
        ::close(ns_fd_);
        ns_fd_ = -1;
    }
    return true;
}

void HostHook::detach() {
    // Last attached, first detached: the interface's egress, its ingress,
    // then the veth's.
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
        ::close(*it);
    }
    fds_.clear();
}

void HostHook::teardown() {
    detach();
    if (ns_fd_ >= 0) {
        ::close(ns_fd_);
        ns_fd_ = -1;
    }
    if (made_veth_) {
        made_veth_ = false;
        bool exists = false;
        if (link_kind(veth_, &exists) == "veth" && exists) {
            (void)delete_link(veth_);
        }
    }
    if (!record_.empty()) {
        (void)::unlink(record_.c_str());
        record_.clear();
    }
}

}  // namespace korvo_host
