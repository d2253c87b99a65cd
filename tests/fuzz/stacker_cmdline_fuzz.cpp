// stacker's whole run with an arbitrary command line over a fixture tree of
// directories, links, FIFOs and devices, the mount call replaced. The
// property: nothing mounts through a link. A mount happens only when the
// plain lstat count finds no link along the base and the overlay, both are
// directories, and its target leads to the very directory the base path
// names. Besides, the walk's link count equals that plain count for every
// word, and a run leaves no descriptor open.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "stacker/options.h"
#include "stacker/property_table.h"
#include "stacker/stacker_hooks.h"
#include "stacker/stacker_main.h"
#include "stacker/symlinks.h"
#include "tests/stacker/build_props.h"
#include "tests/stacker/symlinks_reference.h"

namespace {

constexpr size_t MAX_WORDS = 8;

// Bytes 1 to 31 of the input stand for these words and path pieces; "@" is
// the fixture's absolute path. "-d" is left out: it writes /cache.
constexpr const char* TOKENS[] = {
    "-r",   "-c", "-n",  "-s",       "-l",         "-k",     "-t",   "aufs",     "overlayfs", "base",  "ovl",
    "link", "up", "abs", "dangling", "loop",       "file",   "fifo", "ovl_fifo", "ovl_zero",  "empty", "sub",
    "down", "..", ".",   "/",        "build.prop", "ignore", "@",    "ovl_link", "file_link",
};
static_assert(std::size(TOKENS) == 31);

std::string root;

void make_tree()
{
    char dir[] = "/tmp/stacker_cmdline_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr)
        abort();
    root = real;
    auto file = [](const std::string& path, const std::string& content) {
        int fd = open((root + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            abort();
        close(fd);
    };
    auto dir_at = [](const std::string& path) {
        if (mkdir((root + path).c_str(), 0755) != 0)
            abort();
    };
    auto link_at = [](const std::string& target, const std::string& path) {
        if (symlink(target.c_str(), (root + path).c_str()) != 0)
            abort();
    };
    auto fifo_at = [](const std::string& path) {
        if (mkfifo((root + path).c_str(), 0644) != 0)
            abort();
    };
    for (const char* d : {"/base", "/base/sub", "/ovl", "/ovl/app", "/ovl_fifo", "/ovl_fifo/app", "/ovl_zero",
                          "/ovl_zero/app", "/ignore", "/empty", "/empty/lost+found"})
        dir_at(d);
    file("/base/build.prop", BUILD_PROP);
    file("/ovl/overlay.prop", OVERLAY_PROP);
    fifo_at("/ovl_fifo/overlay.prop");
    link_at("/dev/zero", "/ovl_zero/overlay.prop");
    file("/ignore/overlay.prop", OVERLAY_PROP);
    file("/ignore/IGNORE_ME", "");
    file("/file", "x");
    fifo_at("/fifo");
    link_at("base", "/link");
    link_at("ovl", "/ovl_link");
    link_at(".", "/up");
    link_at(root, "/abs");
    link_at("nowhere", "/dangling");
    link_at("loop", "/loop");
    link_at("file", "/file_link");
    link_at("../../ovl", "/base/sub/down");
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_tree() { nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

struct MountCall {
    bool made;
    struct stat target;
    int target_result;
};
MountCall mount_call;

int record_mount(const char*, const char* target, const char*, unsigned long, const void*)
{
    if (mount_call.made)
        abort();  // one run, one mount
    mount_call.made = true;
    mount_call.target_result = stat(target, &mount_call.target);
    return 0;
}

// The input split at NUL bytes, with bytes 1 to 31 standing for TOKENS.
std::vector<std::string> words_of(const uint8_t* data, size_t size)
{
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= MAX_WORDS; i++) {
        uint8_t byte = data[i];
        if (byte == 0)
            words.emplace_back();
        else if (byte < 32)
            words.back() += byte == 29 ? root : TOKENS[byte - 1];
        else
            words.back() += static_cast<char>(byte);
    }
    std::vector<std::string> kept;
    for (std::string& w : words) {
        if (w != "-d" && kept.size() < MAX_WORDS)
            kept.push_back(std::move(w));
    }
    return kept;
}

bool is_directory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool tree_made = [] {
        make_tree();
        return atexit(remove_tree) == 0;
    }();
    (void)tree_made;
    static const int home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    static const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    static const int saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);

    std::vector<std::string> words = words_of(data, size);
    words.insert(words.begin(), "stacker");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    // Relative words start in the tree; the run's messages go nowhere.
    if (chdir(root.c_str()) != 0)
        abort();
    int fds = open_fd_count();
    mount_call = MountCall{};
    set_stacker_hooks({.mount = record_mount});
    dup2(null, 2);
    int status = stacker_main(argc, argv.data());
    dup2(saved_stderr, 2);
    stacker_reset();
    if (open_fd_count() != fds)
        abort();

    for (int i = 1; i < argc; i++) {
        if (count_symlinks(argv[i]) != reference_count_symlinks(argv[i]))
            abort();
    }
    if ((status == 0) != mount_call.made || (status != 0 && status != 1))
        abort();
    if (mount_call.made) {
        std::vector<char*> again(argv);
        int next = parse_options(argc, again.data());
        const std::string base = argv[next];
        const std::string overlay = argv[next + 1];
        struct stat named;
        if (reference_count_symlinks(base.c_str()) != 0 || reference_count_symlinks(overlay.c_str()) != 0 ||
            !is_directory(base) || !is_directory(overlay) || mount_call.target_result != 0 ||
            stat(base.c_str(), &named) != 0 || named.st_dev != mount_call.target.st_dev ||
            named.st_ino != mount_call.target.st_ino)
            abort();
    }
    if (fchdir(home) != 0)
        abort();
    return 0;
}
