#include "stacker/log_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "stacker/descriptor_path.h"
#include "stacker/stacker_hooks.h"

namespace {

constexpr mode_t LOG_MODE = 0644;
constexpr int NEW_NAME_TRIES = 16;
constexpr size_t NAME_BYTES = 64;

// The run's file. A temporary name is STACKER_LOG_NAME "." pid "." hex
// digits, so that a later run can tell a name of a run that has ended.
int cache_dir = -1;
int log_fd = -1;
bool named = false;
char temp_name[NAME_BYTES];

void make_temp_name(int attempt)
{
    // The name only has to be new; O_EXCL and linkat's EEXIST make a
    // guessed one harmless.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    snprintf(temp_name, sizeof temp_name, "%s.%d.%lx", STACKER_LOG_NAME, static_cast<int>(getpid()),
             static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(attempt) << 24);
}

// The pid in a temporary name of ours, or -1 for any other name.
pid_t temp_name_pid(const char* name)
{
    size_t prefix = strlen(STACKER_LOG_NAME);
    if (strncmp(name, STACKER_LOG_NAME, prefix) != 0 || name[prefix] != '.')
        return -1;
    const char* digits = name + prefix + 1;
    char* end = nullptr;
    long pid = strtol(digits, &end, 10);
    if (!isdigit(static_cast<unsigned char>(*digits)) || *end != '.' || pid <= 0 || pid > INT_MAX)
        return -1;
    const char* hex = end + 1;
    if (*hex == '\0' || strspn(hex, "0123456789abcdef") != strlen(hex))
        return -1;
    return static_cast<pid_t>(pid);
}

// A run that is killed between naming its file and the rename leaves the
// name behind. Nothing of a run still going is touched; a pid in use again
// only keeps a stale name until a later run. This run has named nothing
// yet, so a name with its own pid is an earlier process's. unlinkat
// removes a planted link itself, never what it leads to, and no directory.
void remove_ended_runs_names()
{
    int listing = openat(cache_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        pid_t pid = temp_name_pid(entry->d_name);
        if (pid < 0)
            continue;
        bool running = pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
        if (!running)
            unlinkat(cache_dir, entry->d_name, 0);
    }
    closedir(dir);
}

// An earlier log that is a plain file may have been made tighter than the
// usual mode on purpose: the new one is no looser. An earlier log of this
// user with no second name (not a link someone made to another file) is
// the one a previous run or its owner set up: the new one keeps its group,
// the log readers'. (Whatever sits at the path is only looked at, never
// opened, and replaced at the end.)
struct EarlierLog {
    mode_t mode = LOG_MODE;
    bool keeps_group = false;
    gid_t group = 0;
};

EarlierLog earlier_log()
{
    EarlierLog earlier;
    struct stat st;
    if (fstatat(cache_dir, STACKER_LOG_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return earlier;
    earlier.mode = LOG_MODE & st.st_mode;
    earlier.keeps_group = st.st_uid == geteuid() && st.st_nlink == 1;
    earlier.group = st.st_gid;
    return earlier;
}

// A new name that no file had (O_EXCL, which also refuses a link).
int create_named(mode_t mode)
{
    for (int attempt = 0; attempt < NEW_NAME_TRIES; attempt++) {
        make_temp_name(attempt);
        int fd = openat(cache_dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed file a temporary name beside the log: rename(2) takes
// names only, and linkat cannot replace the log's. AT_EMPTY_PATH needs
// CAP_DAC_READ_SEARCH, which root has; the /proc/self/fd name serves
// anyone else.
bool link_unnamed()
{
    DescriptorPath link;
    bool proc = descriptor_path(log_fd, link);
    for (int attempt = 0; attempt < NEW_NAME_TRIES; attempt++) {
        make_temp_name(attempt);
        if (linkat(log_fd, "", cache_dir, temp_name, AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && proc && linkat(AT_FDCWD, link.data(), cache_dir, temp_name, AT_SYMLINK_FOLLOW) == 0))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

}  // namespace

bool open_log_file()
{
    cache_dir = open(STACKER_LOG_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cache_dir < 0)
        return false;
    EarlierLog earlier = earlier_log();
    remove_ended_runs_names();
    log_fd = stacker_hooks().open_unnamed_log(cache_dir, earlier.mode);
    named = log_fd < 0;
    if (named)
        log_fd = create_named(earlier.mode);
    if (log_fd < 0) {
        close(cache_dir);
        cache_dir = -1;
        return false;
    }
    if (earlier.keeps_group && fchown(log_fd, static_cast<uid_t>(-1), earlier.group) != 0) {
        // The log is still the run's; only its readers may miss it.
    }
    return true;
}

bool publish_log_file(const char* lines, size_t size)
{
    // fsync before the rename: after a reset soon after (a watchdog's), the
    // path holds the earlier log or this one, not a file that lost its data.
    bool done = write_all(log_fd, lines, size) && fsync(log_fd) == 0;
    if (done && !named)
        done = named = link_unnamed();
    if (done && renameat(cache_dir, temp_name, cache_dir, STACKER_LOG_NAME) == 0)
        named = false;  // the temporary name is the log's now
    else
        done = false;
    discard_log_file();
    return done;
}

void discard_log_file()
{
    if (named)
        unlinkat(cache_dir, temp_name, 0);
    if (log_fd >= 0)
        close(log_fd);
    if (cache_dir >= 0)
        close(cache_dir);
    log_fd = -1;
    cache_dir = -1;
    named = false;
}

int open_tmpfile_log(int dir, mode_t mode) { return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }
