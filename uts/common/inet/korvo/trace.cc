// korvo trace logging.
//
// Theory.  Every diagnostic of the kernel object goes through cbq_do_trace
// into the STREAMS log, as one SL_TRACE record of module id 0x116.  The
// global mask korvo_debug (0 at load, patched by an administrator) selects
// the categories: a call is written when its level shares a bit with the
// mask.  Call sites go through CBQ_TRACE, which tests korvo_debug for zero
// before any argument is evaluated, so with tracing off a trace point costs
// one load and one test on the packet path.
//
// The text is formatted here, once, into a buffer on the caller's stack
// (500 bytes, so at most 499 characters and a NUL) and handed to strlog as
// an argument of a constant "%s" format: names that came from outside
// (interfaces, classes, filters, URLs) may hold '%' and are logged as they
// are, never interpreted a second time.
//
// Locking: none.  korvo_debug is read without a lock; a racing change of
// the mask only decides whether one record is written.

#include <sys/strlog.h>

#include <cstdarg>
#include <cstdio>

#include "korvo.h"

// Bytes of the formatting buffer, NUL included.
#define CBQ_TRACE_BUFSZ 500

// Writes one trace record when level selects a category of korvo_debug.
// Context: any (put, srv, timeout, ioctl, writer job); takes no lock.
void cbq_do_trace(uint32_t level, const char *fmt, ...) {
    if ((level & korvo_debug) == 0) {
        return;
    }

    char text[CBQ_TRACE_BUFSZ];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts at sizeof text - 1 characters and always terminates.
    (void)vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    text[CBQ_TRACE_BUFSZ - 1] = '\0';

    // The priority is the level narrowed to a signed byte: 0x80 is -128.
    (void)strlog(CBQ_TRACE_MID, 0, static_cast<char>(static_cast<signed char>(level)), SL_TRACE, "%s", text);
}
