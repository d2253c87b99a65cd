// Arbitrary bytes as the package list, copied by one update_package_list():
// it succeeds, the kernel's file then holds exactly the list plus one
// newline, the one record names that count, and every descriptor it opened
// is closed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pkgfeed_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace pkgfeed_fixture;
    start_run();
    tree().write(PACKAGES_LIST_PATH, std::string(reinterpret_cast<const char*>(data), size));
    klog_init();
    klog_set_level(6);

    int fds = open_fd_count();
    if (update_package_list() != 0)
        __builtin_trap();
    if (open_fd_count() != fds)
        __builtin_trap();

    std::string kernel = sent();
    if (kernel.size() != size + 1 || kernel.compare(0, size, reinterpret_cast<const char*>(data), size) != 0 ||
        kernel[size] != '\n')
        __builtin_trap();
    char record[64];
    snprintf(record, sizeof record, "<6>pkgfeed: sending %zu bytes to kernel...\n", size + 1);
    if (tree().read(KMSG_PATH) != record)
        __builtin_trap();
    return 0;
}
