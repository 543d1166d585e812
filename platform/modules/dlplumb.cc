// Plumbing sequence shared by the ip and arp modules; see dlplumb.h.

#include "dlplumb.h"

#include <sys/ddi.h>
#include <sys/dlpi.h>

#include <atomic>
#include <cstring>

namespace kr {
namespace {

// Identifiers of the modules' own ioctls; far from the stream head's.
std::atomic<uint32_t> g_ioc_id{0x7f000000};

cred_t g_kcred = {0, 0, 0};  // the kernel's own credentials for module ioctls

// Returns a message the caller owns, zero-filled and with b_wptr already moved to the end, so
// MBLKL equals size and fields a caller doesn't set go down as zero. Null when allocb fails.
mblk_t *proto_msg(uchar_t type, size_t size) {
    mblk_t *mp = allocb(size, BPRI_HI);
    if (mp == nullptr) {
        return nullptr;
    }
    DB_TYPE(mp) = type;
    std::memset(mp->b_wptr, 0, size);
    mp->b_wptr += size;
    return mp;
}

// Copies the record out with memcpy, so b_rptr needs no particular alignment. A message shorter
// than the record yields false and leaves rec untouched. on_read first reads just the primitive
// this way, then the full record that primitive calls for.
template <class T>
bool get_rec(const mblk_t *mp, T *rec) {
    if (MBLKL(mp) < sizeof *rec) {
        return false;
    }
    std::memcpy(rec, mp->b_rptr, sizeof *rec);
    return true;
}

}  // namespace

// step_ is written outside the lock because only the perimeter uses it; st_.step is the copy other
// threads read under the lock.
void Plumber::set_step(PlumbStep step) {
    step_ = step;
    std::lock_guard g(lock_);
    st_.step = step;
}

// Ends the sequence: on_read accepts no reply in the failed step, so later acknowledgements are
// left to the module.
void Plumber::fail(uint32_t prim, uint32_t dl_errno, uint32_t unix_errno) {
    step_ = PlumbStep::failed;
    std::lock_guard g(lock_);
    st_.step = PlumbStep::failed;
    st_.error_primitive = prim;
    st_.dl_errno = dl_errno;
    st_.unix_errno = unix_errno;
}

// want_hdr_ and dst_ are kept because they are needed only after the bind acknowledgement. The old
// header and status are dropped first, so nothing from an earlier run shows up in this one.
void Plumber::start(queue_t *wq, uint32_t ppa, uint32_t sap, bool hdr_info, const MacAddr &dst) {
    want_hdr_ = hdr_info;
    dst_ = dst;
    hdr_.clear();
    {
        std::lock_guard g(lock_);
        st_ = PlumbStatus{};
        st_.ppa = ppa;
        st_.sap = sap;
    }
    advance(wq, PlumbStep::attach);
}

// The state is set before each request goes down: the reply may come back
// up inside the putnext.
void Plumber::advance(queue_t *wq, PlumbStep step) {
    // Copied out so that the lock is free again before putnext; a reply arriving inside putnext
    // enters on_read, which takes the same non-recursive mutex.
    uint32_t ppa, sap;
    {
        std::lock_guard g(lock_);
        ppa = st_.ppa;
        sap = st_.sap;
    }
    mblk_t *mp = nullptr;
    uint32_t prim = 0;
    switch (step) {
        case PlumbStep::attach: {
            prim = DL_ATTACH_REQ;
            mp = proto_msg(M_PROTO, sizeof(dl_attach_req_t));
            if (mp != nullptr) {
                dl_attach_req_t r{DL_ATTACH_REQ, ppa};
                std::memcpy(mp->b_rptr, &r, sizeof r);
            }
            break;
        }
        case PlumbStep::info: {
            prim = DL_INFO_REQ;
            // Sent as a high-priority message, unlike attach and bind, so flow control does not
            // hold it back.
            mp = proto_msg(M_PCPROTO, sizeof(dl_info_req_t));
            if (mp != nullptr) {
                dl_info_req_t r{DL_INFO_REQ};
                std::memcpy(mp->b_rptr, &r, sizeof r);
            }
            break;
        }
        case PlumbStep::bind: {
            prim = DL_BIND_REQ;
            mp = proto_msg(M_PROTO, sizeof(dl_bind_req_t));
            if (mp != nullptr) {
                dl_bind_req_t r{};
                r.dl_primitive = DL_BIND_REQ;
                r.dl_sap = sap;
                r.dl_service_mode = DL_CLDLS;
                std::memcpy(mp->b_rptr, &r, sizeof r);
            }
            break;
        }
        case PlumbStep::hdr_info: {
            prim = DL_IOC_HDR_INFO;
            mp = proto_msg(M_IOCTL, sizeof(struct iocblk));
            // The 8 extra bytes are the destination address: the MAC address followed by the
            // two-byte SAP.
            mblk_t *data = proto_msg(M_DATA, sizeof(dl_unitdata_req_t) + 8);
            // Either allocation may have failed alone, so the surviving block is freed here; the
            // null mp then leads to fail() below.
            if (mp == nullptr || data == nullptr) {
                if (mp != nullptr) {
                    freemsg(mp);
                }
                if (data != nullptr) {
                    freemsg(data);
                }
                mp = nullptr;
                break;
            }
            dl_unitdata_req_t r{};
            r.dl_primitive = DL_UNITDATA_REQ;
            r.dl_dest_addr_length = 8;
            r.dl_dest_addr_offset = sizeof r;
            std::memcpy(data->b_rptr, &r, sizeof r);
            std::memcpy(data->b_rptr + sizeof r, dst_.data(), dst_.size());
            // The SAP is stored in host byte order, not in the network order of an Ethernet
            // header.
            const uint16_t sap16 = static_cast<uint16_t>(sap);
            std::memcpy(data->b_rptr + sizeof r + dst_.size(), &sap16, sizeof sap16);
            auto *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
            ioc->ioc_cmd = DL_IOC_HDR_INFO;
            ioc->ioc_cr = &g_kcred;
            // The id is remembered so that on_read can tell this ioctl's reply from others; the
            // counter is shared by all Plumbers, hence atomic.
            ioc->ioc_id = ioc_id_ = g_ioc_id.fetch_add(1);
            ioc->ioc_count = MBLKL(data);
            mp->b_cont = data;
            break;
        }
        case PlumbStep::done:
            set_step(PlumbStep::done);
            return;
        case PlumbStep::idle:
        case PlumbStep::failed:
            return;
    }
    if (mp == nullptr) {
        // No request went down, so the failure is reported in the form a provider's system error
        // would have.
        fail(prim, DL_SYSERR, ENOMEM);
        return;
    }
    set_step(step);
    putnext(wq, mp);
}

bool Plumber::on_read(queue_t *rq, mblk_t *mp) {
    queue_t *wq = WR(rq);
    const uchar_t type = DB_TYPE(mp);
    if (type == M_IOCACK || type == M_IOCNAK) {
        // On every false return mp is untouched and still belongs to the caller, which counts it
        // or passes it up.
        if (step_ != PlumbStep::hdr_info || MBLKL(mp) < sizeof(struct iocblk)) {
            return false;
        }
        const auto *ioc = reinterpret_cast<const struct iocblk *>(mp->b_rptr);
        if (ioc->ioc_cmd != DL_IOC_HDR_INFO || ioc->ioc_id != ioc_id_) {
            return false;
        }
        {
            std::lock_guard g(lock_);
            if (type == M_IOCACK) {
                // The header is the second continuation block.
                const mblk_t *h = mp->b_cont != nullptr ? mp->b_cont->b_cont : nullptr;
                // Without this block hdr_ stays empty, as start() left it, and the sequence still
                // completes.
                if (h != nullptr) {
                    hdr_.assign(h->b_rptr, h->b_wptr);
                }
                st_.hdr_info_error = 0;
            } else {
                // A refusal is not a plumbing failure: the error is recorded, the header stays
                // empty and the step still becomes done, so ip sends DL_UNITDATA_REQ instead.
                hdr_.clear();
                st_.hdr_info_error = ioc->ioc_error;
            }
            st_.mac_hdr = hdr_;
        }
        // ioc and h point into mp, so it can be freed only after the header and error have been
        // copied.
        freemsg(mp);
        advance(wq, PlumbStep::done);
        return true;
    }
    if (type != M_PROTO && type != M_PCPROTO) {
        return false;
    }
    // In the hdr_info step no protocol message is consumed, so data indications arriving then
    // still reach the module.
    if (step_ != PlumbStep::attach && step_ != PlumbStep::info && step_ != PlumbStep::bind) {
        return false;
    }
    t_uscalar_t prim;
    if (!get_rec(mp, &prim)) {
        return false;
    }
    // An error acknowledgement counts only if it names this request; one for another primitive is
    // passed on.
    const uint32_t waiting = step_ == PlumbStep::attach ? DL_ATTACH_REQ
                             : step_ == PlumbStep::info ? DL_INFO_REQ
                                                        : DL_BIND_REQ;
    switch (prim) {
        case DL_ERROR_ACK: {
            dl_error_ack_t e;
            if (!get_rec(mp, &e) || e.dl_error_primitive != waiting) {
                return false;
            }
            freemsg(mp);
            fail(e.dl_error_primitive, e.dl_errno, e.dl_unix_errno);
            return true;
        }
        case DL_OK_ACK: {
            dl_ok_ack_t a;
            // Only attach is answered by DL_OK_ACK; info and bind have acknowledgements of their
            // own.
            if (step_ != PlumbStep::attach || !get_rec(mp, &a) || a.dl_correct_primitive != DL_ATTACH_REQ) {
                return false;
            }
            freemsg(mp);
            advance(wq, PlumbStep::info);
            return true;
        }
        case DL_INFO_ACK: {
            dl_info_ack_t a;
            if (step_ != PlumbStep::info || !get_rec(mp, &a)) {
                return false;
            }
            // Perimeter copy, read through mac_type() without the lock.
            mac_type_ = a.dl_mac_type;
            {
                std::lock_guard g(lock_);
                st_.mac_type = a.dl_mac_type;
                st_.max_sdu = a.dl_max_sdu;
                st_.addr_length = a.dl_addr_length;
                st_.sap_length = a.dl_sap_length;
                st_.provider_style = a.dl_provider_style;
            }
            freemsg(mp);
            advance(wq, PlumbStep::bind);
            return true;
        }
        case DL_BIND_ACK: {
            dl_bind_ack_t a;
            if (step_ != PlumbStep::bind || !get_rec(mp, &a)) {
                return false;
            }
            MacAddr mac{};
            const size_t off = a.dl_addr_offset, len = a.dl_addr_length;
            // The offset is checked before it is subtracted, since the unsigned difference would
            // otherwise wrap. In a 32-byte message, offset 24 leaves 8 bytes and the 6-byte MAC is
            // copied; offset 28 leaves 4 and mac stays zero. A longer address, such as MAC plus
            // SAP, gives its leading bytes.
            if (len >= mac.size() && off <= MBLKL(mp) && mac.size() <= MBLKL(mp) - off) {
                std::memcpy(mac.data(), mp->b_rptr + off, mac.size());
            }
            {
                std::lock_guard g(lock_);
                st_.local_mac = mac;
            }
            freemsg(mp);
            advance(wq, want_hdr_ ? PlumbStep::hdr_info : PlumbStep::done);
            return true;
        }
        default:
            return false;
    }
}

queue_t *find_module_wq(Stream &s, const char *name) {
    // Walks down the write side from the top, so with the same module pushed twice the upper
    // instance is found.
    for (queue_t *q = s.top_wq(); q != nullptr; q = q->q_next) {
        const struct module_info *mi = q->q_qinfo != nullptr ? q->q_qinfo->qi_minfo : nullptr;
        if (mi != nullptr && mi->mi_idname != nullptr && std::strcmp(mi->mi_idname, name) == 0) {
            return q;
        }
    }
    return nullptr;
}

}  // namespace kr
