// Arbitrary bytes as a base's build.prop and an overlay's overlay.prop,
// through loading, lookup and the whole compatibility check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "stacker/compatibility.h"
#include "stacker/log_stream.h"
#include "stacker/options.h"
#include "stacker/property_table.h"
#include "stacker/stacker_hooks.h"

namespace {

struct Fixture {
    std::string dir;
    std::string base;
    std::string overlay;
    int base_fd;
    int overlay_fd;
};

const Fixture& fixture();

void remove_fixture()
{
    const Fixture& f = fixture();
    unlink((f.base + "/build.prop").c_str());
    unlink((f.overlay + "/overlay.prop").c_str());
    rmdir(f.base.c_str());
    rmdir(f.overlay.c_str());
    rmdir(f.dir.c_str());
}

const Fixture& fixture()
{
    static const Fixture f = [] {
        char dir[] = "/tmp/stacker_fuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        Fixture made{dir, std::string(dir) + "/base", std::string(dir) + "/ovl", -1, -1};
        if (mkdir(made.base.c_str(), 0755) != 0 || mkdir(made.overlay.c_str(), 0755) != 0)
            abort();
        made.base_fd = open(made.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        made.overlay_fd = open(made.overlay.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (made.base_fd < 0 || made.overlay_fd < 0)
            abort();
        set_stacker_hooks({.log = fopen("/dev/null", "w")});
        return made;
    }();
    static const bool cleanup_registered = atexit(remove_fixture) == 0;
    (void)cleanup_registered;
    return f;
}

// Writes `data` `repeats` times over; the file's size. In one write: a
// byte repeated past the file cap is a quarter of a million writes else.
size_t write_whole(const std::string& path, const uint8_t* data, size_t size, size_t repeats)
{
    std::string bytes;
    bytes.reserve(size * repeats);
    for (size_t i = 0; i < repeats; i++)
        bytes.append(reinterpret_cast<const char*>(data), size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(fd);
    return bytes.size();
}

// Flag bits 2 and 3 repeat overlay.prop's bytes: once, or past the line cap,
// or past the file cap, so that the caps meet every kind of line.
size_t repeats_for(uint8_t flags, size_t size)
{
    if (size == 0)
        return 1;
    switch ((flags >> 2) & 3) {
    case 1:
        return MAX_LINE_BYTES / size + 1;
    case 2:
        return MAX_PROPERTY_LINES / 2 / size + 1;
    case 3:
        return MAX_FILE_BYTES / size + 1;
    default:
        return 1;
    }
}

}  // namespace

// Input: one flag byte, two bytes giving the build.prop share of the rest,
// then build.prop followed by overlay.prop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const Fixture& f = fixture();
    uint8_t flags = data[0];
    size_t rest = size - 3;
    size_t split = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (rest + 1);
    const uint8_t* build = data + 3;
    write_whole(f.base + "/build.prop", build, split, 1);
    size_t overlay_size =
        write_whole(f.overlay + "/overlay.prop", build + split, rest - split, repeats_for(flags, rest - split));

    StackerOptions& options = stacker_options();
    options.check_fingerprint = (flags & 1) != 0;
    options.debug_level = (flags & 2) != 0 ? 1 : 0;
    check_compatibility(f.base_fd, f.overlay_fd);

    // A file past the file cap leaves its table empty.
    const PropertyTables& tables = property_tables();
    if (overlay_size > MAX_FILE_BYTES && tables.overlay.root != nullptr)
        abort();
    // Every key a table holds must be found again with its value.
    for (const PropertyTable* table : {&tables.base, &tables.overlay}) {
        if (table->root == nullptr)
            continue;
        const char* key = table->root->key;
        if (find_property(key, *table) != table->root->value || table->root->value[0] == '\0')
            abort();
    }
    for (const char* key : COMPAT_KEYS)
        compare_prop(key);
    free_property_tables();
    return 0;
}
