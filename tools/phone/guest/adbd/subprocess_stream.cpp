#include "subprocess_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"

namespace {

class SubprocessStream final : public Stream {
public:
    // `input` invalid: the child's input is `output` itself (a terminal).
    SubprocessStream(pid_t pid, UniqueFd output, UniqueFd input, bool terminal)
        : pid_(pid), output_(std::move(output)), input_(std::move(input)), terminal_(terminal)
    {
    }

    ~SubprocessStream() override
    {
        output_.reset();
        input_.reset();
        // A terminal's session had its hangup when the master closed. A
        // child that is still ours has its pid as its group's id.
        if (!terminal_ && pid_ > 0)
            kill(-pid_, SIGHUP);
    }

    size_t deliver(std::span<const uint8_t> data) override
    {
        const int fd = input_fd();
        if (fd < 0)
            return data.size();
        const ssize_t n = retry_eintr([&] { return write(fd, data.data(), data.size()); });
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EAGAIN)
            return 0;
        // The child no longer reads (EPIPE, or EIO once the terminal is
        // closed on its side): the rest of the input has nowhere to go.
        input_broken_ = true;
        return data.size();
    }

    int produce(std::span<uint8_t> out) override
    {
        const ssize_t n = retry_eintr([&] { return read(output_.get(), out.data(), out.size()); });
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EAGAIN)
            return 0;
        // End of the pipe, or EIO from the master once every holder of the
        // terminal has closed it.
        return -1;
    }

    size_t poll_fds(std::span<pollfd> fds, bool want_output, bool input_waiting) override
    {
        size_t count = 0;
        const short input_events = input_waiting && input_fd() >= 0 ? POLLOUT : 0;
        if (terminal_) {
            const short events = static_cast<short>((want_output ? POLLIN : 0) | input_events);
            if (events != 0)
                fds[count++] = {output_.get(), events, 0};
            return count;
        }
        if (want_output)
            fds[count++] = {output_.get(), POLLIN, 0};
        if (input_events != 0)
            fds[count++] = {input_.get(), input_events, 0};
        return count;
    }

    void reaped(pid_t pid) override
    {
        if (pid == pid_)
            pid_ = -1;
    }

private:
    int input_fd() const
    {
        if (input_broken_)
            return -1;
        return terminal_ ? output_.get() : input_.get();
    }

    pid_t pid_;
    UniqueFd output_;
    UniqueFd input_;
    bool terminal_;
    bool input_broken_ = false;
};

// In the child: the signal state of a fresh process, a session of its own,
// `in`, `out` and `out` again as its standard descriptors, then the shell.
[[noreturn]] void exec_shell(const char* shell, const char* command, int in, int out, bool terminal)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    setsid();
    if (terminal)
        ioctl(in, TIOCSCTTY, 0);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (command != nullptr)
        execl(shell, shell, "-c", command, static_cast<char*>(nullptr));
    else
        execl(shell, shell, static_cast<char*>(nullptr));
    dprintf(STDERR_FILENO, "phone-adbd: %s: %s\n", shell, strerror(errno));
    _exit(127);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::unique_ptr<Stream> start_terminal_command(const char* shell, const char* command)
{
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slave_name[64];
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
        return nullptr;
    // Opened here, before the child runs: until the slave side has been
    // opened once, the master would not tell "nothing yet" from "closed".
    UniqueFd slave(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid())
        return nullptr;
    const pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0)
        exec_shell(shell, command, slave.get(), slave.get(), true);
    slave.reset();
    set_nonblocking(master.get());
    return std::unique_ptr<Stream>(new (std::nothrow) SubprocessStream(pid, std::move(master), UniqueFd(), true));
}

std::unique_ptr<Stream> start_pipe_command(const char* shell, const char* command)
{
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return nullptr;
    UniqueFd child_in(to_child[0]);
    UniqueFd input(to_child[1]);
    if (pipe2(from_child, O_CLOEXEC) != 0)
        return nullptr;
    UniqueFd output(from_child[0]);
    UniqueFd child_out(from_child[1]);
    const pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0)
        exec_shell(shell, command, child_in.get(), child_out.get(), false);
    child_in.reset();
    child_out.reset();
    set_nonblocking(output.get());
    set_nonblocking(input.get());
    return std::unique_ptr<Stream>(new (std::nothrow)
                                       SubprocessStream(pid, std::move(output), std::move(input), false));
}
