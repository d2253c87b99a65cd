/*
 * Runs protect_process in a child process, since it changes the limits of its caller, and checks
 * the resulting core limits, the printed line and the oom_adj file. The two cases differ in
 * whether the child may still raise its hard limit.
 */
#include "ramsweep/controller/process_protection.h"

#include <gtest/gtest.h>

#include <string>

#include <linux/capability.h>
#include <sys/resource.h>
#include <unistd.h>

#include "child.h"
#include "device_root.h"
#include "process_limits.h"

namespace {

TEST(ProcessProtection, LeavesOomKillingAndAllowsAnyCoreFile)
{
    DeviceRoot root;
    Child child([&] {
        // Made inside the child because the path holds its own pid, which is not known before the
        // fork.
        make_dirs(root.at("/proc/" + std::to_string(getpid())));
        rlimit before{};
        getrlimit(RLIMIT_CORE, &before);
        rlimit small{4096, before.rlim_max};
        setrlimit(RLIMIT_CORE, &small);
        protect_process();
        // Unlimited; a machine that withholds CAP_SYS_RESOURCE keeps the
        // hard limit, as the next case shows.
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        return core.rlim_cur == core.rlim_max && core.rlim_max >= before.rlim_max ? 0 : 1;
    });
    pid_t pid = child.pid();
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Adjusting taskid " + std::to_string(pid) + ", oom_adj to non-killable\n");
    EXPECT_EQ(root.read("/proc/" + std::to_string(pid) + "/oom_adj"), "-17\n");
}

TEST(ProcessProtection, TakesTheHardCoreLimitWhenUnlimitedIsRefused)
{
    DeviceRoot root;
    ChildResult result = run_child([] {
        rlimit small{4096, 1 << 20};
        // Lowering the hard limit needs no privilege but raising it again needs CAP_SYS_RESOURCE,
        // so afterwards 1 MB is the most the child can get.
        if (setrlimit(RLIMIT_CORE, &small) != 0 || !drop_capability(CAP_SYS_RESOURCE))
            return 10;
        protect_process();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        return core.rlim_cur == (1 << 20) && core.rlim_max == (1 << 20) ? 0 : 1;
    });
    EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
