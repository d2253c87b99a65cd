/*
 * Turns write() calls that may each take only part of the data into one complete write or a
 * failure.
 */
#include "platform/eintr.h"

#include <unistd.h>

bool write_all(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = retry_eintr([&] { return write(fd, bytes, length); });
        // Going on after 0 could loop forever.
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
