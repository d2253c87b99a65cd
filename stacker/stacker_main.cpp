#include "stacker/stacker_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>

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

// A layer of the union: the directory the checks held, and the name the
// option text gives it.
struct Layer {
    Layer(const char* role, const char* path) : role(role), path(path) {}
    const char* role;  // "base" or "overlay", as the messages call it
    const char* path;
    CheckedDirectory checked;
    DescriptorPath link{};
    bool linked = false;  // `link` leads to the checked directory
    const char* name = nullptr;
};

// The union filesystem looks its layers up again at mount time, by the
// names in the option text. A path that someone else could change by then
// (a rename in a directory they may write) is named by the checked
// directory's descriptor link instead; where there is none (no /proc),
// such a layer is not mounted. The path itself serves where no one else can
// change it, so that /proc/mounts shows it.
int name_layer(Layer& layer)
{
    layer.linked = descriptor_path(layer.checked.pinned.get(), layer.link);
    if (layer.checked.path_fixed) {
        layer.name = layer.path;
        return 0;
    }
    if (!layer.linked) {
        log_printf("no /proc/self/fd to name %s %s by, and others can change its path\n", layer.role, layer.path);
        return -1;
    }
    layer.name = layer.link.data();
    return 0;
}

// The kernel copies at most one page of mount data and ends it with a NUL
// in the page's last byte: a longer text reaches the union cut short, the
// cut path naming some other directory. A text that does not fit names its
// layers by their descriptor links, which are short; one that still does
// not fit (no /proc) is refused. Null after the message, or when memory
// runs out.
char* fitting_options(const UnionType& type, Layer& base, Layer& overlay)
{
    char* text = mount_options(type, base.name, overlay.name);
    if (text == nullptr || strlen(text) <= mount_data_limit())
        return text;
    if (base.linked || overlay.linked) {
        free(text);
        base.name = base.linked ? base.link.data() : base.name;
        overlay.name = overlay.linked ? overlay.link.data() : overlay.name;
        text = mount_options(type, base.name, overlay.name);
        if (text == nullptr || strlen(text) <= mount_data_limit())
            return text;
    }
    log_printf("option text of %zu bytes is longer than the kernel takes (%zu)\n", strlen(text), mount_data_limit());
    free(text);
    return nullptr;
}

// mount(2) takes its target as a path and resolves it again. Its
// /proc/self/fd link resolves to the checked base itself, wherever renames
// have taken it; the base path serves only where /proc is missing, and
// only a path no one else can change comes this far then.
const char* mount_target(const Layer& base)
{
    if (base.linked)
        return base.link.data();
    if (stacker_options().debug_level == 1)
        log_printf("no /proc/self/fd: mounting on %s by its path\n", base.path);
    return base.path;
}

int mount_union(const char* program, const char* base_path, const char* overlay_path)
{
    const StackerOptions& options = stacker_options();
    Layer base{"base", base_path};
    Layer overlay{"overlay", overlay_path};
    if (check_directory(base.role, base.path, base.checked) != 0 ||
        check_directory(overlay.role, overlay.path, overlay.checked) != 0)
        return 1;
    if (options.check_compat) {
        int verdict = check_compatibility(base.checked.pinned.get(), overlay.checked.pinned.get());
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
    if (check_option_text(base.role, base.path, *type) != 0 ||
        check_option_text(overlay.role, overlay.path, *type) != 0)
        return 1;
    if (name_layer(base) != 0 || name_layer(overlay) != 0)
        return 1;
    char* text = fitting_options(*type, base, overlay);
    if (text == nullptr)
        return 1;
    int result;
    if (options.dry_run) {
        log_printf("We would be doing the mount\n");
        result = 1;
    } else {
        result = call_mount(MOUNT_SOURCE, mount_target(base), options.fstype, MS_RDONLY, text);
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
