// The kernel's figure of the memory it can hand out: free plus cached, as
// /proc/meminfo gives them.
#pragma once

#include <cstdio>

inline constexpr const char* MEMINFO_PATH = "/proc/meminfo";

// MemFree plus Cached of /proc/meminfo in MB; 0 when it cannot be read.
int available_mem_mb();
// The same figure from an open meminfo stream, held in 0..INT_MAX.
int meminfo_mb(FILE* meminfo);
