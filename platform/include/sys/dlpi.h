// Data link provider interface: the primitives that travel between a network
// driver and the protocol modules above it, as M_PROTO / M_PCPROTO messages
// whose first block starts with a 32-bit primitive code.
//
// Layouts are fixed: every field is a 32-bit unsigned word (host byte order)
// unless its comment says otherwise, and no record has padding, so a record
// may be read with memcpy from any offset inside a block.  Addresses that a
// record carries (DLSAP addresses) follow the fixed part in the same block,
// located by an (offset, length) pair counted from the start of the record.
//
// DLSAP address of an Ethernet provider: the 6-byte MAC address followed by
// the 2-byte SAP (the Ethernet type, host byte order); dl_sap_length is then
// -2 (negative: the SAP follows the physical address).
#pragma once

#include <sys/ktypes.h>

typedef uint32_t t_uscalar_t;
typedef int32_t t_scalar_t;

// ------------------------------------------------------------ primitives

#define DL_INFO_REQ 0x00       // what kind of provider is this?
#define DL_BIND_REQ 0x01       // bind a SAP to the stream
#define DL_UNBIND_REQ 0x02     // undo DL_BIND_REQ
#define DL_INFO_ACK 0x03       // answer to DL_INFO_REQ
#define DL_BIND_ACK 0x04       // answer to DL_BIND_REQ
#define DL_ERROR_ACK 0x05      // a request failed
#define DL_OK_ACK 0x06         // a request without its own answer succeeded
#define DL_UNITDATA_REQ 0x07   // send one datagram
#define DL_UNITDATA_IND 0x08   // one datagram received
#define DL_UDERROR_IND 0x09    // a DL_UNITDATA_REQ could not be sent
#define DL_ATTACH_REQ 0x0b     // attach the stream to a physical point of attachment
#define DL_DETACH_REQ 0x0c     // undo DL_ATTACH_REQ
#define DL_PHYS_ADDR_REQ 0x31  // what is the interface's physical address?
#define DL_PHYS_ADDR_ACK 0x32  // answer to DL_PHYS_ADDR_REQ
#define DL_PROMISCON_REQ 0x1f  // receive more than the stream's own frames
#define DL_PROMISCOFF_REQ 0x20  // undo DL_PROMISCON_REQ

// ------------------------------------------------------------- DLPI errors
// dl_errno of DL_ERROR_ACK and DL_UDERROR_IND.

#define DL_BADSAP 0x00        // the SAP is not valid
#define DL_BADADDR 0x01       // the address is not valid
#define DL_ACCESS 0x02        // not permitted
#define DL_OUTSTATE 0x03      // the primitive is not allowed in this state
#define DL_SYSERR 0x04        // system error; dl_unix_errno says which
#define DL_BADDATA 0x06       // user data too large or otherwise unacceptable
#define DL_UNSUPPORTED 0x07   // requested service not provided
#define DL_BADPPA 0x08        // no such physical point of attachment
#define DL_BADPRIM 0x09       // unknown primitive, or too short
#define DL_BOUND 0x0d         // already bound
#define DL_NOTENAB 0x11       // DL_PROMISCOFF_REQ for a level that is not on
#define DL_NOTSUPPORTED 0x12  // known primitive this provider does not do

// ---------------------------------------------------------------- states
// dl_current_state of DL_INFO_ACK.

#define DL_UNBOUND 0x00  // attached, no SAP
#define DL_BIND_PENDING 0x01
#define DL_UNBIND_PENDING 0x02
#define DL_IDLE 0x03        // bound: data may flow
#define DL_UNATTACHED 0x04  // style 2 stream before DL_ATTACH_REQ
#define DL_ATTACH_PENDING 0x05
#define DL_DETACH_PENDING 0x06

// ------------------------------------------------------------- MAC types

#define DL_CSMACD 0x00  // IEEE 802.3 CSMA/CD
#define DL_TPB 0x01     // token bus
#define DL_TPR 0x02     // token ring
#define DL_METRO 0x03   // metro net
#define DL_ETHER 0x04   // Ethernet II
#define DL_HDLC 0x05
#define DL_CHAR 0x06
#define DL_CTCA 0x07
#define DL_FDDI 0x08
#define DL_OTHER 0x09
#define DL_LOOP 0x12

// ------------------------------------------------- styles, modes, version

#define DL_STYLE1 0x0500  // the device node names the interface
#define DL_STYLE2 0x0501  // a DL_ATTACH_REQ names the interface

#define DL_CODLS 0x01   // connection-oriented service
#define DL_CLDLS 0x02   // connectionless service (datagrams)
#define DL_ACLDLS 0x04  // acknowledged connectionless

#define DL_VERSION_2 0x02

// dl_level of DL_PROMISCON_REQ / DL_PROMISCOFF_REQ
#define DL_PROMISC_PHYS 0x01   // frames to any physical address
#define DL_PROMISC_SAP 0x02    // frames of any SAP
#define DL_PROMISC_MULTI 0x03  // every multicast frame

// dl_addr_type of DL_PHYS_ADDR_REQ
#define DL_FACT_PHYS_ADDR 0x01  // the factory address
#define DL_CURR_PHYS_ADDR 0x02  // the address in use

// --------------------------------------------------------------- ioctls

// Fast-path header request: the ioctl's data is a dl_unitdata_req_t with
// its destination address behind it; the provider acknowledges with the
// request block followed by a second block holding the link header it would
// put in front of such a datagram.  After a successful acknowledgement the
// stream may send M_DATA messages that begin with that header.
#define DL_IOC_HDR_INFO (('D' << 8) | 10)

// Raw mode (no data): every frame comes up as M_DATA holding the whole
// frame, MAC header first, and M_DATA going down is sent as the whole frame
// it holds.
#define DLIOCRAW (('D' << 8) | 1)

// ---------------------------------------------------------------- records

// DL_INFO_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_INFO_REQ
} dl_info_req_t;

// DL_INFO_ACK (M_PCPROTO)
typedef struct {
    t_uscalar_t dl_primitive;      // DL_INFO_ACK
    t_uscalar_t dl_max_sdu;        // largest datagram, bytes
    t_uscalar_t dl_min_sdu;        // smallest datagram, bytes
    t_uscalar_t dl_addr_length;    // bytes of a DLSAP address
    t_uscalar_t dl_mac_type;       // DL_ETHER, ...
    t_uscalar_t dl_reserved;       // 0
    t_uscalar_t dl_current_state;  // DL_UNATTACHED, DL_UNBOUND, DL_IDLE, ...
    t_scalar_t dl_sap_length;      // bytes of the SAP in the address; < 0: SAP last
    t_uscalar_t dl_service_mode;   // DL_CLDLS, ...
    t_uscalar_t dl_qos_length;     // 0: no quality of service record
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_qos_range_length;
    t_uscalar_t dl_qos_range_offset;
    t_uscalar_t dl_provider_style;      // DL_STYLE1 or DL_STYLE2
    t_uscalar_t dl_addr_offset;         // the stream's DLSAP address, 0 when none
    t_uscalar_t dl_version;             // DL_VERSION_2
    t_uscalar_t dl_brdcst_addr_length;  // bytes of the broadcast address
    t_uscalar_t dl_brdcst_addr_offset;  // 0 when none
    t_uscalar_t dl_growth;              // 0
} dl_info_ack_t;

// DL_ATTACH_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_ATTACH_REQ
    t_uscalar_t dl_ppa;        // physical point of attachment: the unit number
} dl_attach_req_t;

// DL_DETACH_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_DETACH_REQ
} dl_detach_req_t;

// DL_BIND_REQ
typedef struct {
    t_uscalar_t dl_primitive;    // DL_BIND_REQ
    t_uscalar_t dl_sap;          // the SAP: Ethernet type (0x800 IPv4, 0x806 ARP)
    t_uscalar_t dl_max_conind;   // 0 for connectionless service
    uint16_t dl_service_mode;    // DL_CLDLS
    uint16_t dl_conn_mgmt;       // 0
    t_uscalar_t dl_xidtest_flg;  // 0
} dl_bind_req_t;

// DL_BIND_ACK (M_PCPROTO)
typedef struct {
    t_uscalar_t dl_primitive;    // DL_BIND_ACK
    t_uscalar_t dl_sap;          // the SAP bound
    t_uscalar_t dl_addr_length;  // bytes of the stream's DLSAP address
    t_uscalar_t dl_addr_offset;  // where it starts
    t_uscalar_t dl_max_conind;   // 0
    t_uscalar_t dl_xidtest_flg;  // 0
} dl_bind_ack_t;

// DL_UNBIND_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_UNBIND_REQ
} dl_unbind_req_t;

// DL_OK_ACK (M_PCPROTO)
typedef struct {
    t_uscalar_t dl_primitive;          // DL_OK_ACK
    t_uscalar_t dl_correct_primitive;  // the request that succeeded
} dl_ok_ack_t;

// DL_ERROR_ACK (M_PCPROTO)
typedef struct {
    t_uscalar_t dl_primitive;        // DL_ERROR_ACK
    t_uscalar_t dl_error_primitive;  // the request that failed
    t_uscalar_t dl_errno;            // DL_BADPPA, DL_OUTSTATE, ...
    t_uscalar_t dl_unix_errno;       // with DL_SYSERR: the errno value
} dl_error_ack_t;

// Priority range of a unit-data request.
typedef struct {
    t_scalar_t dl_min;
    t_scalar_t dl_max;
} dl_priority_t;

// DL_UNITDATA_REQ (M_PROTO); the datagram follows in M_DATA blocks.
typedef struct {
    t_uscalar_t dl_primitive;         // DL_UNITDATA_REQ
    t_uscalar_t dl_dest_addr_length;  // bytes of the destination DLSAP address
    t_uscalar_t dl_dest_addr_offset;  // where it starts
    dl_priority_t dl_priority;        // ignored by connectionless providers
} dl_unitdata_req_t;

// DL_UNITDATA_IND (M_PROTO); the datagram follows in M_DATA blocks.
typedef struct {
    t_uscalar_t dl_primitive;         // DL_UNITDATA_IND
    t_uscalar_t dl_dest_addr_length;  // bytes of the destination DLSAP address
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;  // bytes of the source DLSAP address
    t_uscalar_t dl_src_addr_offset;
    t_uscalar_t dl_group_address;  // 1: sent to a multicast or broadcast address
} dl_unitdata_ind_t;

// DL_UDERROR_IND (M_PROTO)
typedef struct {
    t_uscalar_t dl_primitive;         // DL_UDERROR_IND
    t_uscalar_t dl_dest_addr_length;  // the failed request's destination
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_unix_errno;
    t_uscalar_t dl_errno;  // DL_BADDATA, DL_BADADDR, ...
} dl_uderror_ind_t;

// DL_PHYS_ADDR_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_PHYS_ADDR_REQ
    t_uscalar_t dl_addr_type;  // DL_FACT_PHYS_ADDR or DL_CURR_PHYS_ADDR
} dl_phys_addr_req_t;

// DL_PHYS_ADDR_ACK (M_PCPROTO)
typedef struct {
    t_uscalar_t dl_primitive;    // DL_PHYS_ADDR_ACK
    t_uscalar_t dl_addr_length;  // bytes of the physical address
    t_uscalar_t dl_addr_offset;  // where it starts
} dl_phys_addr_ack_t;

// DL_PROMISCON_REQ, DL_PROMISCOFF_REQ
typedef struct {
    t_uscalar_t dl_primitive;  // DL_PROMISCON_REQ or DL_PROMISCOFF_REQ
    t_uscalar_t dl_level;      // DL_PROMISC_PHYS, DL_PROMISC_SAP or DL_PROMISC_MULTI
} dl_promiscon_req_t;
typedef dl_promiscon_req_t dl_promiscoff_req_t;

// Every primitive, for reading the code first.
union DL_primitives {
    t_uscalar_t dl_primitive;
    dl_info_req_t info_req;
    dl_info_ack_t info_ack;
    dl_attach_req_t attach_req;
    dl_detach_req_t detach_req;
    dl_bind_req_t bind_req;
    dl_bind_ack_t bind_ack;
    dl_unbind_req_t unbind_req;
    dl_ok_ack_t ok_ack;
    dl_error_ack_t error_ack;
    dl_unitdata_req_t unitdata_req;
    dl_unitdata_ind_t unitdata_ind;
    dl_uderror_ind_t uderror_ind;
    dl_phys_addr_req_t physaddr_req;
    dl_phys_addr_ack_t physaddr_ack;
};

#define DL_INFO_REQ_SIZE sizeof(dl_info_req_t)
#define DL_INFO_ACK_SIZE sizeof(dl_info_ack_t)
#define DL_ATTACH_REQ_SIZE sizeof(dl_attach_req_t)
#define DL_DETACH_REQ_SIZE sizeof(dl_detach_req_t)
#define DL_BIND_REQ_SIZE sizeof(dl_bind_req_t)
#define DL_BIND_ACK_SIZE sizeof(dl_bind_ack_t)
#define DL_UNBIND_REQ_SIZE sizeof(dl_unbind_req_t)
#define DL_OK_ACK_SIZE sizeof(dl_ok_ack_t)
#define DL_ERROR_ACK_SIZE sizeof(dl_error_ack_t)
#define DL_UNITDATA_REQ_SIZE sizeof(dl_unitdata_req_t)
#define DL_UNITDATA_IND_SIZE sizeof(dl_unitdata_ind_t)
#define DL_UDERROR_IND_SIZE sizeof(dl_uderror_ind_t)
#define DL_PHYS_ADDR_REQ_SIZE sizeof(dl_phys_addr_req_t)
#define DL_PHYS_ADDR_ACK_SIZE sizeof(dl_phys_addr_ack_t)

// The layouts are wire formats: pin them.
static_assert(sizeof(dl_info_ack_t) == 76);
static_assert(sizeof(dl_attach_req_t) == 8);
static_assert(sizeof(dl_bind_req_t) == 20);
static_assert(sizeof(dl_bind_ack_t) == 24);
static_assert(sizeof(dl_ok_ack_t) == 8);
static_assert(sizeof(dl_error_ack_t) == 16);
static_assert(sizeof(dl_unitdata_req_t) == 20);
static_assert(sizeof(dl_unitdata_ind_t) == 24);
static_assert(sizeof(dl_uderror_ind_t) == 20);
static_assert(sizeof(dl_phys_addr_ack_t) == 12);
static_assert(sizeof(dl_promiscon_req_t) == 8);
