#include "stacker/property_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "child.h"
#include "files.h"
#include "mount_namespace.h"
#include "open_watch.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

constexpr int LOAD_TIMEOUT_MS = 5000;

class LoadProperties : public ::testing::Test {
protected:
    void TearDown() override { free_property_tables(); }

    int load(const std::string& content)
    {
        write_file(path_, content);
        return load_properties(AT_FDCWD, path_.c_str());
    }
    const char* find(const std::string& key) { return find_property(key.c_str(), property_tables().loading); }

    TempDir dir_;
    std::string path_ = dir_.at("build.prop");
};

struct LoadCase {
    const char* name;
    std::string content;
    int result;
    // key, stored value or null for none
    std::vector<std::pair<std::string, const char*>> expect;
};

const LoadCase LOAD_CASES[] = {
    {"comments",
     "# ro.a=1\n  \t#ro.b=2\nro.c=3 # not a comment\n",
     0,
     {{"# ro.a", nullptr}, {"ro.a", nullptr}, {"#ro.b", nullptr}, {"ro.b", nullptr}, {"ro.c", "3 # not a comment"}}},
    {"blanks around the equals sign", "  ro.build.id \t=  ABC \t \n", 0, {{"ro.build.id", "ABC"}}},
    {"blanks inside key and value stay", "my key = a b\tc \n", 0, {{"my key", "a b\tc"}, {"my", nullptr}}},
    {"every white space character", "\v\f\r a\v\f\r=\v\f\r 1\v\f\r \n", 0, {{"a", "1"}}},
    {"empty values are not stored",
     "ro.a=\nro.b=   \t\nro.c=x\n",
     0,
     {{"ro.a", nullptr}, {"ro.b", nullptr}, {"ro.c", "x"}}},
    {"lines without a key", "=1\n   =2\nnothing here\n\n\n", 0, {{"", nullptr}, {"nothing here", nullptr}}},
    {"first equals sign splits", "a==b=c\n", 0, {{"a", "=b=c"}}},
    {"ro key given twice keeps the first", "ro.build.type=user\nro.build.type=eng\n", 0, {{"ro.build.type", "user"}}},
    {"other key given twice keeps the last",
     "persist.sys.x=1\npersist.sys.x=2\nrox=1\nrox=2\n",
     0,
     {{"persist.sys.x", "2"}, {"rox", "2"}}},
    {"key with a blank before the equals sign is the same key", "ro.a=1\nro.a =2\n", 0, {{"ro.a", "1"}}},
    {"last line without a line end", "a=1\nb=2", -1, {{"a", "1"}, {"b", nullptr}}},
    {"CRLF line ends", "ro.a=1\r\nro.b=two words\r\n", 0, {{"ro.a", "1"}, {"ro.b", "two words"}}},
    {"high and control bytes are kept",
     "ro.x=\xff\x01\x80z\nk\x7f=\x1b[0m\n",
     0,
     {{"ro.x", "\xff\x01\x80z"}, {"k\x7f", "\x1b[0m"}}},
    {"a NUL byte ends the line's text, not the line", "a=1\0b=2\nc=3\n"s, 0, {{"a", "1"}, {"b", nullptr}, {"c", "3"}}},
    {"a NUL byte right after the equals sign", "a=\0x\nc=3\n"s, 0, {{"a", nullptr}, {"c", "3"}}},
    {"keys in mixed order are all found",
     "m=1\nc=2\nx=3\na=4\nd=5\nz=6\nb=7\n",
     0,
     {{"m", "1"}, {"c", "2"}, {"x", "3"}, {"a", "4"}, {"d", "5"}, {"z", "6"}, {"b", "7"}, {"n", nullptr}}},
    {"empty file", "", 0, {{"a", nullptr}}},
};

TEST_F(LoadProperties, Lines)
{
    for (const LoadCase& c : LOAD_CASES) {
        SCOPED_TRACE(c.name);
        free_property_tables();
        EXPECT_EQ(load(c.content), c.result);
        for (const auto& [key, value] : c.expect) {
            if (value == nullptr) {
                EXPECT_EQ(find(key), nullptr) << key;
            } else {
                EXPECT_STREQ(find(key), value) << key;
            }
        }
    }
}

// A line up to the cap, its line end included, is read whole; one byte more
// and the file reads as one that cannot be read: nothing of it is kept.
TEST_F(LoadProperties, LinesAroundTheLineCap)
{
    for (size_t length : {size_t{1021}, size_t{1024}, size_t{1025}, size_t{2053}, MAX_LINE_BYTES - 1, MAX_LINE_BYTES,
                          MAX_LINE_BYTES + 1, MAX_LINE_BYTES + 2, size_t{5} << 20}) {
        SCOPED_TRACE(length);
        free_property_tables();
        const bool taken = length <= MAX_LINE_BYTES;
        // "v=" plus the value plus "\n" makes a line of `length` bytes.
        std::string value(length - 3, 'x');
        value[value.size() / 2] = '=';
        ASSERT_EQ(load("before=1\nv=" + value + "\nnext=1\n"), taken ? 0 : -1);
        if (taken) {
            EXPECT_EQ(find("v"), value);
            EXPECT_STREQ(find("before"), "1");
            EXPECT_STREQ(find("next"), "1");
        } else {
            EXPECT_EQ(property_tables().loading.root, nullptr);
        }
    }
}

// A file up to the cap is read; one byte more and none of it is kept.
TEST_F(LoadProperties, FilesAroundTheFileCap)
{
    for (size_t size : {MAX_FILE_BYTES - 1, MAX_FILE_BYTES, MAX_FILE_BYTES + 1}) {
        SCOPED_TRACE(size);
        free_property_tables();
        // Comment lines of 128 bytes after "a=1\n", the last one cut to size.
        std::string content = "a=1\n";
        while (content.size() < size)
            content += std::string("#").append(126, 'c') + "\n";
        content.resize(size - 1);
        content += "\n";
        ASSERT_EQ(load(content), size <= MAX_FILE_BYTES ? 0 : -1);
        if (size <= MAX_FILE_BYTES) {
            EXPECT_STREQ(find("a"), "1");
        } else {
            EXPECT_EQ(property_tables().loading.root, nullptr);
        }
    }
}

// A sparse file of 3 GiB without a line end is refused without reading it:
// the child's resident memory grows by far less than the file.
TEST_F(LoadProperties, HugeSparseFileIsNotRead)
{
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
    close(fd);
    ChildResult state = run_child(
        [&] {
            struct rusage before;
            getrusage(RUSAGE_SELF, &before);
            int result = load_properties(AT_FDCWD, path_.c_str());
            struct rusage after;
            getrusage(RUSAGE_SELF, &after);
            long grown_kib = after.ru_maxrss - before.ru_maxrss;
            return result == -1 && property_tables().loading.root == nullptr && grown_kib < (16 << 10) ? 0 : 1;
        },
        LOAD_TIMEOUT_MS);
    EXPECT_FALSE(state.timed_out);
    EXPECT_EQ(state.exit_status, 0);
}

// The worst case the caps leave: the most lines a file may hold, each key
// sharing the longest prefix that still fits the file cap, in sorted order,
// so that the tree is one long chain and every insert and every lookup
// compares that prefix with all the nodes before it. It is a file like any
// other: every key is stored and found.
TEST_F(LoadProperties, SortedKeysUpToTheCaps)
{
    constexpr size_t LINE = MAX_FILE_BYTES / MAX_PROPERTY_LINES;
    const std::string prefix(LINE - sizeof "000000=1\n" + 1, 'p');
    std::string content;
    std::vector<std::string> keys;
    for (size_t i = 0; i < MAX_PROPERTY_LINES; i++) {
        char number[16];
        snprintf(number, sizeof number, "%06zu", i);
        keys.push_back(prefix + number);
        content += keys.back() + "=1\n";
    }
    ASSERT_EQ(content.size(), MAX_FILE_BYTES);
    ASSERT_EQ(load(content), 0);
    size_t depth = 0;
    for (const PropertyNode* node = property_tables().loading.root; node != nullptr; node = node->right) {
        EXPECT_EQ(node->left, nullptr);
        ++depth;
    }
    EXPECT_EQ(depth, keys.size());
    for (const std::string& key : keys)
        ASSERT_STREQ(find(key), "1") << key;
    // One line more is past the line count cap (the shorter lines keep the
    // file within its own cap).
    free_property_tables();
    std::string more;
    for (size_t i = 0; i <= MAX_PROPERTY_LINES; i++)
        more += "k=1\n";
    EXPECT_EQ(load(more), -1);
    EXPECT_EQ(property_tables().loading.root, nullptr);
}

TEST_F(LoadProperties, AddsToTheLoadingTable)
{
    ASSERT_EQ(load("a=1\n"), 0);
    ASSERT_EQ(load("b=2\na=3\n"), 0);
    EXPECT_STREQ(find("a"), "3");
    EXPECT_STREQ(find("b"), "2");
}

TEST_F(LoadProperties, FileThatCannotBeRead)
{
    EXPECT_EQ(load_properties(AT_FDCWD, dir_.at("missing").c_str()), -1);
    EXPECT_EQ(load_properties(AT_FDCWD, dir_.path().c_str()), -1);  // a directory opens but does not read
    EXPECT_EQ(property_tables().loading.root, nullptr);
}

TEST_F(LoadProperties, NameInADirectoryDescriptor)
{
    write_file(path_, "ro.a=1\n");
    int dir = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(load_properties(dir, "build.prop"), 0);
    EXPECT_EQ(load_properties(dir, "missing"), -1);
    close(dir);
    EXPECT_STREQ(find("ro.a"), "1");
}

// Anything but a regular file at the name reads as a file that cannot be
// read, at once, and is never opened, so that nothing the open would set
// off happens: a FIFO's open lets a waiting writer through (or waits for
// one), a device's open starts the device (a watchdog counts down from
// then on), a link leads wherever its writer chose. Each case makes
// "build.prop" in the fixture directory, and "target" where a link needs
// one; the watched node must not have been opened. Each load runs in a
// child, so that a load that hangs or grows without end fails by the clock
// instead of holding the test.
struct UnreadableFile {
    const char* name;
    void (*make)(const std::string& dir);
    const char* watched;  // null: the host's node a link leads to, not watched
};

void mkfifo_at(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }
void symlink_at(const char* target, const std::string& path) { ASSERT_EQ(symlink(target, path.c_str()), 0); }
// The null device's numbers, on a node of the fixture's own.
void null_device_at(const std::string& path) { ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }

const UnreadableFile NOT_REGULAR[] = {
    {"FIFO", [](const std::string& d) { mkfifo_at(d + "/build.prop"); }, "build.prop"},
    {"link to a FIFO",
     [](const std::string& d) {
         mkfifo_at(d + "/target");
         symlink_at("target", d + "/build.prop");
     },
     "target"},
    {"link to a regular file",
     [](const std::string& d) {
         write_file(d + "/target", "ro.a=1\n");
         symlink_at("target", d + "/build.prop");
     },
     "target"},
    {"link to /dev/zero", [](const std::string& d) { symlink_at("/dev/zero", d + "/build.prop"); }, nullptr},
    {"link to /dev/null", [](const std::string& d) { symlink_at("/dev/null", d + "/build.prop"); }, nullptr},
};

// Device nodes need CAP_MKNOD.
const UnreadableFile DEVICES[] = {
    {"character device", [](const std::string& d) { null_device_at(d + "/build.prop"); }, "build.prop"},
    {"link to a character device",
     [](const std::string& d) {
         null_device_at(d + "/target");
         symlink_at("target", d + "/build.prop");
     },
     "target"},
};

void expect_unread_and_unopened(const UnreadableFile& c)
{
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.at("build.prop");
    c.make(dir.path());
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer holds it open" : "alone");
        // O_RDWR: a FIFO's writer that needs no reader to open.
        int held = writer ? open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        if (held >= 0 && write(held, "ro.a=1\n", 7) != 7)
            ADD_FAILURE() << "could not feed the file";
        std::optional<OpenWatch> watch;
        if (c.watched != nullptr) {
            watch.emplace(dir.at(c.watched));
            ASSERT_TRUE(watch->watching());
        }
        ChildResult state = run_child(
            [&] {
                int result = load_properties(AT_FDCWD, path.c_str());
                return result == -1 && property_tables().loading.root == nullptr ? 0 : 1;
            },
            LOAD_TIMEOUT_MS);
        EXPECT_FALSE(state.timed_out);
        EXPECT_EQ(state.exit_status, 0);
        if (watch) {
            EXPECT_FALSE(watch->opened()) << c.watched;
        }
        if (held >= 0)
            close(held);
    }
}

TEST(LoadPropertiesRefuses, NoRegularFile)
{
    for (const UnreadableFile& c : NOT_REGULAR)
        expect_unread_and_unopened(c);
}

TEST(LoadPropertiesRefuses, DeviceNodes)
{
    TempDir probe;
    if (mknod(probe.at("node").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device nodes: mknod: " << strerror(errno);
    for (const UnreadableFile& c : DEVICES)
        expect_unread_and_unopened(c);
}

// A FIFO and the regular file trade places at the name, over and over,
// while it is loaded: whatever moment the swap lands in, the FIFO is never
// opened, and every load that succeeds read the regular file.
TEST(LoadPropertiesRefuses, FifoSwappedWithTheFile)
{
    // Loads go on, a round at a time, until both outcomes have happened:
    // on a loaded machine (or under qemu-arm) one round may see the swapper
    // only between loads.
    constexpr int OPENS = 2000;
    constexpr int MOST_ROUNDS = 10;
    TempDir dir;
    write_file(dir.at("build.prop"), "ro.a=1\n");
    ASSERT_EQ(mkfifo(dir.at("swap").c_str(), 0644), 0);
    OpenWatch fifo(dir.at("swap"));
    ASSERT_TRUE(fifo.watching());
    int held = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (renameat2(held, "build.prop", held, "swap", RENAME_EXCHANGE) == 0)
                swaps++;
        }
    });
    int opened = 0;
    int refused = 0;
    int not_regular = 0;
    for (int i = 0; i < OPENS * MOST_ROUNDS && (i < OPENS || opened == 0 || refused == 0); i++) {
        free_property_tables();
        if (load_properties(held, "build.prop") != 0) {
            refused++;
            continue;
        }
        opened++;
        const char* value = find_property("ro.a", property_tables().loading);
        if (value == nullptr || strcmp(value, "1") != 0)
            not_regular++;
    }
    free_property_tables();
    stop = true;
    swapper.join();
    close(held);
    std::string tally = std::to_string(opened) + " opened, " + std::to_string(refused) + " refused, " +
                        std::to_string(swaps.load()) + " swaps";
    EXPECT_FALSE(fifo.opened()) << tally;
    EXPECT_EQ(not_regular, 0) << tally;
    if (opened == 0 || refused == 0)
        GTEST_SKIP() << "the swaps never fell between a load's look and its open: " << tally;
}

// The file is opened again once it is known to be regular: through its
// /proc/self/fd name, or, where /proc is missing, by its name, which only a
// directory no one else can rename in keeps to that file.
TEST(LoadPropertiesWithoutProc, OnlyWhereNoOneElseCanChangeTheName)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    struct Case {
        const char* name;
        mode_t mode;
        bool other_owner;
        bool opened;
    };
    const Case cases[] = {
        {"root's, 0755", 0755, false, true},         {"root's, 0775", 0775, false, false},
        {"root's, 0777", 0777, false, false},        {"root's, sticky 01777", 01777, false, false},
        {"another user's, 0755", 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string props = dir.at("props");
        write_file(props + "/build.prop", "ro.a=1\n");
        ASSERT_EQ(chmod(props.c_str(), c.mode), 0);
        if (c.other_owner && chown(props.c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "no chown to another user: " << strerror(errno);
        for (bool proc : {true, false}) {
            SCOPED_TRACE(proc ? "with /proc" : "without /proc");
            ChildResult r = run_child([&] {
                if (!proc && (enter_private_mount_namespace() != 0 || hide_descriptor_links() != 0))
                    return 2;
                int dir_fd = open(props.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (load_properties(dir_fd, "build.prop") != 0)
                    return 1;
                const char* value = find_property("ro.a", property_tables().loading);
                return value != nullptr && strcmp(value, "1") == 0 ? 0 : 3;
            });
            EXPECT_EQ(r.exit_status, proc || c.opened ? 0 : 1);
        }
    }
}

}  // namespace
