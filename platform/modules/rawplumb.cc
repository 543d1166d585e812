// Raw plumbing from the stream head (rawplumb.h).
#include <platform/engine.h>
#include <platform/rawplumb.h>

#include <sys/dlpi.h>
#include <sys/stream.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kr {
namespace {

// A DLPI request of one record, as an M_PROTO message.
template <typename T>
mblk_t *request(const T &rec) {
    mblk_t *mp = allocb(sizeof rec, BPRI_HI);
    if (mp == nullptr) {
        return nullptr;
    }
    DB_TYPE(mp) = M_PROTO;
    std::memcpy(mp->b_wptr, &rec, sizeof rec);
    mp->b_wptr += sizeof rec;
    return mp;
}

// Waits for the answer to prim at the head: the primitive of a DL_OK_ACK /
// DL_BIND_ACK (*got) or of a DL_ERROR_ACK for it (*dl_errno set).  Other
// messages that come up meanwhile are dropped.  false on timeout.
bool answer(Stream &s, uint32_t prim, uint32_t *got, uint32_t *dl_errno) {
    // Null under any engine but the simulation one. A SimEngine runs its jobs only when stepped,
    // so this loop has to step it; otherwise the loop polls the head and sleeps.
    auto *sim = dynamic_cast<SimEngine *>(&current_engine());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (sim != nullptr) {
            sim->run_until_idle();
        }
        while (std::optional<HeadMessage> m = s.read()) {
            // The size check comes first because the primitive is copied out of the data next; a
            // shorter message is dropped like one of another type.
            if (m->type != M_PCPROTO || m->data.size() < sizeof(t_uscalar_t)) {
                continue;
            }
            t_uscalar_t p;
            std::memcpy(&p, m->data.data(), sizeof p);
            if (p == DL_ERROR_ACK && m->data.size() >= sizeof(dl_error_ack_t)) {
                dl_error_ack_t e;
                std::memcpy(&e, m->data.data(), sizeof e);
                // An error for another primitive doesn't end the wait: it is dropped and reading
                // goes on.
                if (e.dl_error_primitive == prim) {
                    *dl_errno = e.dl_errno;
                    return true;
                }
            } else if (p == DL_OK_ACK || p == DL_BIND_ACK) {
                *got = p;
                return true;
            }
        }
        // After run_until_idle and an emptied head, sleeping would bring a simulation nothing new,
        // so it gives up after one pass, without advancing the clock or firing timers. Otherwise
        // the head is polled about every millisecond for 5 seconds.
        if (sim != nullptr || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sends one request and checks that want answered it.
template <typename T>
int step(Stream &s, const T &rec, uint32_t want, const char *what, std::string *err) {
    mblk_t *mp = request(rec);
    if (mp == nullptr) {
        *err = std::string(what) + ": no memory";
        return ENOMEM;
    }
    s.write(mp);
    // ~0u means no error was reported. answer() sets just one of the two, so after a DL_ERROR_ACK
    // got is still 0, and dl_errno has to be tested before got.
    uint32_t got = 0, dl_errno = ~0u;
    if (!answer(s, rec.dl_primitive, &got, &dl_errno)) {
        *err = std::string(what) + ": no answer";
        return ETIME;
    }
    if (dl_errno != ~0u) {
        *err = std::string(what) + ": DLPI error " + std::to_string(dl_errno);
        return EPROTO;
    }
    // For example, a DL_OK_ACK to a bind request ends here, since bind wants DL_BIND_ACK.
    if (got != want) {
        *err = std::string(what) + ": unexpected answer";
        return EPROTO;
    }
    return 0;
}

}  // namespace

// Attaches s to ppa, then binds it to sap in connectionless mode, each request waiting for its
// answer before the next is sent. Returns 0, or the errno value of the first step that failed,
// with *err naming that step.
int bind_plumb(Stream &s, uint32_t ppa, uint32_t sap, std::string *err) {
    dl_attach_req_t a{};
    a.dl_primitive = DL_ATTACH_REQ;
    a.dl_ppa = ppa;
    int rc = step(s, a, DL_OK_ACK, "DL_ATTACH_REQ", err);
    dl_bind_req_t b{};
    b.dl_primitive = DL_BIND_REQ;
    b.dl_sap = sap;
    b.dl_service_mode = DL_CLDLS;
    if (rc == 0) {
        rc = step(s, b, DL_BIND_ACK, "DL_BIND_REQ", err);
    }
    return rc;
}

// Attaches and binds as bind_plumb does, but with dl_sap left 0, then turns on both promiscuous
// levels and finally switches the stream to raw mode. The first failure sets rc, which skips all
// later steps.
int raw_plumb(Stream &s, uint32_t ppa, std::string *err) {
    dl_attach_req_t a{};
    a.dl_primitive = DL_ATTACH_REQ;
    a.dl_ppa = ppa;
    int rc = step(s, a, DL_OK_ACK, "DL_ATTACH_REQ", err);
    dl_bind_req_t b{};
    b.dl_primitive = DL_BIND_REQ;
    b.dl_service_mode = DL_CLDLS;
    if (rc == 0) {
        rc = step(s, b, DL_BIND_ACK, "DL_BIND_REQ", err);
    }
    for (uint32_t level : {DL_PROMISC_PHYS, DL_PROMISC_SAP}) {
        dl_promiscon_req_t p{};
        p.dl_primitive = DL_PROMISCON_REQ;
        p.dl_level = level;
        if (rc == 0) {
            rc = step(s, p, DL_OK_ACK, "DL_PROMISCON_REQ", err);
        }
    }
    if (rc == 0) {
        IoctlReply r = s.ioctl(DLIOCRAW, {}, false);
        if (r.type != M_IOCACK) {
            *err = "DLIOCRAW: refused (" + std::to_string(r.error) + ")";
            // A refusal may carry error 0; returning that would read as success, so it becomes
            // EPROTO.
            rc = r.error != 0 ? r.error : EPROTO;
        }
    }
    return rc;
}

}  // namespace kr
