#include "daemon.h"

#include <arpa/inet.h>
#include <linux/reboot.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>

#include "descriptors/unique_fd.h"
#include "platform/properties.h"
#include "privileges.h"
#include "transport.h"

namespace {

// How long the last answer (root:'s text) may take to reach the host.
constexpr int LAST_FLUSH_MS = 1000;

// Hosts served at once. adbd gives every TCP connection a transport of its
// own: an adb server that is asked to connect to a phone it already has
// opens a second connection and closes it, and two computers may talk to
// one phone. Past this many, the oldest connection gives way.
constexpr size_t MAX_CONNECTIONS = 4;

using Connections = std::array<std::unique_ptr<Transport>, MAX_CONNECTIONS>;

UniqueFd listen_on(const char* address, unsigned port, unsigned& bound_port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &at.sin_addr) != 1) {
        fprintf(stderr, "phone-adbd: not an IPv4 address: %s\n", address);
        return UniqueFd();
    }
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // A restart binds the port again while the old connection is in TIME_WAIT.
    if (!listener.valid() || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener.get(), 4) != 0) {
        fprintf(stderr, "phone-adbd: cannot listen on %s:%u: %m\n", address, port);
        return UniqueFd();
    }
    socklen_t length = sizeof at;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
    bound_port = ntohs(at.sin_port);
    return listener;
}

void reap_children(int signals, Connections& connections)
{
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    // One signal may stand for several children.
    pid_t pid;
    int status;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& transport : connections) {
            if (transport)
                transport->reaped(pid);
        }
    }
}

// Ends a connection and its streams; what a stream asked of the daemon.
AfterClose end_connection(std::unique_ptr<Transport>& transport)
{
    if (!transport)
        return AfterClose::NOTHING;
    const AfterClose action = transport->end_streams();
    transport.reset();
    return action;
}

// Whether the daemon exits now.
bool carry_out(AfterClose action, const DaemonOptions& options)
{
    if (action == AfterClose::RESTART_AS_ROOT) {
        if (property_set("service.adb.root", "1") != 0)
            fprintf(stderr, "phone-adbd: cannot set service.adb.root\n");
        return true;
    }
    if (action == AfterClose::REBOOT && options.no_reboot) {
        printf("phone-adbd: reboot\n");
        fflush(stdout);
        return true;
    }
    if (action == AfterClose::REBOOT) {
        sync();
        reboot(LINUX_REBOOT_CMD_RESTART);
        perror("phone-adbd: reboot");
    }
    return false;
}

}  // namespace

int run_daemon(const DaemonOptions& options)
{
    unsigned port = 0;
    UniqueFd listener = listen_on(options.address, options.port, port);
    if (!listener.valid())
        return 1;
    if (drop_privileges() != 0) {
        perror("phone-adbd: cannot become the shell user");
        return 1;
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    UniqueFd children(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!children.valid()) {
        perror("phone-adbd: signalfd");
        return 1;
    }
    printf("phone-adbd: listening on port %u\n", port);
    fflush(stdout);

    const ServiceOptions services{options.shell};
    Connections connections;
    size_t oldest = 0;  // the slot that a connection past the limit takes
    for (;;) {
        std::array<pollfd, 2 + MAX_CONNECTIONS * TRANSPORT_POLL_FDS> fds;
        fds[0] = {listener.get(), POLLIN, 0};
        fds[1] = {children.get(), POLLIN, 0};
        size_t count = 2;
        for (auto& transport : connections) {
            if (transport)
                count += transport->poll_fds(std::span(fds).subspan(count).first<TRANSPORT_POLL_FDS>());
        }
        if (poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("phone-adbd: poll");
            return 1;
        }
        if (fds[1].revents != 0)
            reap_children(children.get(), connections);
        AfterClose action = AfterClose::NOTHING;
        if (fds[0].revents != 0) {
            UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.valid()) {
                const int on = 1;
                setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                size_t slot = 0;
                while (slot < MAX_CONNECTIONS && connections[slot])
                    slot++;
                if (slot == MAX_CONNECTIONS) {
                    slot = oldest;
                    oldest = (oldest + 1) % MAX_CONNECTIONS;
                }
                action = end_connection(connections[slot]);
                connections[slot].reset(new (std::nothrow) Transport(std::move(accepted), services));
            }
        }
        for (auto& transport : connections) {
            if (transport && !transport->step()) {
                fprintf(stderr, "phone-adbd: connection ended: %s\n", transport->drop_reason());
                const AfterClose ended = end_connection(transport);
                action = ended != AfterClose::NOTHING ? ended : action;
            } else if (transport && transport->action() != AfterClose::NOTHING) {
                transport->flush(LAST_FLUSH_MS);
                action = end_connection(transport);
            }
        }
        if (action != AfterClose::NOTHING && carry_out(action, options))
            return 0;
    }
}
