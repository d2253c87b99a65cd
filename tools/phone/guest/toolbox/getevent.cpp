// getevent -p [-l] [DEVICE]: every input device under /dev/input (or DEVICE
// alone) with its name, the event codes it can report and its properties,
// in the layout of Android's getevent, which tools read from real phones.
// Without -p getevent would follow the devices' events: not done here.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "commands.h"
#include "descriptors/unique_fd.h"
#include "input_labels.h"
#include "platform/device_path.h"

namespace {

constexpr const char* INPUT_DIR = "/dev/input";
constexpr size_t BITS_BYTES = KEY_MAX / 8 + 1;  // the largest code space, the keys'
constexpr int LABEL_WIDTH = 20;
constexpr char CONTINUATION[] = "\n               ";  // under the first code, after "    KEY (0001):"

constexpr char USAGE[] = "usage: getevent -p [-l] [DEVICE]\n"
                         "    -p: list each input device, its name and the events it can report\n"
                         "    -l: name event types, codes and properties in plain text\n";

bool bit_set(const uint8_t* bits, int n) { return (bits[n / 8] >> (n % 8) & 1) != 0; }

// The state ioctl of the types whose codes are held down or on right now.
unsigned long state_request(int type)
{
    switch (type) {
    case EV_KEY:
        return EVIOCGKEY(BITS_BYTES);
    case EV_LED:
        return EVIOCGLED(BITS_BYTES);
    case EV_SND:
        return EVIOCGSND(BITS_BYTES);
    case EV_SW:
        return EVIOCGSW(BITS_BYTES);
    default:
        return 0;
    }
}

// One type's line (and its continuations): each code, named with -l, with
// '*' after a key that is down or a switch that is on; each axis on its own
// line with its range.
void print_codes(int fd, int type, bool labels)
{
    uint8_t bits[BITS_BYTES] = {};
    int bytes = ioctl(fd, EVIOCGBIT(type, sizeof bits), bits);
    uint8_t state[BITS_BYTES] = {};
    int state_bytes = state_request(type) != 0 ? ioctl(fd, state_request(type), state) : 0;
    int count = 0;
    for (int code = 0; code < bytes * 8; code++) {
        if (!bit_set(bits, code))
            continue;
        char down = code < state_bytes * 8 && bit_set(state, code) ? '*' : ' ';
        if (count == 0) {
            if (const char* name = input_label(event_type_labels(), type))
                printf("    %s (%04x):", name, type);
            else
                printf("    type %04x:", type);
        } else if (type == EV_ABS || count % (labels ? 4 : 8) == 0) {
            printf("%s", CONTINUATION);
        }
        // Named codes take a column of LABEL_WIDTH, and the hex ones with them.
        const char* name = labels ? input_label(event_code_labels(type), code) : nullptr;
        if (name != nullptr)
            printf(" %.*s%c%*s", LABEL_WIDTH, name, down, std::max(0, LABEL_WIDTH - int(strlen(name))), "");
        else
            printf(" %04x%c%*s", code, down, labels ? LABEL_WIDTH - 4 : 0, "");
        input_absinfo abs;
        if (type == EV_ABS && ioctl(fd, EVIOCGABS(code), &abs) == 0)
            printf(" : value %d, min %d, max %d, fuzz %d, flat %d, resolution %d", abs.value, abs.minimum, abs.maximum,
                   abs.fuzz, abs.flat, abs.resolution);
        count++;
    }
    if (count > 0)
        printf("\n");
}

void print_props(int fd)
{
    printf("  input props:\n");
    uint8_t bits[INPUT_PROP_MAX / 8 + 1] = {};
    int bytes = ioctl(fd, EVIOCGPROP(sizeof bits), bits);
    bool any = false;
    for (int prop = 0; prop < bytes * 8; prop++) {
        if (!bit_set(bits, prop))
            continue;
        if (const char* name = input_label(input_prop_labels(), prop))
            printf("    %s\n", name);
        else
            printf("    %04x\n", prop);
        any = true;
    }
    if (!any)
        printf("    <none>\n");
}

// Lists one device as the `number`th; false, with the reason on standard
// error, when it is no input device. Opened without blocking: a FIFO or a
// terminal in /dev/input must not hold the listing up.
bool list_device(const char* path, int number, bool labels)
{
    UniqueFd fd(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        fprintf(stderr, "could not open %s, %s\n", path, strerror(errno));
        return false;
    }
    int version;
    if (ioctl(fd.get(), EVIOCGVERSION, &version) != 0) {
        fprintf(stderr, "could not get driver version for %s, %s\n", path, strerror(errno));
        return false;
    }
    char name[80] = {};
    if (ioctl(fd.get(), EVIOCGNAME(sizeof name - 1), name) < 0)
        name[0] = '\0';
    printf("add device %d: %s\n", number, path);
    printf("  name:     \"%s\"\n", name);
    printf("  events:\n");
    uint8_t types[EV_MAX / 8 + 1] = {};
    int bytes = ioctl(fd.get(), EVIOCGBIT(0, sizeof types), types);
    // EV_SYN's codes cannot be asked for: every device has them.
    for (int type = EV_KEY; type < bytes * 8 && type <= EV_MAX; type++) {
        if (bit_set(types, type))
            print_codes(fd.get(), type, labels);
    }
    print_props(fd.get());
    return true;
}

// "event" and a decimal number, as the kernel names evdev nodes.
bool is_event_node(const char* name)
{
    if (strncmp(name, "event", 5) != 0 || name[5] == '\0')
        return false;
    return strspn(name + 5, "0123456789") == strlen(name + 5);
}

// The event nodes of `dir`, in the order of their numbers; false when the
// directory cannot be read.
bool event_nodes(const char* dir, std::vector<std::string>& nodes)
{
    DIR* d = opendir(dir);
    if (d == nullptr)
        return false;
    while (dirent* e = readdir(d)) {
        if (is_event_node(e->d_name))
            nodes.push_back(e->d_name);
    }
    closedir(d);
    // Decimal numbers without leading zeros: the shorter is the smaller.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return true;
}

}  // namespace

int getevent(int argc, char** argv)
{
    bool possible = false, labels = false;
    const char* device = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] == '-' && arg[1] != '\0') {
            for (const char* c = arg + 1; *c != '\0'; c++) {
                if (*c == 'p')
                    possible = true;
                else if (*c == 'l')
                    labels = true;
                else {
                    fprintf(stderr, "getevent: unknown option -%c\n%s", *c, USAGE);
                    return 1;
                }
            }
        } else if (device == nullptr) {
            device = arg;
        } else {
            fprintf(stderr, "%s", USAGE);
            return 1;
        }
    }
    if (!possible) {
        fprintf(stderr, "getevent: only the device listing (-p) is here\n%s", USAGE);
        return 1;
    }
    if (device != nullptr)
        return list_device(device, 1, labels) ? 0 : 1;
    DevicePath dir = device_path(INPUT_DIR);
    std::vector<std::string> nodes;
    if (!event_nodes(dir.c_str(), nodes)) {
        fprintf(stderr, "scan dir failed for %s\n", dir.c_str());
        return 1;
    }
    int listed = 0;
    for (const std::string& node : nodes) {
        std::string path = std::string(dir.c_str()) + "/" + node;
        if (list_device(path.c_str(), listed + 1, labels))
            listed++;
    }
    return 0;
}
