// phone-tty TRANSCRIPT PROGRAM [ARG...]
// Runs PROGRAM on a new pseudo-terminal, as adb shell would, and copies all
// that it writes both to TRANSCRIPT (appended, unbuffered) and to standard
// output. On a terminal the C library flushes standard output at every line
// end, so the transcript is current while the program runs.
//
// A program that restarts the phone (reboot(2)) would otherwise race this
// copy: its last lines wait in the terminal's buffer, or in a write to the
// host's 9p share, when the kernel ends the machine. So PROGRAM runs under
// a seccomp filter that stops each of its reboot calls (from any of its
// threads or descendants) until phone-tty has copied everything the
// terminal holds and synced the transcript; then the call goes ahead, and
// the program restarts the phone itself. Where the filter cannot be
// installed (kernel older than 5.5, no permission) phone-tty says so on
// standard error and copies as before.
//
// Exits with the program's exit status, or 128 plus the signal that ended it.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The terminal's flip buffer reaches the master side from a kernel work
// item, so an empty read does not yet mean that everything written has
// arrived: the program is blocked in reboot(2) meanwhile, and once the
// master stays this long without data, nothing is on the way.
constexpr int QUIET_MS = 200;

int transcript = -1;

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

// Copies what the master holds now; false once every holder of the
// terminal has closed it (EIO).
bool copy_available(int master)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            write_all(transcript, buffer, n);
            write_all(STDOUT_FILENO, buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Copies until the master stays quiet for QUIET_MS or closes; false if it
// closed.
bool drain(int master)
{
    for (;;) {
        if (!copy_available(master))
            return false;
        pollfd wait{master, POLLIN, 0};
        int ready = poll(&wait, 1, QUIET_MS);
        if (ready == 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;
    }
}

bool kernel_continues_notified_calls()
{
    // SECCOMP_USER_NOTIF_FLAG_CONTINUE came with Linux 5.5; an older kernel
    // takes the listener but could not let the stopped call go ahead.
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &major, &minor) != 2)
        return false;
    return major > 5 || (major == 5 && minor >= 5);
}

// In the child, before exec: every reboot(2) of the program notifies the
// listener; any other call, and any other architecture's, is allowed.
// Returns the listener, or -1 with errno set.
int install_reboot_filter()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_reboot, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    auto install = [&program] {
        return static_cast<int>(
            syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    };
    int listener = install();
    // Without CAP_SYS_ADMIN a filter needs no_new_privs.
    if (listener < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        listener = install();
    return listener;
}

// The child's answer over the socket pair: its errno (0 with the listener
// attached).
void send_listener(int channel, int listener, int error)
{
    char data = static_cast<char>(error == 0 ? 0 : 1);
    int code = error;
    iovec parts[2] = {{&data, 1}, {&code, sizeof code}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (listener >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &listener, sizeof(int));
    }
    while (sendmsg(channel, &message, 0) < 0 && errno == EINTR) {
    }
}

// The listener the child sent, or -1 after saying why there is none.
int receive_listener(int channel)
{
    char data = 1;
    int code = 0;
    iovec parts[2] = {{&data, 1}, {&code, sizeof code}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    int listener = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); n > 0 && header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            memcpy(&listener, CMSG_DATA(header), sizeof(int));
    }
    if (listener < 0 && n > 0)
        fprintf(stderr, "phone-tty: no reboot filter (seccomp: %s): a restart may cut the transcript short\n",
                strerror(code));
    return listener;
}

// A reboot(2) of the program waits in the listener: copy everything it
// wrote, make the transcript durable, then let the call go ahead. False
// once the listener has no program left (all have exited).
bool answer_reboot(int listener, int master, bool& terminal_open)
{
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) < 0)
        return errno == EINTR || errno == ENOENT;  // ENOENT: the caller died before we took it
    if (terminal_open)
        terminal_open = drain(master);
    fsync(transcript);
    if (isatty(STDOUT_FILENO))
        tcdrain(STDOUT_FILENO);
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);  // ENOENT: killed while it waited
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: phone-tty TRANSCRIPT PROGRAM [ARG...]\n");
        return 2;
    }
    transcript = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (transcript < 0 || master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("phone-tty");
        return 1;
    }
    int channel[2] = {-1, -1};
    bool supervise = kernel_continues_notified_calls();
    if (!supervise)
        fprintf(stderr, "phone-tty: no reboot filter (the kernel is older than 5.5): a restart may cut the "
                        "transcript short\n");
    if (supervise && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) < 0) {
        perror("phone-tty: no reboot filter: socketpair");
        supervise = false;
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
        if (supervise) {
            int listener = install_reboot_filter();
            send_listener(channel[1], listener, listener < 0 ? errno : 0);
            if (listener >= 0)
                close(listener);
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

    int listener = -1;
    if (supervise) {
        close(channel[1]);
        listener = receive_listener(channel[0]);
        close(channel[0]);
    }
    // Once the terminal has closed, the program may still call reboot: the
    // listener is served until the program itself has ended (its pidfd).
    int child_fd = listener >= 0 ? static_cast<int>(syscall(__NR_pidfd_open, child, 0)) : -1;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    bool terminal_open = true;
    bool child_ended = false;
    while (terminal_open || (listener >= 0 && !child_ended)) {
        pollfd watched[3];
        nfds_t count = 0;
        int master_at = -1;
        int listener_at = -1;
        int child_at = -1;
        if (terminal_open) {
            master_at = static_cast<int>(count);
            watched[count++] = {master, POLLIN, 0};
        }
        if (listener >= 0) {
            listener_at = static_cast<int>(count);
            watched[count++] = {listener, POLLIN, 0};
        }
        if (!terminal_open && child_fd >= 0) {
            child_at = static_cast<int>(count);
            watched[count++] = {child_fd, POLLIN, 0};
        }
        if (poll(watched, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (master_at >= 0 && watched[master_at].revents != 0)
            terminal_open = copy_available(master);
        if (listener_at >= 0 && (watched[listener_at].revents & POLLIN) != 0) {
            if (!answer_reboot(listener, master, terminal_open)) {
                close(listener);
                listener = -1;
            }
        } else if (listener_at >= 0 && watched[listener_at].revents != 0) {
            close(listener);  // POLLHUP: every program under the filter has exited
            listener = -1;
        }
        if (child_at >= 0 && watched[child_at].revents != 0)
            child_ended = true;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
