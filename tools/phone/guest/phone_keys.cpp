// phone-keys FIFO
// The emulated phone's volume keys. The virt board's only key device is the
// power key (gpio-keys); this makes a uinput keyboard whose name also holds
// "gpio-keys", so that ramsweep takes it for the volume keys' device, then
// reads commands from FIFO, one per line: "up" or "down" presses and
// releases that volume key. FIFO is created once the event device node
// exists, so its existence tells a script that the keys are ready.
#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char DEVICE_NAME[] = "phone gpio-keys volume";

bool emit(int fd, unsigned short type, unsigned short code, int value)
{
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool tap(int fd, unsigned short code)
{
    return emit(fd, EV_KEY, code, 1) && emit(fd, EV_SYN, SYN_REPORT, 0) && emit(fd, EV_KEY, code, 0) &&
           emit(fd, EV_SYN, SYN_REPORT, 0);
}

// The event node of the new input device, e.g. "/dev/input/event1", found
// through its sysfs directory; "" when it cannot be found.
std::string event_node(int fd)
{
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0)
        return "";
    std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    for (int tries = 0; tries < 100; tries++) {
        if (DIR* d = opendir(dir.c_str())) {
            std::string found;
            while (dirent* e = readdir(d))
                if (strncmp(e->d_name, "event", 5) == 0)
                    found = std::string("/dev/input/") + e->d_name;
            closedir(d);
            if (!found.empty() && access(found.c_str(), F_OK) == 0)
                return found;
        }
        usleep(20000);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: phone-keys FIFO\n");
        return 2;
    }
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("phone-keys: /dev/uinput");
        return 1;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_HOST;
    setup.id.vendor = 0x1d6b;
    setup.id.product = 0x0104;
    strncpy(setup.name, DEVICE_NAME, sizeof setup.name - 1);
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_KEYBIT, KEY_VOLUMEUP) < 0 ||
        ioctl(fd, UI_SET_KEYBIT, KEY_VOLUMEDOWN) < 0 || ioctl(fd, UI_DEV_SETUP, &setup) < 0 ||
        ioctl(fd, UI_DEV_CREATE) < 0) {
        perror("phone-keys: uinput set-up");
        return 1;
    }
    std::string node = event_node(fd);
    if (node.empty()) {
        fprintf(stderr, "phone-keys: the event device did not appear\n");
        return 1;
    }
    if (mkfifo(argv[1], 0600) < 0) {
        perror("phone-keys: mkfifo");
        return 1;
    }
    // Read and write, so that the pipe never reports the end of input
    // between two writers.
    FILE* commands = fopen(argv[1], "r+");
    if (commands == nullptr) {
        perror("phone-keys: open FIFO");
        return 1;
    }
    printf("phone-keys: %s is %s\n", DEVICE_NAME, node.c_str());
    fflush(stdout);

    char line[64];
    while (fgets(line, sizeof line, commands) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        bool ok;
        if (strcmp(line, "up") == 0)
            ok = tap(fd, KEY_VOLUMEUP);
        else if (strcmp(line, "down") == 0)
            ok = tap(fd, KEY_VOLUMEDOWN);
        else {
            fprintf(stderr, "phone-keys: unknown command '%s'\n", line);
            continue;
        }
        if (!ok)
            perror("phone-keys: write");
    }
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}
