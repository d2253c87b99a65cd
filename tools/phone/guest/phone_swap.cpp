// phone-swap PATH1 PATH2
// Exchanges two names over and over with renameat2(RENAME_EXCHANGE), one
// atomic step each time, so that another process that looks at one name
// twice may find a different file the second time. Runs until SIGTERM or
// SIGINT, then prints "phone-swap: N exchanges, M busy" (busy: a name was a
// mount point, which the kernel will not move) and exits 0. Any other
// failure of the exchange ends it with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: phone-swap PATH1 PATH2\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    unsigned long exchanges = 0;
    unsigned long busy = 0;
    while (!stop) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) {
            ++exchanges;
        } else if (errno == EBUSY) {
            ++busy;
        } else if (errno != EINTR) {
            perror("phone-swap: renameat2");
            return 1;
        }
    }
    printf("phone-swap: %lu exchanges, %lu busy\n", exchanges, busy);
    return 0;
}
