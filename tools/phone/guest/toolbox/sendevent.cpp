// sendevent DEVICE TYPE CODE VALUE: one input event written to an evdev
// node, which the kernel delivers to every reader of that device as if the
// device had reported it (evdev injects what is written to it).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "commands.h"
#include "descriptors/unique_fd.h"

namespace {

// A decimal number from `min` to `max`, nothing else: Android's atoi would
// send 0 for a mistyped argument, or the low bits of a number too large.
bool decimal(const char* text, long long min, long long max, long long& out)
{
    char* end;
    errno = 0;
    out = strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out >= min && out <= max;
}

}  // namespace

int sendevent(int argc, char** argv)
{
    long long type, code, value;
    if (argc != 5 || !decimal(argv[2], 0, USHRT_MAX, type) || !decimal(argv[3], 0, USHRT_MAX, code) ||
        !decimal(argv[4], INT_MIN, INT_MAX, value)) {
        fprintf(stderr, "use: sendevent device type code value (decimal numbers)\n");
        return 1;
    }
    UniqueFd fd(open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        fprintf(stderr, "could not open %s, %s\n", argv[1], strerror(errno));
        return 1;
    }
    // Only an evdev node answers this: a write to any other file would
    // change the file, not press a key.
    int version;
    if (ioctl(fd.get(), EVIOCGVERSION, &version) != 0) {
        fprintf(stderr, "could not get driver version for %s, %s\n", argv[1], strerror(errno));
        return 1;
    }
    input_event event{};  // the kernel stamps the time
    event.type = static_cast<unsigned short>(type);
    event.code = static_cast<unsigned short>(code);
    event.value = static_cast<int>(value);
    if (write(fd.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
        fprintf(stderr, "write event failed, %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
