// Build property files read into unbalanced search trees keyed by strcmp.
#pragma once

#include <cstddef>

// Caps on what a property file may hold. A real build.prop is a few KiB of
// short lines; past a cap the file is refused whole. Together they bound
// the unbalanced tree's worst case, a file of sorted keys, where every
// insert walks past every node before it.
inline constexpr size_t MAX_LINE_BYTES = 4096;  // a line with its line end
inline constexpr size_t MAX_FILE_BYTES = 256 << 10;
inline constexpr size_t MAX_PROPERTY_LINES = 4096;  // lines of any kind

struct PropertyNode {
    PropertyNode* left;   // smaller keys
    PropertyNode* right;  // greater keys
    char* key;            // owned copy
    char* value;          // owned copy, never empty
};

struct PropertyTable {
    PropertyNode* root = nullptr;  // null: empty
};

// The table load_properties fills, and the two it is moved into.
struct PropertyTables {
    PropertyTable loading;
    PropertyTable base;
    PropertyTable overlay;
};

PropertyTables& property_tables();

// Adds the "key=value" lines of the file `name` in the directory `dir` (a
// descriptor, or AT_FDCWD for a path) to the loading table. 0 at the end of
// the file; -1 when it cannot be opened, is not a regular file (a link
// included, whatever it leads to: regular_file.h) or cannot be read, memory
// runs out, or its last line has no line end (that line is not stored).
// Lines read before such a failure stay in the table. A file past one of
// the caps above leaves the loading table empty, and -1.
int load_properties(int dir, const char* name);

// The value stored under `key`, or null.
const char* find_property(const char* key, const PropertyTable& table);

// Test seam: releases all three tables, between the loads of one test and
// in stacker_reset(); a run of the program never needs this.
void free_property_tables();
