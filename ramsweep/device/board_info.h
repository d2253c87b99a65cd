// The board description: the RAM information and the settings dump written
// into the test log once per run.
#pragma once

#include <cstddef>
#include <cstdio>

// The text of /sys/ram/info, cut at its first control byte.
void ram_info(char* buf, size_t size);

// The banner line, then phone_settings_dump(). Writes nothing to a null
// stream.
void settings_report(FILE* stream);
// "Phone Settings", the serial number and the cpufreq, cpuinfo, present and
// RAM files, one "path=value" line each.
void phone_settings_dump(FILE* stream);
