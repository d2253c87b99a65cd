#include "stacker/stacker_main.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>

#include "stacker/compatibility.h"
#include "stacker/descriptor_path.h"
#include "stacker/directory_checks.h"
#include "stacker/log_stream.h"
#include "stacker/mount_call.h"
#include "stacker/mount_options.h"
#include "stacker/options.h"

namespace {

constexpr const char* MOUNT_SOURCE = "nodev";

void print_usage(const char* program) { fprintf(stderr, USAGE_FORMAT, program); }

// mount(2) takes its target as a path and resolves it again. Its
// /proc/self/fd link resolves to the pinned directory itself, wherever
// renames have taken it; the base path serves only where /proc is missing.
const char* mount_target(int base_dir, const char* base, DescriptorPath& buffer)
{
    if (descriptor_path(base_dir, buffer))
        return buffer.data();
    if (stacker_options().debug_level == 1)
        log_printf("no /proc/self/fd: mounting on %s by its path\n", base);
    return base;
}

// The union filesystem looks its layers up again at mount time, by the
// names in the option text. A path that someone else could change by then
// (a rename in a directory they may write) is named by the checked
// directory's descriptor link instead. The path itself serves where no one
// else can change it, so that /proc/mounts shows it, and where /proc is
// missing.
const char* layer_name(const CheckedDirectory& dir, const char* path, DescriptorPath& buffer)
{
    if (dir.path_fixed || !descriptor_path(dir.pinned.get(), buffer))
        return path;
    return buffer.data();
}

int mount_union(const char* program, const char* base, const char* overlay)
{
    const StackerOptions& options = stacker_options();
    CheckedDirectory base_dir;
    CheckedDirectory overlay_dir;
    if (check_directory("base", base, base_dir) != 0 || check_directory("overlay", overlay, overlay_dir) != 0)
        return 1;
    if (options.check_compat) {
        int verdict = check_compatibility(base_dir.pinned.get(), overlay_dir.pinned.get());
        if (options.debug_level == 1)
            log_printf("compatibility check says %d\n", verdict);
        if (verdict != 0)
            return 1;
    }
    const UnionType* type = find_union_type(options.fstype);
    if (type == nullptr) {
        log_printf("Unknown unioning filesystem type: '%s'\n", options.fstype);
        print_usage(program);
        return 1;
    }
    if (check_option_text("base", base, *type) != 0 || check_option_text("overlay", overlay, *type) != 0)
        return 1;
    DescriptorPath base_layer;
    DescriptorPath overlay_layer;
    char* text =
        mount_options(*type, layer_name(base_dir, base, base_layer), layer_name(overlay_dir, overlay, overlay_layer));
    if (text == nullptr)
        return 1;
    int result;
    if (options.dry_run) {
        log_printf("We would be doing the mount\n");
        result = 1;
    } else {
        DescriptorPath target;
        result = call_mount(MOUNT_SOURCE, mount_target(base_dir.pinned.get(), base, target), options.fstype, MS_RDONLY,
                            text);
    }
    if (options.debug_level == 1)
        log_printf("Mount returns: %d\n", result);
    free(text);
    return result;
}

}  // namespace

int stacker_main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "stacker";
    int next = parse_options(argc, argv);
    open_log_stream(stacker_options().debug_level);
    int status;
    if (argc - next < 2 || argv[next][0] == '-') {
        print_usage(program);
        status = 1;
    } else {
        status = mount_union(program, argv[next], argv[next + 1]);
    }
    close_log_stream();
    return status;
}
