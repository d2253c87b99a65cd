// Kernel log writer: one record per call on "/dev/kmsg". The text's "<N>"
// prefix is the record's priority for the kernel.
#pragma once

inline constexpr const char* KMSG_PATH = "/dev/kmsg";
inline constexpr int KLOG_DEFAULT_LEVEL = 3;
inline constexpr int KLOG_RECORD_MAX = 512;  // with the NUL

// Opens the kernel log for writing; does nothing when it is already open.
void klog_init();
// Records whose level is above `level` are dropped.
void klog_set_level(int level);
// Formats into 512 bytes (longer text is cut) and writes one record.
void klog_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Test seam: closes the kernel log and restores the default level, so that
// a test starts from a program's first state.
void klog_close();
