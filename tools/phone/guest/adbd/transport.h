// One host connection: the handshake (CNXN, AUTH), the streams it opens,
// and each stream's flow control. Everything is non-blocking and driven by
// one poll loop: step() does whatever can be done without waiting, and
// poll_fds() names what it would wait for next.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "auth_token.h"
#include "descriptors/unique_fd.h"
#include "message.h"
#include "services.h"
#include "stream.h"

inline constexpr size_t MAX_STREAMS = 32;
inline constexpr size_t TRANSPORT_POLL_FDS = 1 + MAX_STREAMS * STREAM_POLL_FDS;

class Transport {
public:
    Transport(UniqueFd socket, const ServiceOptions& services);
    ~Transport();  // ends every stream
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // The descriptors to wait on before the next step(); their count.
    size_t poll_fds(std::span<pollfd, TRANSPORT_POLL_FDS> fds);

    // Reads and answers the host, moves the streams' data; false once the
    // connection is over (the host left, or broke the protocol).
    bool step();

    // What a stream that has ended asked of the daemon.
    AfterClose action() const { return action_; }

    // Ends every stream (a connection that is over); what one of them asked
    // of the daemon.
    AfterClose end_streams();

    // Why step() said the connection is over.
    const char* drop_reason() const { return drop_reason_; }

    // Sends what is queued, waiting up to `timeout_ms` for the host to take it.
    void flush(int timeout_ms);

    void reaped(pid_t pid);

private:
    enum class State { WAITING_CONNECT, AUTHENTICATING, ONLINE };

    struct Slot {
        uint32_t local_id = 0;  // 0: free
        uint32_t remote_id = 0;
        bool awaiting_okay = false;  // our WRTE has not been acknowledged yet
        size_t input_at = 0;         // host data of `input` not yet delivered...
        size_t input_end = 0;        // ...up to here; acknowledged once all is delivered
        std::array<uint8_t, MAX_PAYLOAD> input{};
        std::unique_ptr<Stream> stream;
    };

    bool read_messages();
    bool handle(const MessageHeader& header, std::span<const uint8_t> payload);
    void handle_connect(const MessageHeader& header);
    void handle_auth(const MessageHeader& header, std::span<const uint8_t> payload);
    void handle_open(const MessageHeader& header, std::span<const uint8_t> payload);
    bool handle_write(const MessageHeader& header, std::span<const uint8_t> payload);
    void go_online();
    void send_token();
    void pump(Slot& slot);
    void close_stream(Slot& slot, bool tell_host);
    void close_all_streams();
    Slot* find(uint32_t local_id);  // an open stream's
    Slot* free_slot();
    bool send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload = {});
    bool write_out();
    size_t room() const { return out_.size() - (out_end_ - out_begin_); }

    UniqueFd socket_;
    ServiceOptions services_;
    State state_ = State::WAITING_CONNECT;
    AfterClose action_ = AfterClose::NOTHING;
    bool broken_ = false;  // the host broke the protocol, or would not take our data
    const char* drop_reason_ = "";
    AuthToken token_{};
    uint32_t send_max_ = MAX_PAYLOAD;
    uint32_t next_id_ = 1;

    // The message being read.
    HeaderBytes header_bytes_{};
    size_t header_have_ = 0;
    MessageHeader header_{};
    std::array<uint8_t, MAX_PAYLOAD> payload_{};
    size_t payload_have_ = 0;

    std::array<Slot, MAX_STREAMS> slots_{};

    // What waits to be sent; a host that leaves it full is dropped.
    std::array<uint8_t, 128 * 1024> out_{};
    size_t out_begin_ = 0;
    size_t out_end_ = 0;
};
