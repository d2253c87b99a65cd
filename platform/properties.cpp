/*
 * Reads system properties from a mapped file and changes them by asking init over a local socket.
 * Each read builds its own AreaMapping, hands the bytes to the property_area functions and unmaps
 * on return, so no state is kept between calls. property_set never touches the mapping: it sends
 * one PropMessage and then waits briefly for the other end to hang up.
 */
#include "platform/properties.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"

namespace {

constexpr int SERVICE_CLOSE_WAIT_MS = 250;

// The message init's property service reads, byte for byte.
struct PropMessage {
    uint32_t cmd;
    char name[PROP_NAME_MAX];
    char value[PROP_VALUE_MAX];
};
// 4 + 32 + 92 bytes: the struct is sent as raw memory, so padding would break the message.
static_assert(sizeof(PropMessage) == 128);

// The property area file, mapped read-only while the object lives.
class AreaMapping {
public:
    AreaMapping()
    {
        UniqueFd fd(open(device_path(PROPERTY_AREA_PATH).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(PROP_AREA_HEADER_SIZE))
            return;
        // The mapping stays valid after fd closes at the end of the constructor. MAP_SHARED lets a
        // reader see init's changes while it compares a record's serials.
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
        if (map != MAP_FAILED)
            bytes_ = {static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)};
    }
    ~AreaMapping()
    {
        if (!bytes_.empty())
            munmap(const_cast<uint8_t*>(bytes_.data()), bytes_.size());
    }
    AreaMapping(const AreaMapping&) = delete;
    AreaMapping& operator=(const AreaMapping&) = delete;

    // Empty when the area could not be mapped, which the readers take as malformed.
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace

int property_get(const char* key, char* value, const char* default_value)
{
    std::span<char, PROP_VALUE_MAX> out(value, PROP_VALUE_MAX);
    AreaMapping area;
    int len = property_area_find(area.bytes(), key, out);
    if (len > 0)
        return len;
    int n = snprintf(value, PROP_VALUE_MAX, "%s", default_value != nullptr ? default_value : "");
    // snprintf returns the uncut length: a default of 100 characters is stored as 91, and 91 is
    // returned.
    return n < static_cast<int>(PROP_VALUE_MAX) ? n : static_cast<int>(PROP_VALUE_MAX) - 1;
}

int property_list(PropertyVisitor visit, void* context)
{
    AreaMapping area;
    return property_area_for_each(area.bytes(), visit, context);
}

int property_set(const char* key, const char* value)
{
    // Zeroed, so each string copied below without its NUL is still terminated.
    PropMessage msg{};
    msg.cmd = PROP_MSG_SETPROP;
    if (strlen(key) >= sizeof msg.name || strlen(value) >= sizeof msg.value)
        return -1;
    memcpy(msg.name, key, strlen(key));
    memcpy(msg.value, value, strlen(value));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    DevicePath path = device_path(PROPERTY_SERVICE_SOCKET);
    if (strlen(path.c_str()) == 0 || strlen(path.c_str()) >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), strlen(path.c_str()));

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t sent = retry_eintr([&] { return send(fd.get(), &msg, sizeof msg, MSG_NOSIGNAL); });
    if (sent != static_cast<ssize_t>(sizeof msg))
        return -1;

    // No events asked for: poll returns on hang-up, when init is done.
    pollfd pfd{fd.get(), 0, 0};
    // The result is ignored: after a timeout the request has still been sent.
    retry_eintr([&] { return poll(&pfd, 1, SERVICE_CLOSE_WAIT_MS); });
    return 0;
}
