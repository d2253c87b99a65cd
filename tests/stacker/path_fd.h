// An O_PATH descriptor of a fixture path, as stacker's checks hand the
// directories on; -1 when nothing is there.
#pragma once

#include <fcntl.h>
#include <string>

#include "descriptors/unique_fd.h"

inline UniqueFd path_fd(const std::string& path) { return UniqueFd(open(path.c_str(), O_PATH | O_CLOEXEC)); }
