/*
 * Creates, reads and checks fixture files, and counts the process's open descriptors through
 * /proc. Writing aborts the test program if the file cannot be opened, while reading gives back an
 * empty string.
 */
#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void make_dirs(const std::string& path)
{
    // Makes each prefix that ends at a "/" or at the end: "/a/b" gives "/a", then "/a/b". Starting
    // at 1 skips the empty prefix before a leading "/". An mkdir on an existing directory fails
    // harmlessly.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
    }
}

void write_file(const std::string& path, const std::string& content)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string read_file(const std::string& path)
{
    std::string content;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
    fclose(f);
    return content;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int open_fd_count()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        count++;
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}
