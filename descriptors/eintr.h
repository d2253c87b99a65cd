// System calls repeated while a signal interrupts them. When a signal
// handler returns, a call blocked in the kernel can fail with EINTR although
// nothing went wrong: poll always, a read, write or wait when the handler was
// installed without SA_RESTART.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Calls `call` (a system call wrapper: negative with errno set on failure)
// again for as long as it fails with EINTR; its last result.
template <typename Call>
auto retry_eintr(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Writes all `length` bytes of `data` to `fd`, going on after a short write
// and after EINTR; false when a write fails or takes nothing.
// Async-signal-safe.
inline bool write_all(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = retry_eintr([&] { return write(fd, bytes, length); });
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
