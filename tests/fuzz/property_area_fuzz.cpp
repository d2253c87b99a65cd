// Arbitrary bytes as the data area of a property area file, behind a valid
// header (or, when the first byte is odd, as the whole file), looked up with
// names that reach into the trie, and walked whole.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/property_area.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> area;
    if (size > 0 && (data[0] & 1) == 0) {
        area.resize(PROP_AREA_HEADER_SIZE);
        uint32_t header[4] = {0, 0, PROP_AREA_MAGIC, PROP_AREA_VERSION};
        memcpy(area.data(), header, sizeof header);
        area.insert(area.end(), data + 1, data + size);
    } else {
        area.assign(data, data + size);
    }
    static const char* const names[] = {"sys.boot_completed", "ro.boot.serialno", "a", "a.b", "a.b.c", "ab.c", ""};
    for (const char* name : names) {
        std::array<char, PROP_VALUE_MAX> value;
        int len = property_area_find(area, name, value);
        if (len >= 0 &&
            (static_cast<size_t>(len) >= PROP_VALUE_MAX || strlen(value.data()) != static_cast<size_t>(len)))
            __builtin_trap();
    }
    property_area_for_each(
        area,
        [](const char* name, const char* value, void*) {
            // strlen reads each text up to its NUL: ASan sees a read past the area.
            if (strlen(value) >= PROP_VALUE_MAX || strlen(name) == SIZE_MAX)
                __builtin_trap();
        },
        nullptr);
    return 0;
}
