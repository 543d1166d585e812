// The demonstration job of korvo-host --demo: boot a simulated kernel, load
// korvo, show what it registered, talk to the control device once, and
// unload it again.

#include <sys/ddi.h>
#include <sys/modctl.h>
#include <sys/stream.h>

#include <platform/devices.h>
#include <platform/engine.h>
#include <platform/kmem_stats.h>
#include <platform/log.h>
#include <platform/stream_head.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "client.h"
#include "host.h"
#include "korvo.h"

namespace korvo_host {

namespace {

// Readable names of the module's command results.
const char *result_name(int err) {
    return kr::cbq_error_text(err);
}
// The reply type decides how its error number is read: an ACK carries one of the module's own
// result codes, worded by result_name, while any other type is shown as a NAK whose error is an
// errno value for strerror. The same number can therefore print different text in the two cases.
void print_reply(const char *what, const kr::IoctlReply &r) {
    std::printf("  %s: %s, error %d (%s), count %zu\n", what, r.type == M_IOCACK ? "ACK" : "NAK", r.error,
                r.type == M_IOCACK ? result_name(r.error) : std::strerror(r.error), r.count);
}

}  // namespace

// Returns 0 only when _fini returned 0 and no bytes or message blocks stay allocated, else 1. Each
// early exit undoes just the steps already taken, in reverse: nothing after a failed load, an
// unload after a failed attach, a detach and then an unload after a failed open.
int run_demo() {
    kr::set_console_stderr(false);
    // Declared before the control stream, so that on every return path it is destroyed after it.
    kr::SimEngine engine;

    std::printf("%s: simulated kernel up\n", kProg);
    std::printf(
        "look at: what korvo registers (a clone driver and a STREAMS module), the control stream that\n"
        "claims the configuration and lets it go when it closes, and the kernel memory left at the end,\n"
        "which is 0. Shaping itself: ./demo.sh\n");
    int rc = kr::load_module(kKorvo);
    std::printf("load korvo: _init returned %d\n", rc);
    if (rc != 0) {
        std::fprintf(stderr, "%s: cannot load korvo: %s\n", kProg, std::strerror(rc));
        return 1;
    }
    rc = kr::attach_driver("korvo");
    std::printf("attach driver korvo: %s\n", rc == DDI_SUCCESS ? "ok" : "failed");
    if (rc != DDI_SUCCESS) {
        (void)kr::unload_module(kKorvo);
        std::fprintf(stderr, "%s: cannot attach the korvo driver\n", kProg);
        return 1;
    }

    struct modinfo mi {};
    mi.mi_rev = MODREV_1;
    // _info follows the kernel's convention, not that of the calls around it: nonzero is success.
    // On 0 the listing is skipped and the demonstration goes on.
    if (_info(&mi) != 0) {
        std::printf("linkage of %s:\n", mi.mi_name != nullptr ? mi.mi_name : "korvo");
        for (const auto &ms : mi.mi_msinfo) {
            // The linkage array has a fixed size; the first entry with an empty description ends
            // the used part.
            if (ms.msi_linkinfo[0] == '\0') {
                break;
            }
            // A driver's entry holds its major number here, so 0 counts as a driver too; a
            // negative value marks the entry as the STREAMS module.
            if (ms.msi_p0 >= 0) {
                std::printf("  %-40s driver, major %d\n", ms.msi_linkinfo, ms.msi_p0);
            } else {
                std::printf("  %-40s STREAMS module\n", ms.msi_linkinfo);
            }
        }
    }
    std::printf("device nodes:\n");
    for (const kr::NodeInfo &n : kr::device_nodes()) {
        std::printf("  %-10s major %u, minor %u, %s%s\n", n.name.c_str(), getmajor(n.dev), getminor(n.dev),
                    n.spec_type == S_IFCHR ? "character" : "other", n.clone ? ", clone" : "");
    }
    std::printf("STREAMS modules:\n");
    for (const std::string &m : kr::stream_modules()) {
        std::printf("  %s\n", m.c_str());
    }

    int err = 0;
    // On failure the pointer is null and err holds the errno value printed below.
    std::unique_ptr<kr::Stream> ctl = kr::Stream::open_node("korvo", kr::self_cred(), &err);
    if (!ctl) {
        std::fprintf(stderr, "%s: cannot open the control device: %s\n", kProg, std::strerror(err));
        (void)kr::detach_driver("korvo");
        (void)kr::unload_module(kKorvo);
        return 1;
    }
    std::printf("control device opened: clone minor %u\n", getminor(ctl->dev()));

    // An empty CBQ_ENTER_CONFIG names no interface: it only claims the
    // configuration for this stream (the caller is privileged).
    std::printf("commands:\n");
    print_reply("CBQ_ENTER_CONFIG, no records", ctl->ioctl(CBQ_ENTER_CONFIG, std::span<const uint8_t>{}));
    std::printf("  daemon stream: minor %d\n", cbq_daemon_minor);
    const uint8_t one_record[4] = {};
    print_reply("CBQ_GET_NUM_IFACES, one record", ctl->ioctl(CBQ_GET_NUM_IFACES, one_record));

    // Closed by hand because the unique_ptr would hold the stream until the function returns,
    // after the detach and unload. Running the engine until idle lets work still pending finish
    // before cbq_daemon_minor is read, where -1 means that no stream holds the configuration.
    ctl->close();
    engine.run_until_idle();
    std::printf("control device closed; daemon stream: %s\n", cbq_daemon_minor == -1 ? "none" : "still set");

    rc = kr::detach_driver("korvo");
    std::printf("detach driver korvo: %s\n", rc == DDI_SUCCESS ? "ok" : "failed");
    rc = kr::unload_module(kKorvo);
    std::printf("unload korvo: _fini returned %d\n", rc);

    // Taken after the unload, so that memory korvo frees in its detach or _fini is not counted as
    // left over.
    kr::KmemStats st = kr::kmem_stats();
    std::printf("outstanding kernel memory: %zu bytes in %zu blocks, %zu message blocks\n", st.bytes,
                st.blocks, st.mblks);
    return rc == 0 && st.bytes == 0 && st.mblks == 0 ? 0 : 1;
}

}  // namespace korvo_host
