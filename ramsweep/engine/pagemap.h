// Physical addresses of the process's own memory, from the kernel's page map
// ("/proc/<pid>/pagemap": one little-endian 64-bit entry per 4 KiB page, the
// page frame number in bits 0 to 54, bit 63 set when the page is present).
// Reading frame numbers needs CAP_SYS_ADMIN; without it the kernel reports
// them as 0.
#pragma once

#include <cstdint>

// Opens the page map unless it is open already (then it only says so). The
// controller opens it at run start and closes it at shut-down.
void open_pagemap();
// Closes the page map if it is open and marks it closed.
void close_pagemap();

// The physical address of the byte at `address`: frame × 4096 + offset in
// the page, 64 bits wide because a 32-bit ARM phone with LPAE has memory
// above 4 GiB. 0 when the lookup fails (reported on standard error): the
// page map cannot be read, the page is not present, or its entry holds no
// frame (frame 0, as the kernel shows it to a reader without CAP_SYS_ADMIN).
// Lookups share the descriptor's file position: callers serialise them
// (print_lock while workers run).
uint64_t virt_to_phys(const void* address);

// A physical address as the report and slot lines print it, after their own
// "0x": the text of the C library's %p wherever the value fits a pointer (so
// a failed lookup, 0, reads as %p prints a null pointer), and the same
// lower-case hexadecimal form with its 0x above that.
struct PhysText {
    char text[24];
    const char* c_str() const { return text; }
};
PhysText phys_text(uint64_t phys);

// Test seam: the descriptor of the open page map, -1 while it is closed.
int pagemap_fd();
