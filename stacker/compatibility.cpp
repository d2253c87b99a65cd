#include "stacker/compatibility.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "stacker/log_stream.h"
#include "stacker/options.h"
#include "stacker/property_table.h"

namespace {

// Entries an empty filesystem root holds anyway.
constexpr std::array<const char*, 3> NOT_CONTENT = {".", "..", "lost+found"};

bool is_content(const char* name)
{
    for (const char* skipped : NOT_CONTENT) {
        if (strcmp(name, skipped) == 0)
            return false;
    }
    return true;
}

int count_content(DIR* dir)
{
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (is_content(entry->d_name))
            ++count;
    }
    return count;
}

bool has_ignore_marker(const char* overlay)
{
    size_t size = strlen(overlay) + strlen(IGNORE_MARKER) + 2;
    char* marker = static_cast<char*>(malloc(size));
    if (marker == nullptr)
        return false;
    snprintf(marker, size, "%s/%s", overlay, IGNORE_MARKER);
    struct stat st;
    bool found = stat(marker, &st) == 0;
    free(marker);
    return found;
}

// Loads dir + name into the loading table and hands that table over.
int load_table(const char* dir, const char* name, PropertyTable& into)
{
    size_t size = strlen(dir) + strlen(name) + 1;
    char* path = static_cast<char*>(malloc(size));
    if (path == nullptr)
        return -1;
    snprintf(path, size, "%s%s", dir, name);
    // An unreadable file leaves the table empty or partial; compare_props
    // reports an empty one.
    load_properties(path);
    PropertyTables& tables = property_tables();
    into = tables.loading;
    tables.loading = PropertyTable{};
    free(path);
    return 0;
}

template <size_t N>
int compare_keys(const std::array<const char*, N>& keys)
{
    for (const char* key : keys) {
        if (compare_prop(key) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

int check_compatibility(const char* base, const char* overlay)
{
    if (base == nullptr || overlay == nullptr)
        return 1;
    DIR* dir = opendir(overlay);
    if (dir == nullptr)
        return 1;
    int content = count_content(dir);
    closedir(dir);
    if (content == 0 || has_ignore_marker(overlay))
        return 1;
    if (load_property_tables(base, overlay) != 0 || compare_props() != 0)
        return -1;
    if (stacker_options().debug_level == 1)
        log_printf("declare compatibility! ...\n");
    return 0;
}

int load_property_tables(const char* base, const char* overlay)
{
    PropertyTables& tables = property_tables();
    if (load_table(base, "/build.prop", tables.base) != 0 || load_table(overlay, "/overlay.prop", tables.overlay) != 0) {
        log_printf("load_property_tables: malloc failure\n");
        return -1;
    }
    return 0;
}

int compare_prop(const char* key)
{
    const PropertyTables& tables = property_tables();
    const char* base_value = find_property(key, tables.base);
    if (strncmp(key, BASE_KEY_PREFIX.data(), BASE_KEY_PREFIX.size()) != 0)
        return -1;
    const char* rest = key + BASE_KEY_PREFIX.size();
    if (OVERLAY_KEY_PREFIX.size() + strlen(rest) >= OVERLAY_KEY_SIZE)
        return -1;
    char overlay_key[OVERLAY_KEY_SIZE];
    snprintf(overlay_key, sizeof overlay_key, "%s%s", OVERLAY_KEY_PREFIX.data(), rest);
    const char* overlay_value = find_property(overlay_key, tables.overlay);
    if (base_value == nullptr) {
        log_printf("no base value for '%s'\n", key);
        return -1;
    }
    if (overlay_value == nullptr) {
        log_printf("no overlay value for '%s'\n", overlay_key);
        return -1;
    }
    return strcmp(base_value, overlay_value) == 0 ? 0 : -1;
}

int compare_props()
{
    const PropertyTables& tables = property_tables();
    if (tables.base.root == nullptr) {
        log_printf("no base props\n");
        return -1;
    }
    if (tables.overlay.root == nullptr) {
        log_printf("no overlay props\n");
        return -1;
    }
    if (compare_keys(COMPAT_KEYS) != 0)
        return -1;
    if (stacker_options().check_fingerprint && compare_keys(FINGERPRINT_KEYS) != 0)
        return -1;
    return 0;
}
