/*
 * Decides whether an overlay may go over a base, running the cheap checks first: both descriptors
 * present, the overlay listable, not empty and without the ignore marker. Only then are the two
 * property files loaded into the shared tables, which compare_props and compare_prop read, so
 * load_property_tables must run before either of them. The first key that fails ends the
 * comparison.
 */
#include "stacker/compatibility.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Any kind of entry counts, as stat finds it.
bool has_ignore_marker(int overlay)
{
    struct stat st;
    return fstatat(overlay, IGNORE_MARKER, &st, 0) == 0;
}

// Loads `name` in `dir` into the loading table and hands that table over.
void load_table(int dir, const char* name, PropertyTable& into)
{
    // An unreadable file leaves the table empty or partial; compare_props
    // reports an empty one.
    load_properties(dir, name);
    // load_properties fills the one shared loading table. Emptying it after the handover keeps the
    // base's entries from turning up in the overlay's table, which is loaded next.
    PropertyTables& tables = property_tables();
    into = tables.loading;
    tables.loading = PropertyTable{};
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

int check_compatibility(int base, int overlay)
{
    if (base < 0 || overlay < 0)
        return 1;
    // The overlay descriptor may be an O_PATH one, which cannot be listed:
    // list the directory it names.
    int listing = openat(overlay, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return 1;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        // A failed fdopendir leaves the descriptor with the caller. Once it succeeds the stream
        // owns it, and closedir below closes both.
        close(listing);
        return 1;
    }
    int content = count_content(dir);
    closedir(dir);
    // Both cases return before any property file is read, so a marked overlay gives 1 even if its
    // properties would not match.
    if (content == 0 || has_ignore_marker(overlay))
        return 1;
    load_property_tables(base, overlay);
    if (compare_props() != 0)
        return -1;
    if (stacker_options().debug_level == 1)
        log_printf("declare compatibility! ...\n");
    return 0;
}

void load_property_tables(int base, int overlay)
{
    PropertyTables& tables = property_tables();
    load_table(base, BUILD_PROP_NAME, tables.base);
    load_table(overlay, OVERLAY_PROP_NAME, tables.overlay);
}

// The overlay key is the base key with "ro." replaced by "ro.ovl.": "ro.build.id" is looked up as
// "ro.ovl.build.id". A key without the "ro." prefix fails, as does one with more than 24
// characters after it, since 7 for the new prefix plus 25 reaches the 32-byte buffer and leaves no
// room for the NUL.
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
    // data() can serve "%s" here because the prefix views a whole string literal, whose NUL
    // follows it.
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
    // The match is exact and case-sensitive; differing values give -1 without a message, unlike a
    // missing one.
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
