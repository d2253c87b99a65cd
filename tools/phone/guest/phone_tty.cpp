// phone-tty TRANSCRIPT PROGRAM [ARG...]
// Runs PROGRAM on a new pseudo-terminal, as adb shell would, and copies all
// that it writes both to TRANSCRIPT (appended, unbuffered) and to standard
// output. On a terminal the C library flushes standard output at every line
// end, so the transcript is current while the program runs and keeps every
// whole line when the program ends the system abruptly (a restart).
// Exits with the program's exit status, or 128 plus the signal that ended it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

void write_all(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= n;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: phone-tty TRANSCRIPT PROGRAM [ARG...]\n");
        return 2;
    }
    int transcript = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (transcript < 0 || master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("phone-tty");
        return 1;
    }
    const char* slave_name = ptsname(master);
    pid_t child = fork();
    if (child < 0) {
        perror("phone-tty: fork");
        return 1;
    }
    if (child == 0) {
        setsid();
        int slave = open(slave_name, O_RDWR);
        if (slave < 0) {
            perror("phone-tty: open terminal");
            _exit(127);
        }
        ioctl(slave, TIOCSCTTY, 0);
        termios mode{};
        if (tcgetattr(slave, &mode) == 0) {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep "\n" as it is written
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(slave, TCSANOW, &mode);
        }
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2)
            close(slave);
        execvp(argv[2], argv + 2);
        perror("phone-tty: exec");
        _exit(127);
    }

    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO: every holder of the terminal has closed it
        write_all(transcript, buffer, n);
        write_all(STDOUT_FILENO, buffer, n);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
