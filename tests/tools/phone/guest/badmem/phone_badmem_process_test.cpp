// phone-badmem --physical as a whole process, against a process of the
// test whose pages the kernel placed: through the real page map, which
// shows page frames to root alone, and /proc/PID/mem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "child.h"

extern const char* const PHONE_BADMEM;
extern const char* const BADMEM_VICTIM;

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t WORD = 2 * PAGE + 0x5a4;  // in the victim's third page
constexpr uint32_t BIT13 = 1u << 13;
constexpr int WAIT_MS = 20000;  // what a loaded machine may take; the checks do not time anything

// The frame behind `virt` in `pid`, read from its page map; 0 when it is
// not present.
uint64_t frame_of(pid_t pid, uint64_t virt)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/pagemap", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    uint64_t entry = 0;
    if (fd >= 0) {
        if (pread(fd, &entry, sizeof entry, static_cast<off_t>(virt / PAGE * 8)) != 8)
            entry = 0;
        close(fd);
    }
    return entry >> 63 ? entry & ((uint64_t{1} << 55) - 1) : 0;
}

uint32_t word_of(pid_t pid, uint64_t virt)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    uint32_t word = 0xFFFFFFFF;
    if (fd >= 0) {
        if (pread(fd, &word, sizeof word, static_cast<off_t>(virt)) != 4)
            word = 0xFFFFFFFF;
        close(fd);
    }
    return word;
}

// Whether `watcher` holds `pid`'s page map open: it has found the process
// and searches its pages.
bool watching(pid_t watcher, pid_t pid)
{
    const std::string target = "/proc/" + std::to_string(pid) + "/pagemap";
    for (int fd = 0; fd < 64; ++fd) {
        char link[64], path[128];
        snprintf(link, sizeof link, "/proc/%d/fd/%d", watcher, fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0 && std::string(path, static_cast<size_t>(n)) == target)
            return true;
    }
    return false;
}

// Whether `pid` runs phone-badmem with its SIGTERM handler set, which a
// signal sent to the test's fork before the exec would not find.
bool catches_sigterm(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    bool named = false, caught = false;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        named = named || strcmp(line, "Name:\tphone-badmem\n") == 0;
        unsigned long long mask;
        if (sscanf(line, "SigCgt: %llx", &mask) == 1)
            caught = (mask >> (SIGTERM - 1) & 1) != 0;
    }
    if (f != nullptr)
        fclose(f);
    return named && caught;
}

// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%08" PRIx64, value);
    return text;
}

// The victim program (victim.cpp) on two pipes: it tells the address of
// its pages and moves them, unmaps them or ends when told.
class Victim {
public:
    Victim()
    {
        if (pipe2(to_, O_CLOEXEC) != 0 || pipe2(from_, O_CLOEXEC) != 0)
            return;
        const int in = to_[0], out = from_[1];
        child_ = std::make_unique<Child>(exec_program({BADMEM_VICTIM}, [in, out] {
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
        }));
        pid_ = child_->pid();
        close(to_[0]);
        close(from_[1]);
        answers_ = fdopen(from_[0], "r");
        address_ = answer();
    }
    ~Victim()
    {
        close(to_[1]);
        if (answers_ != nullptr)
            fclose(answers_);
    }

    pid_t pid() const { return pid_; }
    std::string name() const { return "victim" + std::to_string(pid_ % 10000000); }
    uint64_t address() const { return address_; }
    // Moves or unmaps the pages, or ends the process: 'm', 'u', 'q'.
    void tell(char command)
    {
        ASSERT_EQ(write(to_[1], &command, 1), 1);
        if (command != 'q')
            address_ = answer();
        else
            ASSERT_EQ(child_->wait(WAIT_MS).exit_status, 0);
    }

private:
    uint64_t answer()
    {
        uintmax_t at = 0;
        return answers_ != nullptr && fscanf(answers_, "%ju", &at) == 1 ? at : 0;
    }

    int to_[2] = {-1, -1};
    int from_[2] = {-1, -1};
    FILE* answers_ = nullptr;
    std::unique_ptr<Child> child_;
    pid_t pid_ = -1;
    uint64_t address_ = 0;
};

class PhysicalCell : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the page map shows page frames to root alone";
        if (programs_are_emulated())
            GTEST_SKIP() << "under the user-mode emulator another process's maps, page map and memory are the"
                            " emulator's own, not the ARM program's";
    }

    std::unique_ptr<Child> badmem(uint64_t phys, const std::string& name)
    {
        return std::make_unique<Child>(exec_program({PHONE_BADMEM, "--physical", hex(phys), name, "13"}));
    }

    // Whether the victim's word at `virt` reads with bit 13 cleared while
    // the victim keeps the ones it wrote everywhere else.
    static bool held(pid_t pid, uint64_t virt)
    {
        return wait_until([&] { return word_of(pid, virt) == (0xFFFFFFFF & ~BIT13); }, WAIT_MS) &&
               word_of(pid, virt + 4) == 0xFFFFFFFF;
    }

    static std::string held_line(pid_t pid, uint64_t virt, uint64_t phys)
    {
        return "phone-badmem: pid " + std::to_string(pid) + ": bit 13 of the word at virt " + hex(virt) + " (phys " +
               hex(phys) + ") stuck at 0\n";
    }
};

TEST_F(PhysicalCell, HoldsTheBitWhereverTheProcessHasThePageAndLooksAgainWhenItMoves)
{
    Victim victim;
    ASSERT_NE(victim.address(), 0u);
    const uint64_t phys = frame_of(victim.pid(), victim.address() + WORD) * PAGE + WORD % PAGE;
    ASSERT_GT(phys, WORD % PAGE);
    const auto watch = badmem(phys, victim.name());
    const uint64_t first = victim.address() + WORD;
    ASSERT_TRUE(held(victim.pid(), first));

    victim.tell('m');  // the same frames at another address, filled with ones again
    const uint64_t second = victim.address() + WORD;
    ASSERT_NE(second, first);
    ASSERT_EQ(frame_of(victim.pid(), second) * PAGE + WORD % PAGE, phys) << "mremap moved no frame";
    ASSERT_TRUE(held(victim.pid(), second));

    victim.tell('u');  // gone: nothing of the victim's is held any more
    victim.tell('q');
    const ChildResult got = watch->wait(WAIT_MS);
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const std::string held_lines = held_line(victim.pid(), first, phys) + held_line(victim.pid(), second, phys);
    ASSERT_EQ(got.out.substr(0, held_lines.size()), held_lines);
    EXPECT_TRUE(std::regex_match(got.out.substr(held_lines.size()),
                                 std::regex("phone-badmem: phys " + hex(phys) + " was mapped 2 times in " +
                                            victim.name() + " \\(pid " + std::to_string(victim.pid()) +
                                            "\\); the bit was cleared [1-9][0-9]* times?\n")))
        << got.out;
}

// However the watch ends, and whether or not the page was ever the
// process's, it says so in one last line and exits 0.
TEST_F(PhysicalCell, EndsWithOneLineWhenTheProcessEndsOrTheWatchIsStopped)
{
    enum End { PROCESS_ENDS, WATCH_STOPPED };
    struct Case {
        const char* what;
        bool its_page;  // the victim's own page, or one that the test holds
        End end;
        const char* last;  // the last line's form, after "phone-badmem: phys 0x... "
    } cases[] = {
        {"the process ends while the bit is held", true, PROCESS_ENDS,
         "was mapped 1 time in NAME \\(pid PID\\); the bit was cleared [1-9][0-9]* times?\n"},
        {"the watch is stopped while the bit is held", true, WATCH_STOPPED,
         "was mapped 1 time in NAME \\(pid PID\\); the bit was cleared [1-9][0-9]* times?\n"},
        {"the process ends without the page", false, PROCESS_ENDS,
         "was never mapped in NAME: its page was never faulty\n"},
        {"the watch is stopped while it searches", false, WATCH_STOPPED,
         "was never mapped in NAME: its page was never faulty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Victim victim;
        ASSERT_NE(victim.address(), 0u);
        // A page of the test's own, mapped after the victim was forked, so never the victim's.
        void* ours = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
        ASSERT_NE(ours, MAP_FAILED);
        memset(ours, 0xFF, PAGE);
        const uint64_t phys = c.its_page ? frame_of(victim.pid(), victim.address() + WORD) * PAGE + WORD % PAGE
                                         : frame_of(getpid(), reinterpret_cast<uintptr_t>(ours)) * PAGE + 0x5a4;
        ASSERT_GT(phys, 0x5a4u);
        const auto watch = badmem(phys, victim.name());
        if (c.its_page)
            ASSERT_TRUE(held(victim.pid(), victim.address() + WORD));
        else
            ASSERT_TRUE(wait_until([&] { return watching(watch->pid(), victim.pid()); }, WAIT_MS));
        const std::string pid = std::to_string(victim.pid());
        if (c.end == PROCESS_ENDS) {
            victim.tell('q');
        } else {
            watch->kill(SIGTERM);
        }
        const ChildResult got = watch->wait(WAIT_MS);
        EXPECT_EQ(got.exit_status, 0) << got.err;
        std::string last = c.last;
        last = std::regex_replace(last, std::regex("NAME"), victim.name());
        last = std::regex_replace(last, std::regex("PID"), pid);
        const std::string before = c.its_page ? held_line(victim.pid(), victim.address() + WORD, phys) : "";
        EXPECT_TRUE(
            std::regex_match(got.out, std::regex(literal(before) + "phone-badmem: phys " + hex(phys) + " " + last)))
            << got.out;
        EXPECT_EQ(static_cast<const uint32_t*>(ours)[0x5a4 / 4], 0xFFFFFFFF) << "a word of another process held";
        munmap(ours, PAGE);
    }
}

TEST_F(PhysicalCell, StoppedBeforeTheProcessCameItSaysNoneWasSeen)
{
    const auto watch = badmem(0x40000000, "no-such-proc");
    ASSERT_TRUE(wait_until([&] { return catches_sigterm(watch->pid()); }, WAIT_MS));
    watch->kill(SIGTERM);
    const ChildResult got = watch->wait(WAIT_MS);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, "phone-badmem: phys 0x40000000 was never mapped in no-such-proc (no such process was seen): its"
                       " page was never faulty\n");
}

TEST(PhysicalCellWithoutRoot, IsRefusedInOneLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const ChildResult got = run_child(exec_program({PHONE_BADMEM, "--physical", "0x40000000", "ramsweep"}, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
    }));
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "phone-badmem: --physical needs root: the page map shows page frames to root alone\n");
}

}  // namespace
