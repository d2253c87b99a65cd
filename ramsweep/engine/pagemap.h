// Physical addresses of the process's own memory, from the kernel's page map
// ("/proc/<pid>/pagemap": one little-endian 64-bit entry per 4 KiB page, the
// page frame number in bits 0 to 54). Reading frame numbers needs
// CAP_SYS_ADMIN; without it the kernel reports them as 0.
#pragma once

#include <cstdint>

// Opens the page map unless it is open already (then it only says so). The
// controller opens it at run start and closes it at shut-down.
void open_pagemap();
// Closes the page map if it is open and marks it closed.
void close_pagemap();

// The physical address of the byte at `address`: the low 32 bits of
// frame × 4096 + offset in the page, 0 when the lookup fails (the failure is
// reported on standard error). Lookups share the descriptor's file position:
// callers serialise them (print_lock while workers run).
uintptr_t virt_to_phys(const void* address);

// Test seam: the descriptor of the open page map, -1 while it is closed.
int pagemap_fd();
