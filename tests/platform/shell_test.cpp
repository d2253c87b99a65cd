#include "platform/shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "device_root.h"

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(Shell, RunsTheCommandAndReturnsItsStatus)
{
    DeviceRoot root;  // no /system/bin/sh: the fallback shell runs
    std::string marker = root.at("/marker");
    EXPECT_EQ(exit_code(run_shell_command(("echo ran > " + marker + "; exit 3").c_str())), 3);
    EXPECT_EQ(read_file(marker), "ran\n");
}

TEST(Shell, PrefersThePlatformShell)
{
    DeviceRoot root;
    // A stand-in for the platform's shell that only records its arguments.
    root.write(SYSTEM_SHELL, "#!/bin/sh\necho \"$0 $1 $2\" > " + root.at("/args") + "\n");
    chmod(root.at(SYSTEM_SHELL).c_str(), 0755);
    EXPECT_EQ(exit_code(run_shell_command("echo hello")), 0);
    EXPECT_NE(read_file(root.at("/args")).find("-c echo hello"), std::string::npos);
}

}  // namespace
