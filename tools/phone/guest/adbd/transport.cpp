#include "transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adb_keys.h"
#include "platform/properties.h"

namespace {

constexpr size_t MESSAGE_ROOM = HEADER_SIZE + MAX_PAYLOAD;
// A host message is read only with room for its answer and one stream
// write besides; a stream writes only with room for one more answer.
// A host that reads nothing fills the rest with acknowledgements at most.
constexpr size_t READ_ROOM = 2 * MESSAGE_ROOM;
constexpr size_t WRITE_ROOM = 2 * MESSAGE_ROOM;
// Below this a host's maximum payload is no maximum it could mean.
constexpr uint32_t MIN_HOST_PAYLOAD = 256;

bool auth_required()
{
    char value[PROP_VALUE_MAX];
    property_get("ro.adb.secure", value, "");
    return strcmp(value, "1") == 0;
}

std::span<const uint8_t> bytes_of(const char* text, size_t length)
{
    return {reinterpret_cast<const uint8_t*>(text), length};
}

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

Transport::Transport(UniqueFd socket, const ServiceOptions& services) : socket_(std::move(socket)), services_(services)
{
}

Transport::~Transport() { close_all_streams(); }

size_t Transport::poll_fds(std::span<pollfd, TRANSPORT_POLL_FDS> fds)
{
    short events = 0;
    if (room() >= READ_ROOM && action_ == AfterClose::NOTHING)
        events |= POLLIN;
    if (out_end_ > out_begin_)
        events |= POLLOUT;
    // Without events too: a hangup or an error ends the poll.
    size_t count = 0;
    fds[count++] = {socket_.get(), events, 0};
    for (Slot& slot : slots_) {
        if (!slot.stream)
            continue;
        const bool want_output = !slot.awaiting_okay && room() >= WRITE_ROOM;
        const bool input_waiting = slot.input_at < slot.input_end;
        count += slot.stream->poll_fds(fds.subspan(count, STREAM_POLL_FDS), want_output, input_waiting);
    }
    return count;
}

bool Transport::step()
{
    if (!write_out() || !read_messages())
        return false;
    for (Slot& slot : slots_) {
        if (slot.stream)
            pump(slot);
    }
    return !broken_ && write_out();
}

bool Transport::read_messages()
{
    while (room() >= READ_ROOM && action_ == AfterClose::NOTHING) {
        const bool in_header = header_have_ < HEADER_SIZE;
        uint8_t* into = in_header ? header_bytes_.data() + header_have_ : payload_.data() + payload_have_;
        const size_t want = in_header ? HEADER_SIZE - header_have_ : header_.data_length - payload_have_;
        if (want > 0) {
            const ssize_t n = recv(socket_.get(), into, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            if (n <= 0) {
                drop_reason_ = n == 0 ? "the host closed it" : strerror(errno);
                return false;
            }
            if (in_header) {
                header_have_ += static_cast<size_t>(n);
                if (header_have_ < HEADER_SIZE)
                    continue;
                header_ = decode_header(header_bytes_);
                payload_have_ = 0;
                if (!header_acceptable(header_)) {
                    drop_reason_ = "bad message header";
                    return false;
                }
                continue;
            }
            payload_have_ += static_cast<size_t>(n);
            if (payload_have_ < header_.data_length)
                continue;
        }
        header_have_ = 0;
        const std::span<const uint8_t> payload(payload_.data(), header_.data_length);
        if (payload_sum(payload) != header_.data_check) {
            drop_reason_ = "bad payload checksum";
            return false;
        }
        if (!handle(header_, payload))
            return false;
    }
    return true;
}

bool Transport::handle(const MessageHeader& header, std::span<const uint8_t> payload)
{
    if (header.command == A_CNXN) {
        handle_connect(header);
    } else if (header.command == A_AUTH) {
        handle_auth(header, payload);
    } else if (state_ != State::ONLINE) {
        // Nothing but the handshake before it is done.
    } else if (header.command == A_OPEN) {
        handle_open(header, payload);
    } else if (header.command == A_WRTE) {
        return handle_write(header, payload);
    } else if (Slot* slot = find(header.arg1); slot != nullptr) {
        if (header.command == A_OKAY && header.arg0 == slot->remote_id)
            slot->awaiting_okay = false;
        else if (header.command == A_CLSE && (header.arg0 == 0 || header.arg0 == slot->remote_id))
            close_stream(*slot, false);
    }
    return !broken_;
}

void Transport::handle_connect(const MessageHeader& header)
{
    // A host that connects again starts afresh.
    close_all_streams();
    send_max_ = std::clamp(header.arg1, MIN_HOST_PAYLOAD, MAX_PAYLOAD);
    if (auth_required()) {
        state_ = State::AUTHENTICATING;
        send_token();
    } else {
        go_online();
    }
}

void Transport::handle_auth(const MessageHeader& header, std::span<const uint8_t> payload)
{
    if (state_ != State::AUTHENTICATING)
        return;
    if (header.arg0 == AUTH_SIGNATURE) {
        if (adb_keys_accept(token_, payload))
            go_online();
        else
            send_token();
    } else if (header.arg0 == AUTH_RSAPUBLICKEY) {
        fprintf(stderr, "phone-adbd: the host offers its public key: no one is at the phone to accept it, so the "
                        "host stays unauthorized\n");
    }
}

void Transport::send_token()
{
    if (!make_auth_token(token_)) {
        drop_reason_ = "no random bytes for a token";
        broken_ = true;
        return;
    }
    send(A_AUTH, AUTH_TOKEN, 0, token_);
}

void Transport::go_online()
{
    state_ = State::ONLINE;
    char name[PROP_VALUE_MAX];
    char model[PROP_VALUE_MAX];
    char device[PROP_VALUE_MAX];
    property_get("ro.product.name", name, "");
    property_get("ro.product.model", model, "");
    property_get("ro.product.device", device, "");
    // No features: the host then speaks to it as to a phone without the
    // shell protocol.
    char banner[3 * PROP_VALUE_MAX + 80];
    const int length =
        snprintf(banner, sizeof banner, "device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;", name,
                 model, device);
    send(A_CNXN, ADB_VERSION, MAX_PAYLOAD, bytes_of(banner, static_cast<size_t>(length)));
}

void Transport::handle_open(const MessageHeader& header, std::span<const uint8_t> payload)
{
    if (header.arg0 == 0)
        return;  // no id to answer to
    char name[MAX_PAYLOAD + 1];
    const size_t length = strnlen(reinterpret_cast<const char*>(payload.data()), payload.size());
    memcpy(name, payload.data(), length);
    name[length] = '\0';
    Slot* slot = free_slot();
    std::unique_ptr<Stream> stream = slot != nullptr ? open_service(name, services_) : nullptr;
    if (!stream) {
        send(A_CLSE, 0, header.arg0);
        return;
    }
    slot->local_id = next_id_;
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
    slot->remote_id = header.arg0;
    slot->stream = std::move(stream);
    send(A_OKAY, slot->local_id, slot->remote_id);
}

bool Transport::handle_write(const MessageHeader& header, std::span<const uint8_t> payload)
{
    Slot* slot = find(header.arg1);
    if (slot == nullptr || header.arg0 != slot->remote_id)
        return true;  // a stream that has just ended
    if (slot->input_at < slot->input_end) {
        drop_reason_ = "the host wrote again before it had our OKAY";
        return false;
    }
    memcpy(slot->input.data(), payload.data(), payload.size());
    slot->input_at = 0;
    slot->input_end = payload.size();
    if (payload.empty())
        send(A_OKAY, slot->local_id, slot->remote_id);
    // At once: a CLSE right behind the data must not overtake it.
    pump(*slot);
    return !broken_;
}

void Transport::pump(Slot& slot)
{
    for (;;) {
        bool moved = false;
        if (slot.input_at < slot.input_end) {
            const size_t n = slot.stream->deliver({slot.input.data() + slot.input_at, slot.input_end - slot.input_at});
            slot.input_at += n;
            moved = n > 0;
            if (slot.input_at == slot.input_end) {
                slot.input_at = slot.input_end = 0;
                send(A_OKAY, slot.local_id, slot.remote_id);
            }
        }
        if (!slot.awaiting_okay && room() >= WRITE_ROOM) {
            std::array<uint8_t, MAX_PAYLOAD> data;
            const int n = slot.stream->produce({data.data(), send_max_});
            if (n < 0) {
                close_stream(slot, true);
                return;
            }
            if (n > 0) {
                send(A_WRTE, slot.local_id, slot.remote_id, {data.data(), static_cast<size_t>(n)});
                slot.awaiting_okay = true;
                moved = true;
            }
        }
        if (!moved || broken_)
            return;
    }
}

void Transport::close_stream(Slot& slot, bool tell_host)
{
    if (tell_host)
        send(A_CLSE, slot.local_id, slot.remote_id);
    if (const AfterClose action = slot.stream->after_close(); action != AfterClose::NOTHING)
        action_ = action;
    slot.stream.reset();
    slot.local_id = 0;
    slot.remote_id = 0;
    slot.awaiting_okay = false;
    slot.input_at = slot.input_end = 0;
}

void Transport::close_all_streams()
{
    for (Slot& slot : slots_) {
        if (slot.stream)
            close_stream(slot, false);
    }
}

Transport::Slot* Transport::find(uint32_t local_id)
{
    for (Slot& slot : slots_) {
        if (slot.stream && slot.local_id == local_id)
            return &slot;
    }
    return nullptr;
}

Transport::Slot* Transport::free_slot()
{
    for (Slot& slot : slots_) {
        if (!slot.stream)
            return &slot;
    }
    return nullptr;
}

bool Transport::send(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload)
{
    const size_t need = HEADER_SIZE + payload.size();
    if (room() < need) {
        drop_reason_ = "the host does not read what it is sent";
        broken_ = true;
        return false;
    }
    if (out_end_ + need > out_.size()) {
        memmove(out_.data(), out_.data() + out_begin_, out_end_ - out_begin_);
        out_end_ -= out_begin_;
        out_begin_ = 0;
    }
    const HeaderBytes header = encode_header(make_header(command, arg0, arg1, payload));
    memcpy(out_.data() + out_end_, header.data(), HEADER_SIZE);
    if (!payload.empty())
        memcpy(out_.data() + out_end_ + HEADER_SIZE, payload.data(), payload.size());
    out_end_ += need;
    return true;
}

bool Transport::write_out()
{
    while (out_begin_ < out_end_) {
        const ssize_t n = ::send(socket_.get(), out_.data() + out_begin_, out_end_ - out_begin_, MSG_NOSIGNAL);
        if (n > 0) {
            out_begin_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return true;
        } else {
            drop_reason_ = n < 0 ? strerror(errno) : "nothing sent";
            return false;
        }
    }
    out_begin_ = out_end_ = 0;
    return true;
}

void Transport::flush(int timeout_ms)
{
    const long long deadline = now_ms() + timeout_ms;
    while (write_out() && out_end_ > out_begin_) {
        const long long left = deadline - now_ms();
        pollfd wait{socket_.get(), POLLOUT, 0};
        if (left <= 0 || (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR))
            return;
    }
}

AfterClose Transport::end_streams()
{
    close_all_streams();
    return action_;
}

void Transport::reaped(pid_t pid)
{
    for (Slot& slot : slots_) {
        if (slot.stream)
            slot.stream->reaped(pid);
    }
}
