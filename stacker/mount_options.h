// The union filesystems stacker mounts with and their option texts.
#pragma once

#include <array>
#include <cstddef>

struct UnionType {
    const char* name;
    // Characters the kernel's option parser splits this type's options at;
    // a path holding one would add options of its own.
    const char* separators;
    // Writes the option text for `overlay` read-only over `base`.
    int (*format)(char* text, size_t size, const char* base, const char* overlay);
};

// The union type called `fstype`, or null for any other name.
const UnionType* find_union_type(const char* fstype);

// The first character of `path` that would end its option value, or null.
const char* option_separator_in(const char* path, const UnionType& type);

// The longest option text the kernel takes whole: it copies one page of
// mount data, the page size of the running kernel, and its last byte
// becomes the text's end.
size_t mount_data_limit();

// The option text in a buffer of both path lengths plus 128 bytes, which the
// caller frees; null when it cannot be allocated.
char* mount_options(const UnionType& type, const char* base, const char* overlay);
