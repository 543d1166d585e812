// Plumbing a stream for raw frames from its stream head, as the tools of a
// bridging box do before they hand the stream to a module: attach to a
// unit, bind, switch promiscuous reception on for every address and every
// SAP, and ask for raw mode, so that every frame of the wire comes up whole
// (MAC header first) and every M_DATA sent down is a whole frame.
//
//   DL_ATTACH_REQ(ppa)                 -> DL_OK_ACK
//   DL_BIND_REQ(sap 0)                 -> DL_BIND_ACK
//   DL_PROMISCON_REQ(DL_PROMISC_PHYS)  -> DL_OK_ACK
//   DL_PROMISCON_REQ(DL_PROMISC_SAP)   -> DL_OK_ACK
//   M_IOCTL DLIOCRAW                   -> M_IOCACK
//
// The requests travel down through whatever modules are pushed; their
// answers are taken at the stream head.  Under the simulation engine the
// call runs the engine until idle after each request; under the real-time
// engine it waits for each answer (up to 5 s).  Not from an engine thread.
#pragma once

#include <platform/stream_head.h>

#include <cstdint>
#include <string>

namespace kr {

// 0, or an errno value with *err saying which step failed and why.
int raw_plumb(Stream &s, uint32_t ppa, std::string *err);

// The first two steps only, binding sap: a connectionless stream as a
// protocol binds it without the fast path, whose frames come up as
// DL_UNITDATA_IND and go down as DL_UNITDATA_REQ.  As raw_plumb.
int bind_plumb(Stream &s, uint32_t ppa, uint32_t sap, std::string *err);

}  // namespace kr
