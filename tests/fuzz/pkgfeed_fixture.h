// A fixture device tree for pkgfeed, made once per fuzz process: a kernel log
// file, the kernel's control file and the directory of the package list.
#pragma once

#include <cstdlib>
#include <string>

#include "device_root.h"
#include "pkgfeed/feeder.h"
#include "platform/klog.h"

namespace pkgfeed_fixture {

// Made at the first use, removed at the process's exit.
inline const DeviceRoot& tree()
{
    static const DeviceRoot root;
    static const bool ready = [] {
        make_dirs(root.at("/data/system"));
        root.write(KMSG_PATH, "");
        root.write(KERNEL_PACKAGES_PATH, "");
        return true;
    }();
    (void)ready;
    return root;
}

// Empties the kernel log and the kernel's file; the kernel log is opened
// again by the next klog_init().
inline void start_run()
{
    klog_close();
    tree().write(KMSG_PATH, "");
    tree().write(KERNEL_PACKAGES_PATH, "");
}

// What the kernel's file holds; it must still be there.
inline std::string sent()
{
    if (!file_exists(tree().at(KERNEL_PACKAGES_PATH)))
        abort();
    return tree().read(KERNEL_PACKAGES_PATH);
}

}  // namespace pkgfeed_fixture
