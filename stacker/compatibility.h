// Whether an overlay was built for the base it is to be mounted over: the
// overlay's "overlay.prop" must declare, under "ro.ovl." keys, the build
// identity in the base's "build.prop".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

inline constexpr std::string_view BASE_KEY_PREFIX = "ro.";
inline constexpr std::string_view OVERLAY_KEY_PREFIX = "ro.ovl.";
inline constexpr size_t OVERLAY_KEY_SIZE = 32;  // with its terminating NUL
inline constexpr const char* IGNORE_MARKER = "IGNORE_ME";
inline constexpr const char* BUILD_PROP_NAME = "build.prop";      // in the base
inline constexpr const char* OVERLAY_PROP_NAME = "overlay.prop";  // in the overlay

inline constexpr std::array<const char*, 6> COMPAT_KEYS = {
    "ro.build.id",     "ro.build.version.sdk", "ro.build.version.release",
    "ro.product.name", "ro.build.type",        "ro.product.model",
};
inline constexpr std::array<const char*, 1> FINGERPRINT_KEYS = {"ro.build.fingerprint"};

// Every listed key must have an overlay key that fits its buffer.
template <size_t N>
constexpr bool keys_fit(const std::array<const char*, N>& keys)
{
    for (std::string_view key : keys) {
        if (!key.starts_with(BASE_KEY_PREFIX) ||
            OVERLAY_KEY_PREFIX.size() + key.size() - BASE_KEY_PREFIX.size() >= OVERLAY_KEY_SIZE)
            return false;
    }
    return true;
}
static_assert(keys_fit(COMPAT_KEYS) && keys_fit(FINGERPRINT_KEYS));

// `base` and `overlay` are descriptors of the two directories (O_PATH ones
// will do), so that every file is looked up in the directories the caller
// checked, whatever their paths lead to by now.

// 0 when `overlay` may be mounted over `base`; 1 when either is missing
// (negative), the overlay cannot be listed, is empty (but for "lost+found")
// or carries IGNORE_MARKER; -1 when the properties do not match or memory
// runs out.
int check_compatibility(int base, int overlay);

// Loads base's build.prop into the base table and overlay's overlay.prop
// into the overlay table.
void load_property_tables(int base, int overlay);

// 0 when the base value of `key` equals the overlay value of its "ro.ovl."
// key, otherwise -1.
int compare_prop(const char* key);

// 0 when every listed key matches (the fingerprint too with "-s"), else -1.
int compare_props();
