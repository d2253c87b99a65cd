// Small file helpers for fixtures.
#pragma once

#include <string>

// Writes `content` to `path`, creating missing parent directories.
void write_file(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Like mkdir -p.
void make_dirs(const std::string& path);
// Number of descriptors this process has open.
int open_fd_count();
