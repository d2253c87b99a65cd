/*
 * Checks what the backlight and thermal controls write and in which order. The backlight tests
 * read the file back afterwards. The order tests need property requests and sysfs writes in one
 * sequence, which ControlRecorder builds from a single inotify queue. The recorder must exist
 * before the call under test, and sequence() comes after it, because it drains the queue and reads
 * the files as they then stand.
 */
#include "ramsweep/device/controls.h"

#include <map>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"
#include "property_fixture.h"

namespace {

constexpr const char* BACKLIGHT = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* MSM_ENABLED = "/sys/module/msm_thermal/parameters/enabled";
constexpr const char* CORE_CONTROL = "/sys/module/msm_thermal/core_control/enabled";

std::string cpu_online(int cpu) { return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online"; }

// Watches are set on directories, and their events carry only the file's name, so paths are split
// here and joined again in sequence().
std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(Backlight, WritesTheFractionOf255)
{
    // The product is cut, not rounded: 0.5 gives 127.5 and is written as 127, 0.999 gives 254.745
    // and is written as 254.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.8f, "204\n"}, {1.0f, "255\n"}, {0.0f, "0\n"}, {0.5f, "127\n"}, {0.999f, "254\n"},
    };
    for (const auto& [fraction, text] : cases) {
        DeviceRoot root;
        root.write(BACKLIGHT, "");
        set_backlight(fraction);
        EXPECT_EQ(root.read(BACKLIGHT), text) << "fraction " << fraction;
    }
}

TEST(Backlight, MissingFileIsSilent)
{
    DeviceRoot root;
    // The directory is there and only the file is missing, so a call that created the file would
    // succeed and be caught by the last check.
    make_dirs(root.at(parent(BACKLIGHT)));
    EXPECT_EQ(capture_output([&] { set_backlight(0.8f); }).err, "");
    EXPECT_FALSE(file_exists(root.at(BACKLIGHT)));
}

// A phone's control files, the property service, and one inotify queue that
// sees both the control files and the service's request record being
// written: the queue gives the order of property requests and sysfs writes
// together.
class ControlRecorder {
public:
    explicit ControlRecorder(bool msm_thermal) : service_(root_.path(), record_.at("requests"))
    {
        std::vector<std::string> files;
        if (msm_thermal)
            files = {MSM_ENABLED, CORE_CONTROL};
        // All seven files exist whatever core count a test passes, so a write to a CPU beyond that
        // count would show up as an extra entry.
        for (int cpu = 1; cpu < 8; cpu++)
            files.push_back(cpu_online(cpu));
        for (const std::string& file : files)
            root_.write(file, "");
        // Opened after the control files are written, so their setup leaves no events in the
        // queue. Non-blocking mode makes the read in sequence() fail once the queue is empty,
        // which ends its loop.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // IN_OPEN between two closes of the same file keeps the kernel from
        // merging them into one event.
        watch(record_.path(), "");
        for (const std::string& file : files)
            watch(root_.at(parent(file)), parent(file));
    }
    ~ControlRecorder()
    {
        if (inotify_ >= 0)
            close(inotify_);
    }

    bool ok() const { return service_.ok() && inotify_ >= 0 && watches_ok_; }
    const DeviceRoot& root() const { return root_; }

    // Requests and writes in the order they happened: "name=value" for a
    // property request, "path=content" for a control file.
    std::vector<std::string> sequence()
    {
        std::vector<std::string> requests = service_.requests();
        size_t next_request = 0;
        std::vector<std::string> seq;
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = read(inotify_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // Events vary in length, since the padded name follows the header. Moving on
                // before the checks lets the continue below reach the next event.
                p += sizeof(inotify_event) + event->len;
                if ((event->mask & IN_CLOSE_WRITE) == 0)
                    continue;
                const std::string& dir = watched_.at(event->wd);
                if (dir.empty()) {
                    // An event tells that the record was written but not what was added, so the
                    // first close is paired with the first request, the second with the second,
                    // and so on. A "?" marks a close with no request left to pair.
                    seq.push_back(next_request < requests.size() ? requests[next_request++] : "?");
                } else {
                    std::string path = dir + "/" + event->name;
                    // The content is read now and not at the time of the event, so two writes to
                    // the same file would both show the later value.
                    seq.push_back(path + "=" + root_.read(path));
                }
            }
        }
        EXPECT_EQ(next_request, requests.size()) << "requests the record file did not show";
        return seq;
    }

private:
    // An empty device_dir marks the request record. A failed watch turns ok() false, and the tests
    // assert ok() before they use the recorder.
    void watch(const std::string& dir, const std::string& device_dir)
    {
        int wd = inotify_add_watch(inotify_, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE);
        if (wd < 0)
            watches_ok_ = false;
        watched_[wd] = device_dir;
    }

    // The order of these members matters: service_ is constructed from the paths of root_ and
    // record_, so they come first, and it is destroyed before their directories go away.
    DeviceRoot root_;
    TempDir record_;
    PropertyService service_;
    int inotify_ = -1;
    bool watches_ok_ = true;
    std::map<int, std::string> watched_;  // watch -> device directory, "" for the record
};

struct PauseCase {
    int boot_completed;
    unsigned cores;
    bool msm_thermal;
    std::vector<std::string> expected;
    int failed_writes;
};

TEST(Controls, PauseOrder)
{
    // CPUs come online from cpu1 up to cores - 1: 4 cores give cpu1 to cpu3, and 1 core gives
    // none. A boot_completed of 0 adds the stop of thermal-com, after thermal-engine and before
    // the first sysfs write.
    const std::vector<PauseCase> cases = {
        {1,
         4,
         true,
         {"ctl.stop=thermal-engine", "/sys/module/msm_thermal/parameters/enabled=0",
          "/sys/module/msm_thermal/core_control/enabled=0", "/sys/devices/system/cpu/cpu1/online=1",
          "/sys/devices/system/cpu/cpu2/online=1", "/sys/devices/system/cpu/cpu3/online=1"},
         0},
        {0,
         8,
         true,
         {"ctl.stop=thermal-engine", "ctl.stop=thermal-com", "/sys/module/msm_thermal/parameters/enabled=0",
          "/sys/module/msm_thermal/core_control/enabled=0", "/sys/devices/system/cpu/cpu1/online=1",
          "/sys/devices/system/cpu/cpu2/online=1", "/sys/devices/system/cpu/cpu3/online=1",
          "/sys/devices/system/cpu/cpu4/online=1", "/sys/devices/system/cpu/cpu5/online=1",
          "/sys/devices/system/cpu/cpu6/online=1", "/sys/devices/system/cpu/cpu7/online=1"},
         0},
        {1,
         1,
         true,
         {"ctl.stop=thermal-engine", "/sys/module/msm_thermal/parameters/enabled=0",
          "/sys/module/msm_thermal/core_control/enabled=0"},
         0},
        // A kernel without msm_thermal: two failed writes, the CPUs still come online.
        {0, 2, false, {"ctl.stop=thermal-engine", "ctl.stop=thermal-com", "/sys/devices/system/cpu/cpu1/online=1"}, 2},
    };
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "boot_completed " << c.boot_completed << " cores " << c.cores);
        // Built anew for each case, so every sequence starts from empty files and an empty queue.
        ControlRecorder recorder(c.msm_thermal);
        ASSERT_TRUE(recorder.ok());
        std::string err = capture_output([&] { thermal_pause(c.boot_completed, c.cores); }).err;
        EXPECT_EQ(recorder.sequence(), c.expected);
        // The message names no file, so the number of repeats is what shows how many writes
        // failed.
        std::string failure = "Fail to write sys file: No such file or directory\n";
        std::string expected_err;
        for (int i = 0; i < c.failed_writes; i++)
            expected_err += failure;
        EXPECT_EQ(err, expected_err);
    }
}

TEST(Controls, ResumeOrder)
{
    ControlRecorder recorder(true);
    ASSERT_TRUE(recorder.ok());
    thermal_resume();
    EXPECT_EQ(recorder.sequence(),
              (std::vector<std::string>{"/sys/module/msm_thermal/core_control/enabled=1", "ctl.start=thermal-engine"}));
    // The fixture created this file empty, so an empty read means that resuming wrote nothing to
    // it.
    EXPECT_EQ(recorder.root().read(MSM_ENABLED), "");  // left off
}

TEST(Controls, PauseGoesOnWithoutThePropertyService)
{
    DeviceRoot root;
    root.write(MSM_ENABLED, "");
    root.write(CORE_CONTROL, "");
    root.write(cpu_online(1), "");
    // A boot_completed of 0 covers both stop requests. With no service to take them they must fail
    // without a message, and the sysfs writes must still follow.
    EXPECT_EQ(capture_output([&] { thermal_pause(0, 2); }).err, "");
    EXPECT_EQ(root.read(MSM_ENABLED), "0");
    EXPECT_EQ(root.read(CORE_CONTROL), "0");
    EXPECT_EQ(root.read(cpu_online(1)), "1");
}

}  // namespace
