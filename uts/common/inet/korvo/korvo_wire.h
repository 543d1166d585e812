// Wire layouts of the control device, shared by the kernel object and its
// clients: command codes, error codes, the counted name, the error block
// and the request and reply records.  Integers are in host byte order,
// IPv4 addresses and ports in network byte order.  Records carry no
// pointers, so 32- and 64-bit callers share them.  Request data is not
// guaranteed to be aligned: read records with memcpy (cbq_wire_get /
// cbq_wire_put), never through a cast pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ------------------------------------------------------------- commands

#define CBQ_IOC(n) (0x5100 + (n))

#define CBQ_ENTER_CONFIG 0x5101
#define CBQ_LEAVE_CONFIG 0x5102
#define CBQ_CLEAR_HIERARCHY 0x5103
#define CBQ_SET_IF_STATUS 0x5104
#define CBQ_SET_IF_INFO 0x5105
#define CBQ_FL_CONFIG_ENTER 0x5106
#define CBQ_FL_CONFIG_LEAVE 0x5107
#define CBQ_ADD_FILTER 0x5108
#define CBQ_RESET_FILTER 0x5109
#define CBQ_DEL_FILTER 0x510a
#define CBQ_ADD_CLASS 0x510b
#define CBQ_MOD_CLASS 0x510c
#define CBQ_DEL_CLASS 0x510d
#define CBQ_ADD_CL_FILTER 0x510e
#define CBQ_DEL_CL_FILTER 0x510f
#define CBQ_SET_EVENT_MASK 0x5110
#define CBQ_ENABLE_SIGNAL 0x5111
#define CBQ_DISABLE_SIGNAL 0x5112
#define CBQ_GET_NUM_IFACES 0x5113
#define CBQ_LIST_IFACES 0x5114
#define CBQ_GET_IFACE 0x5115
#define CBQ_GET_NUM_FL 0x5116
#define CBQ_LIST_FL 0x5117
#define CBQ_GET_FILTER 0x5118
#define CBQ_GET_NUM_CLASSES 0x5119
#define CBQ_LIST_CL_NAMES 0x511a
#define CBQ_GET_CLASS 0x511b
#define CBQ_GET_NUM_CL_FL 0x511c
#define CBQ_GET_CL_FL 0x511d
#define CBQ_GET_CL_STATS 0x511e
#define CBQ_RESET_CL_STATS 0x511f
#define CBQ_GET_NUM_CL_FLOWS 0x5120
#define CBQ_GET_CL_FLOW_STATS 0x5121
#define CBQ_GET_EVENT_MASK 0x5122
#define CBQ_ATTACH_LAN 0x5123
#define CBQ_ATTACH_IF 0x5124
#define CBQ_SET_BUF_SIZE 0x5125
#define CBQ_ATTACH 0x5126

// ---------------------------------------------------------- error codes

#define CBQ_E_NO_DAEMON 1
#define CBQ_E_IFNAME 2
#define CBQ_E_NO_ROOT 3
#define CBQ_E_NO_CLASS 5
#define CBQ_E_PARENT 6
#define CBQ_E_PREV 7
#define CBQ_E_NAMELEN 9
#define CBQ_E_ROOT_EXISTS 10
#define CBQ_E_DEFAULT_EXISTS 11
#define CBQ_E_NAME_IN_USE 12
#define CBQ_E_HAS_CHILDREN 14
#define CBQ_E_PRIO 15
#define CBQ_E_NOT_OWNER 0x10
#define CBQ_E_CLNAME 17
#define CBQ_E_NOT_PRIV 0x12
#define CBQ_E_SIGNO 0x15
#define CBQ_E_INVAL 0x16
#define CBQ_E_NOMEM 0x17
#define CBQ_E_CONFIGURING 0x18
#define CBQ_E_IFSTATE 0x19
#define CBQ_E_NO_FILTER 27
#define CBQ_E_NO_FLOW 28
#define CBQ_E_FILTER_BOUND 29

// Only the dispatcher's two negative acknowledgements (M_IOCNAK) carry the
// platform's numbers instead of the codes above.
#define CBQ_NAK_NO_DATA 71  // the request has no data block
#define CBQ_NAK_NO_MEM 12   // no memory for the error block

// Size of the error block that replaces the data of a failed request.
#define CBQ_ERRBLK_SIZE 96

// ------------------------------------------------------- common records

// Counted name: at most 20 characters and a NUL in 24 bytes, then the
// length.
struct cbq_name {
    char name[24];
    uint16_t len;
};
static_assert(sizeof(cbq_name) == 26);
static_assert(offsetof(cbq_name, len) == 24);

// One slot of the error block.
struct cbq_errslot {
    char name[24];
    uint16_t len;
    uint16_t pad;     // zero
    uint32_t handle;
};
static_assert(sizeof(cbq_errslot) == 32);

// The 96-byte error block of a failed command.
struct cbq_errblk {
    cbq_errslot ifc;  // interface name and ifhandle
    cbq_errslot fl;   // filter name and flhandle
    cbq_errslot cl;   // class name and clhandle
};
static_assert(sizeof(cbq_errblk) == 96);
static_assert(offsetof(cbq_errblk, ifc) + offsetof(cbq_errslot, handle) == 28);
static_assert(offsetof(cbq_errblk, fl) == 32);
static_assert(offsetof(cbq_errblk, fl) + offsetof(cbq_errslot, handle) == 60);
static_assert(offsetof(cbq_errblk, cl) == 64);
static_assert(offsetof(cbq_errblk, cl) + offsetof(cbq_errslot, len) == 88);
static_assert(offsetof(cbq_errblk, cl) + offsetof(cbq_errslot, handle) == 92);

// Unaligned access to a record in a byte buffer.
template <typename T>
inline T cbq_wire_get(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void cbq_wire_put(void *p, const T &v) {
    std::memcpy(p, &v, sizeof v);
}

// ------------------------------------------------------ command records
// Each later area adds its request and reply records below, with
// static_asserts on their sizes and offsets.

// CBQ_ADD_CLASS (0x510b): one 72-byte record per class; clhandle is written
// back.
struct cbq_add_class_req {
    uint32_t ifhandle;          // interface state
    cbq_name clname;            // class name, at most 20 characters, and its length
    uint16_t pad0;
    uint32_t bits_per_sec;      // allotted rate, bits/s
    uint32_t bits_per_sec_max;  // maximum rate, bits/s
    uint8_t tos_out_mask;       // TOS bits to rewrite
    uint8_t tos_out_mark;       // value under the mask
    uint16_t pad1;
    int32_t priority;           // 0..7
    int32_t send_fl_event;      // non-zero: report flows of this class
    uint32_t parhandle;         // parent; 0xffff: none (the root)
    uint32_t prevhandle;        // previous sibling; 0xffff: first child; 0xfffc: the class added last
    int32_t schedtype;          // root only: 0 WRR, other PRR
    int32_t isdefault;          // 1: the default class
    uint32_t clhandle;          // out: handle of the new class
};
static_assert(sizeof(cbq_add_class_req) == 72);
static_assert(offsetof(cbq_add_class_req, clname) == 4);
static_assert(offsetof(cbq_add_class_req, clname) + offsetof(cbq_name, len) == 28);
static_assert(offsetof(cbq_add_class_req, bits_per_sec) == 32);
static_assert(offsetof(cbq_add_class_req, bits_per_sec_max) == 36);
static_assert(offsetof(cbq_add_class_req, tos_out_mask) == 40);
static_assert(offsetof(cbq_add_class_req, tos_out_mark) == 41);
static_assert(offsetof(cbq_add_class_req, priority) == 44);
static_assert(offsetof(cbq_add_class_req, send_fl_event) == 48);
static_assert(offsetof(cbq_add_class_req, parhandle) == 52);
static_assert(offsetof(cbq_add_class_req, prevhandle) == 56);
static_assert(offsetof(cbq_add_class_req, schedtype) == 60);
static_assert(offsetof(cbq_add_class_req, isdefault) == 64);
static_assert(offsetof(cbq_add_class_req, clhandle) == 68);
