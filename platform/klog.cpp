/*
 * Keeps one process-wide descriptor and level threshold; until klog_init has opened the log, or
 * when that open failed, klog_write drops its records silently.
 */
#include "platform/klog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "platform/device_path.h"

namespace {
int klog_fd = -1;
int klog_level = KLOG_DEFAULT_LEVEL;
}  // namespace

void klog_init()
{
    if (klog_fd >= 0)
        return;
    klog_fd = open(device_path(KMSG_PATH).c_str(), O_WRONLY | O_CLOEXEC);
}

void klog_set_level(int level) { klog_level = level; }

void klog_write(int level, const char* format, ...)
{
    if (level > klog_level || klog_fd < 0)
        return;
    char record[KLOG_RECORD_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(record, sizeof record, format, ap);
    va_end(ap);
    // vsnprintf returns the uncut length, so the bytes to write are counted from the record
    // itself, at most 511.
    size_t len = strlen(record);
    retry_eintr([&] { return write(klog_fd, record, len); });
}

void klog_close()
{
    if (klog_fd >= 0)
        close(klog_fd);
    klog_fd = -1;
    klog_level = KLOG_DEFAULT_LEVEL;
}
