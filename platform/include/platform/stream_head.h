// The stream head: open, push, pop, close, string ioctls and reading of the
// messages that come up.  Tests use it directly; the host wraps each
// control connection in one.
#pragma once

#include <sys/cred.h>
#include <sys/stream.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr {

struct IoctlReply {
    int type;                   // M_IOCACK or M_IOCNAK
    int error;                  // ioc_error
    int rval;                   // ioc_rval
    size_t count;               // ioc_count
    std::vector<uint8_t> data;  // the first ioc_count bytes of the reply data
};

// One message that reached the stream head's read queue.
struct HeadMessage {
    int type;                   // db_type of the first block
    std::vector<uint8_t> data;  // bytes of all blocks
};

class Stream {
public:
    // Opens a device node by name (clone open for a CLONE_DEV node).
    // Returns null and sets *err on failure (ENOENT: no such node, ENXIO: no
    // driver, else the driver's open error).  Every open builds a stream of
    // its own, also for a device number that is open already.  Streams are
    // built, changed and closed by one thread at a time; other threads may
    // send through them meanwhile only while their shape does not change.
    static std::unique_ptr<Stream> open_node(const std::string &node, const cred_t &cr, int *err,
                                             int flag = 0);
    // Plain open of a device number.
    static std::unique_ptr<Stream> open_dev(dev_t dev, const cred_t &cr, int *err, int flag = 0);
    // Closes (pops every module, then closes the driver) if still open.
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    dev_t dev() const noexcept;
    // Pushes a registered module below the head; 0, EINVAL (no such
    // module) or the module open's error (the module is then removed).
    int push(const std::string &module);
    // Pops the top module; 0 or EINVAL when none.
    int pop();
    // Closes the stream; later calls do nothing.  Returns 0.
    int close();
    bool is_open() const noexcept;

    // Sends an M_IOCTL with the data as one continuation block (no block
    // when data is empty and with_data is false).  Returns its ioc_id.
    uint32_t send_ioctl(int cmd, std::span<const uint8_t> data, bool with_data = true);
    // The acknowledgement of an earlier send_ioctl, if it arrived.
    std::optional<IoctlReply> take_ioctl_reply(uint32_t id);
    // send_ioctl, then (simulation) run until idle or (real time) wait for
    // the acknowledgement, up to 30 s.  Without one, the reply is
    // {M_IOCNAK, ETIME, -1, 0}.  In real time, do not call it from the only
    // worker thread of the engine: the acknowledgement may need that worker
    // (use send_ioctl, the arrival callback and take_ioctl_reply there).
    IoctlReply ioctl(int cmd, std::span<const uint8_t> data, bool with_data = true);

    // Takes the first message of the head's read queue (back-enabling the
    // queue below when it drains).
    std::optional<HeadMessage> read();
    // Bytes waiting at the head and the head's water marks (M_SETOPTS).
    size_t read_queue_bytes() const noexcept;
    size_t read_hiwat() const noexcept;
    size_t read_lowat() const noexcept;
    // Called (on an engine thread) whenever a message arrives at the head.
    void set_arrival_callback(std::function<void()> cb);
    // Sends a message down the stream from the head (putnext of the head's
    // write queue); takes ownership.
    void write(mblk_t *mp);
    // The head's queues (tests inspect flags).
    queue_t *head_rq() const noexcept;
    queue_t *head_wq() const noexcept;
    // The write queue of the top module, or of the driver.
    queue_t *top_wq() const noexcept;
    // The driver's write queue (its q_ptr is the driver's per-stream state).
    queue_t *driver_wq() const noexcept;
    // True when the driver or a module sent M_HANGUP / M_ERROR.
    bool hung_up() const noexcept;

    struct Impl;

private:
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kr
