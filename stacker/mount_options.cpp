#include "stacker/mount_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t OPTIONS_SLACK = 128;
constexpr long FALLBACK_PAGE_BYTES = 4096;

// aufs takes its branches left to right, so the overlay comes first and
// wins; both branches stay read-only and no xino file is created.
int aufs_options(char* text, size_t size, const char* base, const char* overlay)
{
    return snprintf(text, size, "noxino,br=%s=%s:%s=ro", overlay, "ro", base);
}

int overlayfs_options(char* text, size_t size, const char* base, const char* overlay)
{
    return snprintf(text, size, "lowerdir=%s,upperdir=%s", base, overlay);
}

// aufs splits options at ",", branches at ":" and a branch from its mode at
// "="; overlayfs splits only at ",".
constexpr std::array<UnionType, 2> UNION_TYPES = {{
    {"overlayfs", ",", overlayfs_options},
    {"aufs", ",:=", aufs_options},
}};

}  // namespace

const UnionType* find_union_type(const char* fstype)
{
    for (const UnionType& type : UNION_TYPES) {
        if (strcmp(fstype, type.name) == 0)
            return &type;
    }
    return nullptr;
}

size_t mount_data_limit()
{
    // The auxiliary vector's page size, which is the kernel's; ARM's is
    // 4 KiB whatever the board.
    long page = sysconf(_SC_PAGESIZE);
    return static_cast<size_t>(page > 0 ? page : FALLBACK_PAGE_BYTES) - 1;
}

const char* option_separator_in(const char* path, const UnionType& type) { return strpbrk(path, type.separators); }

char* mount_options(const UnionType& type, const char* base, const char* overlay)
{
    size_t size = strlen(base) + strlen(overlay) + OPTIONS_SLACK;
    char* text = static_cast<char*>(malloc(size));
    if (text != nullptr)
        type.format(text, size, base, overlay);
    return text;
}
