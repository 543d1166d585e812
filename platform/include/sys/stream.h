// STREAMS: messages, queues and the entry-point records of drivers and
// modules.  Every routine declared here may be called from put and service
// procedures, timeouts and writer jobs unless its comment says otherwise.
#pragma once

#include <sys/cred.h>
#include <sys/ktypes.h>
#include <sys/stropts.h>

struct queue;
struct msgb;
struct datab;

// ---------------------------------------------------------------- messages

// Data block: the storage that one or more message blocks point into.
typedef struct datab {
    uchar_t *db_base;  // first byte of the buffer
    uchar_t *db_lim;   // one past the last byte
    uint32_t db_ref;   // message blocks sharing this data block (atomic)
    uchar_t db_type;   // message type, M_*
    uchar_t db_flags;  // platform-private
} dblk_t;

// Message block: a window [b_rptr, b_wptr) on a data block, chained by
// b_cont into a message and by b_next/b_prev on a queue.
typedef struct msgb {
    struct msgb *b_next;    // next message on a queue
    struct msgb *b_prev;    // previous message on a queue
    struct msgb *b_cont;    // next block of this message
    uchar_t *b_rptr;        // first unread byte
    uchar_t *b_wptr;        // first unwritten byte
    struct datab *b_datap;  // the data block
    uchar_t b_band;         // priority band
    ushort_t b_flag;        // platform-private
} mblk_t;

#define DB_TYPE(mp) ((mp)->b_datap->db_type)
#define DB_REF(mp) ((mp)->b_datap->db_ref)
#define DB_BASE(mp) ((mp)->b_datap->db_base)
#define DB_LIM(mp) ((mp)->b_datap->db_lim)
#define MBLKL(mp) ((size_t)((mp)->b_wptr - (mp)->b_rptr))
#define MBLKSIZE(mp) ((size_t)((mp)->b_datap->db_lim - (mp)->b_datap->db_base))
#define MBLKHEAD(mp) ((size_t)((mp)->b_rptr - (mp)->b_datap->db_base))
#define MBLKTAIL(mp) ((size_t)((mp)->b_datap->db_lim - (mp)->b_wptr))

// Message types.  Types at or above QPCTL are high priority: they are never
// held back by flow control.
#define QPCTL 0x80
#define M_DATA 0x00
#define M_PROTO 0x01
#define M_BREAK 0x08
#define M_PASSFP 0x09
#define M_EVENT 0x0a
#define M_SIG 0x0b
#define M_DELAY 0x0c
#define M_CTL 0x0d
#define M_IOCTL 0x0e
#define M_SETOPTS 0x10
#define M_RSE 0x11
#define M_IOCACK 0x81
#define M_IOCNAK 0x82
#define M_PCPROTO 0x83
#define M_PCSIG 0x84
#define M_READ 0x85
#define M_FLUSH 0x86
#define M_STOP 0x87
#define M_START 0x88
#define M_HANGUP 0x89
#define M_ERROR 0x8a
#define M_COPYIN 0x8b
#define M_COPYOUT 0x8c
#define M_IOCDATA 0x8d
#define M_PCRSE 0x8e
#define M_STOPI 0x8f
#define M_STARTI 0x90
#define M_PCEVENT 0x91
#define M_UNHANGUP 0x92

#define datamsg(type) ((type) == M_DATA || (type) == M_PROTO || (type) == M_PCPROTO || (type) == M_DELAY)

// Allocation priorities (accepted, not distinguished).
#define BPRI_LO 1
#define BPRI_MED 2
#define BPRI_HI 3

#define INFPSZ (-1)

// Returns a message of one block with size bytes of room, type M_DATA,
// b_rptr == b_wptr == db_base; NULL when memory is short (or injected).
mblk_t *allocb(size_t size, uint_t pri);
// Frees one block; the data block goes when its last reference does.
void freeb(mblk_t *bp);
// Frees every block of a message (b_cont chain).
void freemsg(mblk_t *mp);
// New block sharing bp's data block; NULL when memory is short.
mblk_t *dupb(mblk_t *bp);
// dupb of every block of a message; NULL (nothing allocated) on failure.
mblk_t *dupmsg(mblk_t *mp);
// New block with a private copy of bp's data; NULL on failure.
mblk_t *copyb(mblk_t *bp);
// Private copy of a whole message; NULL (nothing allocated) on failure.
mblk_t *copymsg(mblk_t *mp);
// Appends bp to the end of mp's b_cont chain.
void linkb(mblk_t *mp, mblk_t *bp);
// Detaches and returns mp's first block's successor chain; mp keeps its data.
mblk_t *unlinkb(mblk_t *mp);
// Removes bp from mp's chain and returns the new head (or (mblk_t *)-1 when
// bp is not in mp).
mblk_t *rmvb(mblk_t *mp, mblk_t *bp);
// Bytes of the M_DATA blocks of a message.
size_t msgdsize(const mblk_t *mp);
// Bytes of all blocks of a message.
size_t msgsize(const mblk_t *mp);
// Makes the first len bytes (len -1: the whole message, whatever the block
// types) contiguous in the first block, in place (same mblk_t, the first
// block's type); returns 1, or 0 when memory is short or the message holds
// fewer bytes (mp is then unchanged).
int pullupmsg(mblk_t *mp, ssize_t len);
// Trims len bytes from the head (len > 0) or the tail (len < 0); returns 1,
// or 0 when the message is shorter.
int adjmsg(mblk_t *mp, ssize_t len);

// ------------------------------------------------------------------ queues

struct module_info {
    ushort_t mi_idnum;      // module id
    const char *mi_idname;  // module name
    ssize_t mi_minpsz;      // minimum packet size
    ssize_t mi_maxpsz;      // maximum packet size, INFPSZ = any
    size_t mi_hiwat;        // high-water mark, bytes
    size_t mi_lowat;        // low-water mark, bytes
};

struct module_stat;

struct qinit {
    int (*qi_putp)(struct queue *, mblk_t *);
    int (*qi_srvp)(struct queue *);
    int (*qi_qopen)(struct queue *, dev_t *, int, int, cred_t *);
    int (*qi_qclose)(struct queue *, int, cred_t *);
    int (*qi_qadmin)(void);
    struct module_info *qi_minfo;
    struct module_stat *qi_mstat;
};

struct streamtab {
    struct qinit *st_rdinit;
    struct qinit *st_wrinit;
    struct qinit *st_muxrinit;
    struct qinit *st_muxwinit;
};

struct kr_qpair;  // platform-private state of a queue pair

typedef struct queue {
    struct qinit *q_qinfo;    // procedures and module information
    struct msgb *q_first;     // first queued message
    struct msgb *q_last;      // last queued message
    struct queue *q_next;     // next queue downstream (write) or upstream (read)
    struct queue *q_link;     // platform-private: run list
    void *q_ptr;              // the module's per-stream state
    size_t q_count;           // bytes of the queued data blocks
    uint_t q_flag;            // Q* flags below
    ssize_t q_minpsz;         // minimum packet size
    ssize_t q_maxpsz;         // maximum packet size
    size_t q_hiwat;           // high-water mark, bytes
    size_t q_lowat;           // low-water mark, bytes
    struct kr_qpair *q_pair;  // platform-private
} queue_t;

// Whether messages wait on q, read without the queue's lock: what a put
// procedure tests to keep an arrival behind them.  A snapshot only: another
// put or the service procedure may change it at once.  The platform stores
// q_first atomically (under the queue's lock) so that this read is defined
// while another thread queues or takes a message; any other reader of
// q_first holds the lock.
static inline int kr_qwaiting(const queue_t *q) {
    return __atomic_load_n(&q->q_first, __ATOMIC_RELAXED) != nullptr;
}

// q_flag bits
#define QENAB 0x0001      // service procedure scheduled
#define QWANTR 0x0002     // a reader found the queue empty
#define QWANTW 0x0004     // a writer was held back: back-enable on drain
#define QFULL 0x0008      // q_count reached q_hiwat
#define QREADR 0x0010     // this is the read queue of its pair
#define QUSE 0x0020       // in use
#define QNOENB 0x0040     // putq does not schedule the service procedure
#define QPROCSOFF 0x0080  // procedures switched off (qprocsoff)

// Flush modes of flushq.
#define FLUSHDATA 0
#define FLUSHALL 1

// qwriter perimeters
#define PERIM_INNER 1
#define PERIM_OUTER 2

// Open sflag values.
#define DRVOPEN 0
#define MODOPEN 1
#define CLONEOPEN 2

queue_t *RD(queue_t *q);
queue_t *WR(queue_t *q);
queue_t *OTHERQ(queue_t *q);

// Appends mp to q's queue; schedules the service procedure when a reader
// waits (QWANTR) unless noenable(), and always for a high-priority message.
int putq(queue_t *q, mblk_t *mp);
// Puts mp back at the front of the queue (behind other high-priority ones).
int putbq(queue_t *q, mblk_t *mp);
// Removes the first message, or returns NULL and sets QWANTR.  Back-enables
// the writer when the count falls below the low-water mark.
mblk_t *getq(queue_t *q);
// Removes mp, which must be on q.
void rmvq(queue_t *q, mblk_t *mp);
// Frees the data messages (FLUSHDATA) or all messages (FLUSHALL) of q.
void flushq(queue_t *q, int flag);
// Calls the put procedure of q->q_next with mp, inside its perimeters.
void putnext(queue_t *q, mblk_t *mp);
// Calls the put procedure of q itself, inside its perimeters.
void put(queue_t *q, mblk_t *mp);
// Sends a new zero-length control message of the type downstream/upstream;
// returns 1, or 0 when no memory.
int putnextctl(queue_t *q, int type);
int putnextctl1(queue_t *q, int type, int param);
// Sends mp back the other way: putnext(OTHERQ(q), mp).
void qreply(queue_t *q, mblk_t *mp);
// Non-zero when the nearest queue from q (inclusive) with a service
// procedure is not full; otherwise marks it QWANTW and returns 0.
int canput(queue_t *q);
// canput(q->q_next).
int canputnext(queue_t *q);
// Schedules q's service procedure.
void qenable(queue_t *q);
// Lets putq schedule the service procedure again / stops it.
void enableok(queue_t *q);
void noenable(queue_t *q);
// Switch the pair's put and service procedures on or off.  Off: messages
// bypass a module and are freed at a driver; pending service is cancelled.
void qprocson(queue_t *q);
void qprocsoff(queue_t *q);
// Number of messages on q.
int qsize(queue_t *q);

// Runs func(q, mp) exclusively at the perimeter: now when the caller holds
// it exclusively already, otherwise deferred until the current put or
// service procedure has returned.
void qwriter(queue_t *q, mblk_t *mp, void (*func)(queue_t *, mblk_t *), int perimeter);

// One-shot callback after ticks clock ticks, run inside q's perimeters
// like a service procedure.  Returns a non-zero id.
timeout_id_t qtimeout(queue_t *q, void (*func)(void *), void *arg, clock_t ticks);
// Cancels it; returns the ticks that were left, or -1 when it had already
// fired or is unknown.  Waits for a running callback on another thread.
clock_t quntimeout(queue_t *q, timeout_id_t id);

// ----------------------------------------------------------- ioctl records

// The header block of M_IOCTL, M_IOCACK and M_IOCNAK messages.
struct iocblk {
    int ioc_cmd;       // command code
    cred_t *ioc_cr;    // credentials of the caller
    uint_t ioc_id;     // identifier matching the acknowledgement
    size_t ioc_count;  // bytes of data (b_cont); TRANSPARENT never used here
    int ioc_error;     // error code of the acknowledgement
    int ioc_rval;      // return value of the acknowledgement
    int ioc_flag;      // data model flags
};

// M_SETOPTS record: stream head options.
struct stroptions {
    uint_t so_flags;  // SO_* bits that are valid below
    short so_readopt;
    ushort_t so_wroff;
    ssize_t so_minpsz;
    ssize_t so_maxpsz;
    size_t so_hiwat;  // read queue high-water mark, bytes
    size_t so_lowat;  // read queue low-water mark, bytes
    uchar_t so_band;
};

#define SO_READOPT 0x0001
#define SO_WROFF 0x0002
#define SO_MINPSZ 0x0004
#define SO_MAXPSZ 0x0008
#define SO_HIWAT 0x0010
#define SO_LOWAT 0x0020
