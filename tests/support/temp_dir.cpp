/*
 * Makes a uniquely named directory and deletes its whole tree on destruction, aborting if it
 * cannot be created.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

TempDir::TempDir()
{
    char name[] = "/tmp/phonetest.XXXXXX";
    if (mkdtemp(name) == nullptr)
        abort();
    path_ = name;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS removes links themselves without following them out of the tree.
    nftw(
        path_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::at(const std::string& relative) const { return path_ + "/" + relative; }
