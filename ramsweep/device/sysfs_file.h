// Small readers and a writer for the one-value kernel files under /sys and
// /proc. Paths are the device's own paths; each function maps its path with
// device_path() before opening it.
#pragma once

#include <cstddef>

// The file's decimal value by the rules of atoi (leading blanks, an optional
// sign, digits up to the first other byte; no digits gives 0), read from its
// first 31 bytes. Values beyond the range of int saturate. `default_value`
// when the file does not open or the read fails.
int read_sys_int(const char* path, int default_value);

// Reads at most size - 1 bytes of the file into `buf` and ends the text after
// them. Returns the count; 0 with `buf` empty when the file does not open;
// -1 with `buf` empty when the read fails.
int read_sys_str(const char* path, char* buf, size_t size);

// Ends `text` at its first byte below 32 (the newline closing a sysfs value,
// for one) by setting every such byte to NUL.
void strip_ctrl(char* text);

// Writes `value` in decimal, without a newline, into an existing file; the
// file is neither created nor truncated. A file that does not open is
// reported on standard error as "Fail to write sys file: <error>".
void write_sys_int(const char* path, int value);
