#include "ramsweep/device/keys.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "descriptors/unique_fd.h"
#include "platform/device_path.h"
#include "ramsweep/device/sysfs_file.h"

namespace {

constexpr int SOURCE_KEYS = 1;
constexpr int SOURCE_UEVENT = 2;
constexpr int MAX_SOURCES = 16;
constexpr int KEY_DEVICE_SCAN = 10;  // event0 to event9
constexpr size_t PATH_BYTES = 64;
constexpr size_t NAME_BYTES = 64;
constexpr int UEVENT_RCVBUF = 65536;
constexpr size_t UEVENT_BYTES = 1024;

struct InputSources {
    std::array<pollfd, MAX_SOURCES> polls{};
    std::array<int, MAX_SOURCES> kinds{};
    int count = 0;
};

InputSources sources;

// Input devices whose name contains one of these carry the keys; the first
// in this order that a name contains is its match.
constexpr std::array<const char*, 4> KEY_DEVICE_NAMES = {
    "qpnp_pon",
    "pmic8xxx_pwrkey",
    "gpio-keys",
    "keypad_8960",
};

// The phone's kernel is 32-bit ARM, whose input_event is two 32-bit time
// words, type, code and value: 16 bytes. That is the record read here, on
// every build.
constexpr size_t INPUT_RECORD_BYTES = 16;
constexpr size_t TYPE_CODE_OFFSET = 8;
constexpr size_t VALUE_OFFSET = 12;
#if defined(__arm__)
static_assert(sizeof(input_event) == INPUT_RECORD_BYTES);
#endif

// Type in the low half, code in the high half, as the record holds them
// on a little-endian machine.
constexpr uint32_t type_code(uint16_t type, uint16_t code)
{
    return static_cast<uint32_t>(type) | static_cast<uint32_t>(code) << 16;
}

struct KeyCodes {
    uint32_t type_code;
    int pressed;
    int released;
};

constexpr std::array<KeyCodes, 3> KEY_CODES = {{
    {type_code(EV_KEY, KEY_VOLUMEUP), EVENT_VOLUMEUP_KEY_DOWN, EVENT_VOLUMEUP_KEY_UP},
    {type_code(EV_KEY, KEY_VOLUMEDOWN), EVENT_VOLUMEDOWN_KEY_DOWN, EVENT_VOLUMEDOWN_KEY_UP},
    {type_code(EV_KEY, KEY_POWER), EVENT_POWER_KEY_DOWN, EVENT_POWER_KEY_UP},
}};
static_assert(KEY_CODES[0].type_code == 0x00730001);
static_assert(KEY_CODES[1].type_code == 0x00720001);
static_assert(KEY_CODES[2].type_code == 0x00740001);

void add_source(int fd, int kind)
{
    if (sources.count >= MAX_SOURCES) {
        close(fd);
        return;
    }
    sources.polls[sources.count] = {fd, POLLIN, 0};
    sources.kinds[sources.count] = kind;
    sources.count++;
}

const char* accepted_key_name(const char* device_name)
{
    for (const char* name : KEY_DEVICE_NAMES) {
        if (strstr(device_name, name) != nullptr)
            return name;
    }
    return nullptr;
}

void read_device_name(int number, std::array<char, NAME_BYTES>& name)
{
    std::array<char, PATH_BYTES> path{};
    snprintf(path.data(), path.size(), "/sys/class/input/event%d/../name", number);
    read_sys_str(path.data(), name.data(), name.size());  // unreadable: an empty name
}

void open_key_devices()
{
    for (int i = 0; i < KEY_DEVICE_SCAN; i++) {
        std::array<char, NAME_BYTES> name{};
        read_device_name(i, name);
        const char* match = accepted_key_name(name.data());
        if (match == nullptr)
            continue;
        std::array<char, PATH_BYTES> device{};
        snprintf(device.data(), device.size(), "/dev/input/event%d", i);
        printf("Found device %s=%s\n", device.data(), match);
        int fd = open(device_path(device.data()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printf("cant open device %s\n", device.data());
            return;
        }
        add_source(fd, SOURCE_KEYS);
    }
}

void open_uevent_socket()
{
    UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT));
    if (!fd.valid())
        return;
    // Forced past the system's limit so that a burst of device events is
    // not lost while a test cycle keeps the event loop away.
    int rcvbuf = UEVENT_RCVBUF;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<uint32_t>(getpid());
    addr.nl_groups = 0xFFFFFFFF;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    add_source(fd.release(), SOURCE_UEVENT);
}

int decode_key_record(const uint8_t* record)
{
    uint32_t word;
    int32_t value;
    memcpy(&word, record + TYPE_CODE_OFFSET, sizeof word);
    memcpy(&value, record + VALUE_OFFSET, sizeof value);
    for (const KeyCodes& key : KEY_CODES) {
        if (word != key.type_code)
            continue;
        if (value == 1)
            return key.pressed;
        if (value == 0)
            return key.released;
        return EVENT_NONE;
    }
    return EVENT_NONE;
}

void drain_uevents(int fd)
{
    std::array<char, UEVENT_BYTES> buf;
    while (recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
}

// A removed input device, a pipe whose writers have gone and a descriptor
// that is no longer open are reported by poll at once and on every call
// from then on; such a source can never deliver another event.
bool source_ended(const pollfd& entry) { return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// A netlink socket reports POLLERR once when the kernel dropped broadcasts
// for want of buffer room (ENOBUFS); reading the error clears it and the
// socket goes on. POLLHUP, POLLNVAL or a POLLERR with nothing to clear end
// it.
bool uevent_source_ended(const pollfd& entry)
{
    if ((entry.revents & (POLLHUP | POLLNVAL)) != 0)
        return true;
    if ((entry.revents & POLLERR) == 0)
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0;
}

// Closes the source at `index` and closes the gap, keeping the table's
// order. A descriptor that poll found not open (POLLNVAL) is not closed:
// its number may already belong to someone else.
void drop_source(int index)
{
    if ((sources.polls[index].revents & POLLNVAL) == 0)
        close(sources.polls[index].fd);
    for (int i = index + 1; i < sources.count; i++) {
        sources.polls[i - 1] = sources.polls[i];
        sources.kinds[i - 1] = sources.kinds[i];
    }
    sources.count--;
}

}  // namespace

int keys_open()
{
    open_key_devices();
    open_uevent_socket();
    return 0;
}

int keys_wait(int timeout_ms)
{
    int ready = poll(sources.polls.data(), static_cast<nfds_t>(sources.count), timeout_ms);
    if (ready <= 0)
        return EVENT_NONE;
    for (int i = 0; i < sources.count;) {
        const pollfd& entry = sources.polls[i];
        if (sources.kinds[i] == SOURCE_KEYS) {
            if ((entry.revents & POLLIN) != 0) {
                std::array<uint8_t, INPUT_RECORD_BYTES> record;
                ssize_t n = read(entry.fd, record.data(), record.size());
                if (n == static_cast<ssize_t>(record.size()))
                    return decode_key_record(record.data());
            }
            if (source_ended(entry)) {
                drop_source(i);
                continue;
            }
        } else if (sources.kinds[i] == SOURCE_UEVENT) {
            if (uevent_source_ended(entry)) {
                drop_source(i);
                continue;
            }
            if ((entry.revents & (POLLIN | POLLERR)) != 0) {
                drain_uevents(entry.fd);
                return EVENT_UEVENT;
            }
        }
        i++;
    }
    return EVENT_NONE;
}

void keys_close()
{
    for (int i = sources.count - 1; i >= 0; i--)
        close(sources.polls[i].fd);
    sources.count = 0;
}
