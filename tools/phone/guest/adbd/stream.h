// One service behind an adb stream, as the transport drives it. The
// transport owns the stream's ids and its flow control; a service only
// moves bytes: it takes what the host wrote, gives what it has to send, and
// names the descriptors it waits on.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

// What the daemon does once a stream has ended, however it ended.
enum class AfterClose {
    NOTHING,
    RESTART_AS_ROOT,  // exit, for init to start the daemon again as root
    REBOOT,
};

// At most this many descriptors per stream in one poll.
inline constexpr size_t STREAM_POLL_FDS = 2;

class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    // Takes host data; how much was taken (0 when the service cannot take
    // more now: the rest is offered again after the next poll).
    virtual size_t deliver(std::span<const uint8_t> data) = 0;

    // Puts the service's next data into `out`: the number of bytes, 0 when
    // it has none now, -1 when the stream has ended.
    virtual int produce(std::span<uint8_t> out) = 0;

    // The descriptors this service waits on, into `fds` (STREAM_POLL_FDS
    // long): `want_output` when produce() would be called, `input_waiting`
    // when host data that deliver() did not take waits. Returns the count.
    virtual size_t poll_fds(std::span<pollfd> fds, bool want_output, bool input_waiting) = 0;

    virtual AfterClose after_close() const { return AfterClose::NOTHING; }

    // A child process of the daemon has been reaped.
    virtual void reaped(pid_t) {}
};
