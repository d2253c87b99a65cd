#include "ramsweep/device/keys.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"

namespace {

constexpr uint16_t EV_SYN_TYPE = 0;
constexpr uint16_t EV_KEY_TYPE = 1;
constexpr uint16_t EV_REL_TYPE = 2;
constexpr uint16_t EV_SW_TYPE = 5;
constexpr uint16_t VOLUMEDOWN = 114;
constexpr uint16_t VOLUMEUP = 115;
constexpr uint16_t POWER = 116;

// One input record as the phone's 32-bit ARM kernel writes it: seconds and
// microseconds (4 bytes each), type, code (2 bytes each), value (4 bytes).
std::string input_record(uint16_t type, uint16_t code, int32_t value)
{
    uint8_t r[16] = {};
    uint32_t sec = 1432080000, usec = 123456;
    memcpy(r + 0, &sec, 4);
    memcpy(r + 4, &usec, 4);
    memcpy(r + 8, &type, 2);
    memcpy(r + 10, &code, 2);
    memcpy(r + 12, &value, 4);
    return std::string(reinterpret_cast<char*>(r), sizeof r);
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Input devices laid out as sysfs shows them: /sys/class/input/eventN links
// into the device's directory, whose parent holds the name. Each device node
// is a FIFO whose write end this test keeps, so the records it sends are read
// by keys_wait exactly as from an event device.
class InputTree {
public:
    ~InputTree()
    {
        keys_close();
        for (const auto& [number, fd] : writers_)
            close(fd);
    }

    void add_device(int number, const std::string& name, bool node = true)
    {
        std::string input = "/sys/devices/virtual/input/input" + std::to_string(number);
        std::string event = "event" + std::to_string(number);
        root_.write(input + "/name", name);
        make_dirs(root_.at(input + "/" + event));
        make_dirs(root_.at("/sys/class/input"));
        std::string target = "../../devices/virtual/input/input" + std::to_string(number) + "/" + event;
        ASSERT_EQ(symlink(target.c_str(), root_.at("/sys/class/input/" + event).c_str()), 0);
        if (!node)
            return;
        std::string dev = root_.at("/dev/input/" + event);
        make_dirs(root_.at("/dev/input"));
        ASSERT_EQ(mkfifo(dev.c_str(), 0600), 0);
        // Read-write, so that keys_open's read-only open finds a writer and
        // does not block.
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        writers_[number] = fd;
    }

    void send(int number, const std::string& bytes)
    {
        ASSERT_EQ(write(writers_.at(number), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Bytes sent to the device and not yet read.
    int pending(int number)
    {
        int n = -1;
        ioctl(writers_.at(number), FIONREAD, &n);
        return n;
    }

    // The device goes away as a pipe does when its last writer closes:
    // poll reports POLLHUP to the reader from then on. A fresh writer is
    // opened and closed too, for kernels that report the hang-up only after
    // a writer that came after the reader.
    void hang_up(int number)
    {
        int fd = writers_.at(number);
        writers_.erase(number);
        int late = open(root_.at("/dev/input/event" + std::to_string(number)).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(late, 0);
        close(late);
        close(fd);
    }

    // The descriptor keys_open holds for the device, or -1.
    int source_fd(int number)
    {
        std::string node = root_.at("/dev/input/event" + std::to_string(number));
        for (int fd = 0; fd < 1024; fd++) {
            char target[512];
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == node &&
                (writers_.count(number) == 0 || fd != writers_.at(number)))
                return fd;
        }
        return -1;
    }

    // keys_open's standard output.
    std::string open_keys()
    {
        return capture_output([&] { keys_open(); }).out;
    }

private:
    DeviceRoot root_;
    std::map<int, int> writers_;
};

TEST(KeysDiscovery, AcceptsNamesInTableOrderWithinTheFirst63Bytes)
{
    struct Case {
        std::string name;
        const char* match;  // null: not a key device
    };
    const std::vector<Case> cases = {
        {"gpio-keys\n", "gpio-keys"},
        {"qpnp_pon\n", "qpnp_pon"},
        {"pmic8xxx_pwrkey\n", "pmic8xxx_pwrkey"},
        {"keypad_8960\n", "keypad_8960"},
        {"pm8941_qpnp_pon_keys\n", "qpnp_pon"},             // anywhere inside the name
        {"gpio-keys qpnp_pon\n", "qpnp_pon"},               // table order, not position
        {std::string(54, 'x') + "gpio-keys", "gpio-keys"},  // ends at byte 63
        {std::string(55, 'x') + "gpio-keys", nullptr},      // cut at byte 63
        {std::string(5000, 'k') + "gpio-keys", nullptr},
        {"GPIO-KEYS\n", nullptr},
        {"synaptics_dsx\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name: " + c.name.substr(0, 80));
        InputTree tree;
        tree.add_device(3, c.name);
        std::string out = tree.open_keys();
        if (c.match == nullptr) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out, std::string("Found device /dev/input/event3=") + c.match + "\n");
        tree.send(3, input_record(EV_KEY_TYPE, POWER, 1));
        EXPECT_EQ(keys_wait(2000), EVENT_POWER_KEY_DOWN);
    }
}

TEST(KeysDiscovery, ScansEvent0ToEvent9AndPassesOverGaps)
{
    InputTree tree;
    tree.add_device(2, "gpio-keys\n");
    tree.add_device(4, "touchscreen\n");
    tree.add_device(9, "qpnp_pon\n");
    tree.add_device(10, "keypad_8960\n");
    EXPECT_EQ(tree.open_keys(), "Found device /dev/input/event2=gpio-keys\n"
                                "Found device /dev/input/event9=qpnp_pon\n");
    tree.send(9, input_record(EV_KEY_TYPE, VOLUMEUP, 1));
    EXPECT_EQ(keys_wait(2000), EVENT_VOLUMEUP_KEY_DOWN);
    tree.send(2, input_record(EV_KEY_TYPE, VOLUMEDOWN, 1));
    EXPECT_EQ(keys_wait(2000), EVENT_VOLUMEDOWN_KEY_DOWN);
    tree.send(4, input_record(EV_KEY_TYPE, POWER, 1));
    tree.send(10, input_record(EV_KEY_TYPE, POWER, 1));
    EXPECT_EQ(tree.pending(4), 16);
    EXPECT_EQ(tree.pending(10), 16);
}

TEST(KeysDiscovery, DeviceThatDoesNotOpenEndsTheScan)
{
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.add_device(1, "qpnp_pon\n", /*node=*/false);
    tree.add_device(2, "keypad_8960\n");
    EXPECT_EQ(tree.open_keys(), "Found device /dev/input/event0=gpio-keys\n"
                                "Found device /dev/input/event1=qpnp_pon\n"
                                "cant open device /dev/input/event1\n");
    tree.send(2, input_record(EV_KEY_TYPE, VOLUMEUP, 1));
    tree.send(0, input_record(EV_KEY_TYPE, POWER, 0));
    EXPECT_EQ(keys_wait(2000), EVENT_POWER_KEY_UP);
    EXPECT_EQ(tree.pending(2), 16);  // event2 is not watched
}

TEST(KeysWait, DecodesOneRecordPerCall)
{
    struct Case {
        uint16_t type;
        uint16_t code;
        int32_t value;
        int expected;
    };
    const std::vector<Case> cases = {
        {EV_KEY_TYPE, VOLUMEUP, 1, EVENT_VOLUMEUP_KEY_DOWN},
        {EV_KEY_TYPE, VOLUMEUP, 0, EVENT_VOLUMEUP_KEY_UP},
        {EV_KEY_TYPE, VOLUMEUP, 2, EVENT_NONE},  // auto-repeat
        {EV_KEY_TYPE, VOLUMEDOWN, 1, EVENT_VOLUMEDOWN_KEY_DOWN},
        {EV_KEY_TYPE, VOLUMEDOWN, 0, EVENT_VOLUMEDOWN_KEY_UP},
        {EV_KEY_TYPE, VOLUMEDOWN, 2, EVENT_NONE},
        {EV_KEY_TYPE, POWER, 1, EVENT_POWER_KEY_DOWN},
        {EV_KEY_TYPE, POWER, 0, EVENT_POWER_KEY_UP},
        {EV_KEY_TYPE, POWER, 2, EVENT_NONE},
        {EV_KEY_TYPE, POWER, -1, EVENT_NONE},
        {EV_KEY_TYPE, POWER, 0x101, EVENT_NONE},  // value is all four bytes
        {EV_KEY_TYPE, 30, 1, EVENT_NONE},         // KEY_A
        {EV_SYN_TYPE, 0, 0, EVENT_NONE},
        {EV_SW_TYPE, 2, 1, EVENT_NONE},       // headphone switch
        {EV_REL_TYPE, POWER, 1, EVENT_NONE},  // right code, wrong type
        {POWER, EV_KEY_TYPE, 1, EVENT_NONE},  // type and code swapped
    };
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.open_keys();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " code " << c.code << " value " << c.value);
        tree.send(0, input_record(c.type, c.code, c.value));
        EXPECT_EQ(keys_wait(2000), c.expected);
        EXPECT_EQ(tree.pending(0), 0);
    }
}

TEST(KeysWait, PressAndItsSyncTakeTwoCalls)
{
    InputTree tree;
    tree.add_device(0, "qpnp_pon\n");
    tree.open_keys();
    tree.send(0, input_record(EV_KEY_TYPE, POWER, 1) + input_record(EV_SYN_TYPE, 0, 0));
    EXPECT_EQ(keys_wait(2000), EVENT_POWER_KEY_DOWN);
    EXPECT_EQ(tree.pending(0), 16);
    EXPECT_EQ(keys_wait(2000), EVENT_NONE);
    EXPECT_EQ(tree.pending(0), 0);
}

TEST(KeysWait, HeldKeyRepeatsAsNone)
{
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.open_keys();
    tree.send(0, input_record(EV_KEY_TYPE, VOLUMEDOWN, 1) + input_record(EV_KEY_TYPE, VOLUMEDOWN, 2) +
                     input_record(EV_KEY_TYPE, VOLUMEDOWN, 2) + input_record(EV_KEY_TYPE, VOLUMEDOWN, 0));
    EXPECT_EQ(keys_wait(2000), EVENT_VOLUMEDOWN_KEY_DOWN);
    EXPECT_EQ(keys_wait(2000), EVENT_NONE);
    EXPECT_EQ(keys_wait(2000), EVENT_NONE);
    EXPECT_EQ(keys_wait(2000), EVENT_VOLUMEDOWN_KEY_UP);
}

TEST(KeysWait, NonKeyEventLeavesLaterSourcesForTheNextCall)
{
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.add_device(1, "qpnp_pon\n");
    tree.open_keys();
    tree.send(0, input_record(EV_SW_TYPE, 2, 1));
    tree.send(1, input_record(EV_KEY_TYPE, POWER, 1));
    EXPECT_EQ(keys_wait(2000), EVENT_NONE);
    EXPECT_EQ(tree.pending(0), 0);
    EXPECT_EQ(tree.pending(1), 16);
    EXPECT_EQ(keys_wait(2000), EVENT_POWER_KEY_DOWN);
}

TEST(KeysWait, ShortReadPassesOnToTheNextSource)
{
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.add_device(1, "qpnp_pon\n");
    tree.open_keys();
    tree.send(0, input_record(EV_KEY_TYPE, VOLUMEUP, 1).substr(0, 10));
    tree.send(1, input_record(EV_KEY_TYPE, POWER, 0));
    EXPECT_EQ(keys_wait(2000), EVENT_POWER_KEY_UP);
    EXPECT_EQ(tree.pending(0), 0);
    EXPECT_EQ(tree.pending(1), 0);
}

TEST(KeysWait, WithNoSourcesSleepsItsTimeout)
{
    long long start = now_ms();
    EXPECT_EQ(keys_wait(150), EVENT_NONE);
    EXPECT_GE(now_ms() - start, 150);
}

// Waits of `timeout_ms` that return within `window_ms` with nothing: a wait
// that finds nothing blocks for its timeout, so a handful; one that spins on
// an ended source, thousands. The kernel's device events, which the uevent
// socket receives from whatever else runs on the machine, are not counted.
int wakeups_within(int window_ms, int timeout_ms)
{
    int empty = 0;
    for (long long start = now_ms(); now_ms() - start < window_ms;)
        empty += keys_wait(timeout_ms) == EVENT_NONE;
    return empty;
}

// keys_wait with a device event counted as nothing, as wakeups_within
// counts it: the kernel sends every uevent socket the events of the whole
// machine (other tests' devices, emulators booting), and a wait that ends on
// a source's hang-up goes on to the socket. A key record pending is
// returned before the socket is looked at.
int key_or_none(int timeout_ms)
{
    const int event = keys_wait(timeout_ms);
    return event == EVENT_UEVENT ? EVENT_NONE : event;
}

TEST(KeysSourceEnd, EndedSourceIsDroppedAndTheOthersGoOn)
{
    struct Case {
        const char* what;
        std::string sent_before;  // bytes the device delivered before its end
        bool closed_behind;       // the descriptor is closed under the table (POLLNVAL)
        int first;                // what the next wait returns
    };
    const std::vector<Case> cases = {
        {"writer gone (POLLHUP)", "", false, EVENT_NONE},
        {"writer gone after a press", input_record(EV_KEY_TYPE, POWER, 1), false, EVENT_POWER_KEY_DOWN},
        {"writer gone in mid-record", input_record(EV_KEY_TYPE, POWER, 1).substr(0, 9), false, EVENT_NONE},
        {"descriptor closed (POLLNVAL)", "", true, EVENT_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputTree tree;
        tree.add_device(0, "gpio-keys\n");
        tree.add_device(1, "qpnp_pon\n");
        tree.open_keys();
        int fd = tree.source_fd(0);
        ASSERT_GE(fd, 0);
        if (!c.sent_before.empty())
            tree.send(0, c.sent_before);
        if (c.closed_behind)
            close(fd);
        else
            tree.hang_up(0);

        EXPECT_EQ(key_or_none(2000), c.first);
        EXPECT_LT(wakeups_within(500, 100), 50);
        if (!c.closed_behind) {
            EXPECT_EQ(tree.source_fd(0), -1);
        }
        tree.send(1, input_record(EV_KEY_TYPE, VOLUMEDOWN, 1));
        EXPECT_EQ(keys_wait(2000), EVENT_VOLUMEDOWN_KEY_DOWN);
        EXPECT_EQ(tree.pending(1), 0);
    }
}

TEST(KeysSourceEnd, EveryKeyDeviceGoneLeavesAPlainSleep)
{
    InputTree tree;
    tree.add_device(0, "gpio-keys\n");
    tree.add_device(1, "qpnp_pon\n");
    tree.open_keys();
    tree.hang_up(1);
    tree.hang_up(0);
    EXPECT_LT(wakeups_within(500, 100), 50);
    EXPECT_EQ(tree.source_fd(0), -1);
    EXPECT_EQ(tree.source_fd(1), -1);
}

TEST(KeysClose, ClosesEverySource)
{
    int before = open_fd_count();
    {
        InputTree tree;
        tree.add_device(0, "gpio-keys\n");
        tree.add_device(1, "qpnp_pon\n");
        int with_tree = open_fd_count();
        tree.open_keys();
        EXPECT_GE(open_fd_count(), with_tree + 2);
        keys_close();
        EXPECT_EQ(open_fd_count(), with_tree);
        // Closed for good: a record sent now is not read.
        tree.send(0, input_record(EV_KEY_TYPE, POWER, 1));
        EXPECT_EQ(keys_wait(50), EVENT_NONE);
        EXPECT_EQ(tree.pending(0), 16);
    }
    EXPECT_EQ(open_fd_count(), before);
}

// Kernel device events through a real NETLINK_KOBJECT_UEVENT socket. Writing
// "change" into a device's uevent file makes the kernel broadcast one event
// before the write returns. Every listener on the machine sees every event,
// so each test tags its own with a synthetic-event UUID.
class UeventTest : public testing::Test {
protected:
    void SetUp() override
    {
        int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) {
#if defined(__arm__)
            GTEST_SKIP() << "qemu-user gives no NETLINK_KOBJECT_UEVENT socket: " << strerror(errno);
#else
            GTEST_SKIP() << "the kernel refuses NETLINK_KOBJECT_UEVENT sockets: " << strerror(errno);
#endif
        }
        close(fd);
        int uevent = open(UEVENT_FILE, O_WRONLY | O_CLOEXEC);
        if (uevent < 0)
            GTEST_SKIP() << "the kernel refuses to open " << UEVENT_FILE << ": " << strerror(errno);
        close(uevent);
        char uuid[40];
        snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(getpid()),
                 static_cast<unsigned long long>(now_ms()));
        uuid_ = uuid;
    }

    // Makes the kernel send one "change" event carrying this test's UUID.
    void trigger()
    {
        int fd = open(UEVENT_FILE, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string request = "change " + uuid_;
        ssize_t n = write(fd, request.data(), request.size());
        int error = errno;
        close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(request.size())) << "the kernel refused the uevent: " << strerror(error);
    }

    // This test's events still queued on the socket keys_open bound to the
    // process id; other events are read and dropped.
    int own_events_left()
    {
        int socket_fd = uevent_socket();
        if (socket_fd < 0)
            return -1;
        std::string tag = "SYNTH_UUID=" + uuid_;
        int left = 0;
        char buf[8192];
        ssize_t n;
        while ((n = recv(socket_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            if (memmem(buf, static_cast<size_t>(n), tag.data(), tag.size()) != nullptr)
                left++;
        }
        return left;
    }

    // The socket keys_open bound to the process id, or -1.
    static int uevent_socket()
    {
        for (int fd = 0; fd < 1024; fd++) {
            sockaddr_nl addr{};
            socklen_t len = sizeof addr;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.nl_family == AF_NETLINK &&
                addr.nl_pid == static_cast<uint32_t>(getpid()))
                return fd;
        }
        return -1;
    }

    static constexpr const char* UEVENT_FILE = "/sys/class/mem/null/uevent";
    InputTree tree_;
    std::string uuid_;
};

TEST_F(UeventTest, DeviceEventEndsTheWait)
{
    tree_.open_keys();
    trigger();
    EXPECT_EQ(keys_wait(5000), EVENT_UEVENT);
    EXPECT_EQ(own_events_left(), 0);
}

TEST_F(UeventTest, BurstIsDrainedInOneCall)
{
    tree_.open_keys();
    for (int i = 0; i < 6; i++)
        trigger();
    EXPECT_EQ(keys_wait(5000), EVENT_UEVENT);
    EXPECT_EQ(own_events_left(), 0);
}

TEST_F(UeventTest, KeyDevicesComeBeforeTheSocket)
{
    tree_.add_device(0, "gpio-keys\n");
    tree_.open_keys();
    trigger();
    tree_.send(0, input_record(EV_KEY_TYPE, VOLUMEUP, 1));
    EXPECT_EQ(keys_wait(5000), EVENT_VOLUMEUP_KEY_DOWN);
    EXPECT_EQ(keys_wait(5000), EVENT_UEVENT);
    EXPECT_EQ(own_events_left(), 0);
}

// More device events than the socket has room for: the kernel drops the
// rest and flags the socket with ENOBUFS, which poll reports as POLLERR.
// The socket still works after that.
TEST_F(UeventTest, OverrunSocketStaysWatched)
{
    tree_.open_keys();
    int fd = uevent_socket();
    ASSERT_GE(fd, 0);
    int smallest = 0;  // the kernel's minimum, room for a couple of events
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    for (int i = 0; i < 20; i++)
        trigger();
    pollfd overrun{fd, POLLIN, 0};
    if (poll(&overrun, 1, 0) != 1 || (overrun.revents & POLLERR) == 0)
        GTEST_SKIP() << "the socket did not overrun";

    EXPECT_EQ(keys_wait(5000), EVENT_UEVENT);
    own_events_left();
    trigger();
    EXPECT_EQ(keys_wait(5000), EVENT_UEVENT);
    EXPECT_EQ(own_events_left(), 0);
}

}  // namespace
