// phone-restart COUNT
// Writes COUNT numbered lines ("phone-restart: line N of COUNT") to
// standard output, one write(2) each, and restarts the phone at once with
// reboot(RB_AUTOBOOT), as ramsweep does: from a thread it starts, under
// SCHED_FIFO. Nothing else on the phone's one CPU runs between its writes
// and the restart (not the terminal's buffer push, not the reader) unless
// the restart itself waits for them, so a terminal reader that is not told
// of the restart loses the race every time. Returns only when reboot
// fails: status 1, with the reason on standard error.
#include <pthread.h>
#include <sched.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long line_count = 0;

void* write_then_restart(void*)
{
    char line[64];
    for (long i = 1; i <= line_count; ++i) {
        int size = snprintf(line, sizeof line, "phone-restart: line %ld of %ld\n", i, line_count);
        if (write(STDOUT_FILENO, line, static_cast<size_t>(size)) != size)
            perror("phone-restart: write");
    }
    reboot(RB_AUTOBOOT);
    perror("phone-restart: reboot");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    line_count = argc == 2 ? strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || *end != '\0' || line_count < 0 || line_count > 100000) {
        fprintf(stderr, "usage: phone-restart COUNT (0 to 100000)\n");
        return 2;
    }
    // The thread inherits the policy: it keeps the CPU until it blocks.
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        perror("phone-restart: SCHED_FIFO");
        return 1;
    }
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, write_then_restart, nullptr);
    if (error != 0) {
        fprintf(stderr, "phone-restart: thread: %s\n", strerror(error));
        return 1;
    }
    pthread_join(thread, nullptr);
    return 1;
}
