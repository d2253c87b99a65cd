#include "ramsweep/controller/interruption.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "ramsweep/device/device_restart.h"
#include "ramsweep/shared/log_beginning.h"
#include "ramsweep/shared/run_log.h"

// The signal may arrive on a thread that holds the allocator's or a stream's
// lock, so the handler itself only writes the signal number into a pipe.
// The reporter thread, which blocks every signal, formats the message,
// appends it to the log and restarts; it takes no stdio or allocator lock on
// the way (write(2), snprintf into its own buffers).
namespace {

int wake_read_fd = -1;
int wake_write_fd = -1;
std::atomic<long> reporter_tid{0};
static_assert(std::atomic<long>::is_always_lock_free, "read in the signal handler");

long current_tid() { return syscall(SYS_gettid); }

[[noreturn]] void report_and_restart(int sig)
{
    char message[128];
    int length = snprintf(message, sizeof message - 1, INTERRUPTED_LINE, sig);
    message[length++] = '\n';
    write_all(STDOUT_FILENO, message, static_cast<size_t>(length));
    write_all(STDOUT_FILENO, "\n", 1);

    // The log gets the message line and an empty line, as from
    // "echo 'message\n' >> log". It goes through the descriptor opened and
    // checked at start-up: a shell appending by path, as root, would follow
    // a link planted at the path since then.
    char entry[sizeof message + 1];
    memcpy(entry, message, static_cast<size_t>(length));
    entry[length] = '\n';
    log_write_unbuffered(entry, static_cast<size_t>(length) + 1);

    restart_device();
    _exit(sig);
}

void* reporter_main(void*)
{
    reporter_tid = current_tid();
    int sig;
    for (;;) {
        const ssize_t n = retry_eintr([&] { return read(wake_read_fd, &sig, sizeof sig); });
        if (n == static_cast<ssize_t>(sizeof sig))
            report_and_restart(sig);
        if (n <= 0)
            return nullptr;
    }
}

bool start_reporter()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("interrupt pipe");
        return false;
    }
    wake_read_fd = fds[0];
    wake_write_fd = fds[1];

    // Signals go to the other threads; the reporter must stay free to act.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, reporter_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("interrupt reporter");
        close(wake_read_fd);
        close(wake_write_fd);
        wake_read_fd = wake_write_fd = -1;
        return false;
    }
    pthread_detach(thread);
    return true;
}

}  // namespace

void interrupt_handler(int sig)
{
    // A fault on the reporter itself, or no reporter at all: report from
    // here as well as possible.
    if (wake_write_fd < 0 || current_tid() == reporter_tid)
        report_and_restart(sig);
    int saved_errno = errno;
    write(wake_write_fd, &sig, sizeof sig);
    errno = saved_errno;
    // This thread may hold a lock the rest of the process needs, and
    // returning from a fault would fault again: wait for the restart.
    for (;;)
        pause();
}

void install_interrupt_handler()
{
    if (wake_write_fd < 0)
        start_reporter();
    for (int sig : INTERRUPT_SIGNALS)
        signal(sig, interrupt_handler);
}
