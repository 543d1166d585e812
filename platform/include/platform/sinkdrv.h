// "krsink": a STREAMS test driver that swallows what is sent down to it.
//
// Its write side keeps the M_DATA, M_PROTO, M_PCPROTO and M_CTL messages it
// receives, answers every M_IOCTL with M_IOCNAK (EINVAL), and handles
// M_FLUSH (FLUSHW flushes its write queue, FLUSHR is sent back up).  In held
// mode its write queue keeps messages queued until the test releases them,
// so that canputnext() above it returns 0 once its high-water mark is
// reached.  Opens of the node "krsink" are clone opens (minors 1, 2, ...);
// the driver is D_MP with no perimeters.
#pragma once

#include <sys/ksynch.h>
#include <sys/stream.h>

#include <cstddef>
#include <vector>

namespace kr {

class Stream;

inline constexpr const char *kSinkName = "krsink";

// Registers the driver and its clone node "krsink"; 0 (also when already
// registered) or an errno.
int sink_install();
// Unregisters it; 0, or EBUSY while a stream is open.
int sink_uninstall();

// The per-stream state of one krsink stream.  Callable from any thread.
class Sink {
public:
    Sink(queue_t *rq, minor_t minor) noexcept : rq_(rq), minor_(minor) {
        mutex_init(&mu_, "krsink", MUTEX_DEFAULT, nullptr);
    }
    ~Sink();  // frees what it still keeps
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    // Messages kept so far, and the M_DATA bytes in them (msgdsize).
    size_t count() const;
    size_t bytes() const;
    // Hands the kept messages over (the caller frees them), oldest first.
    std::vector<mblk_t *> take();
    // Frees the kept messages.
    void clear();
    // Held mode on: data is queued on the write queue and kept only as far
    // as release() allows.  Off: everything queued is kept at once.
    void set_held(bool on);
    // Lets the held write queue hand n more messages to the kept list.
    void release(size_t n);
    // Messages waiting on the write queue.
    size_t queued() const;
    // Sets the write queue's water marks (bytes; default 4096 / 1024).
    void set_water_marks(size_t hiwat, size_t lowat);
    // M_IOCTLs answered, M_FLUSHes seen.
    size_t ioctls() const;
    size_t flushes() const;
    // Sends mp up the stream from the driver's read queue (putnext).
    void send_up(mblk_t *mp);

    queue_t *rq() const noexcept { return rq_; }
    queue_t *wq() const noexcept { return WR(rq_); }
    minor_t minor() const noexcept { return minor_; }

    // Driver internals (sinkdrv.cc).  The decision to keep or queue and the
    // service's taking from the queue happen under one lock, so that a
    // message never overtakes one queued before it.
    // Keeps mp at once unless the sink is held or messages wait on the
    // write queue q; else queues it there behind them.
    void keep_or_queue(queue_t *q, mblk_t *mp);
    // The service procedure's work: keeps what waits on q, as far as the
    // released slots allow while held.
    void drain(queue_t *q);
    void count_ioctl();
    void count_flush();

private:
    void keep_locked(mblk_t *mp);  // mu_ held

    queue_t *rq_;
    minor_t minor_;
    mutable kmutex_t mu_;  // a kernel mutex: cheaper than std::mutex on the put path
    std::vector<mblk_t *> kept_;
    size_t bytes_ = 0;
    bool held_ = false;
    size_t queued_ = 0;  // messages put on the write queue since it was last found empty
    size_t released_ = 0;
    size_t ioctls_ = 0;
    size_t flushes_ = 0;
};

// The sink at the bottom of stream s, or null when s's driver is not krsink.
Sink *sink_of(const Stream &s);

}  // namespace kr
