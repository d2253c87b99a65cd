/*
 * Owns the log's one append stream through a static pointer, null while closed, which makes
 * repeated opens and closes harmless.
 */
#include "ramsweep/test_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_path.h"

namespace {
FILE* stream = nullptr;
}

int log_open()
{
    if (stream != nullptr)
        return 0;
    DevicePath path = device_path(TEST_LOG_PATH);
    stream = fopen(path.c_str(), "ae");
    if (stream == nullptr) {
        printf("Fail to open log file: %s\n", TEST_LOG_PATH);
        return -1;
    }
    chmod(path.c_str(), 0644);
    return 0;
}

void log_close()
{
    if (stream == nullptr)
        return;
    fclose(stream);
    stream = nullptr;
    // Follows fclose, which first hands the buffered text to the kernel.
    sync();
}

FILE* log_stream() { return stream; }
