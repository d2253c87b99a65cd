// Entry of a test build of a program: the first argument names the fixture
// tree that stands for the device's root, the rest is the program's own
// command line. The shipped programs have no such entry.
#pragma once

#include "platform/device_path.h"

inline int rooted_main(int argc, char** argv, int (*program_main)(int, char**))
{
    if (argc < 2)
        return 2;
    set_device_root(argv[1]);
    argv[1] = argv[0];
    return program_main(argc - 1, argv + 1);
}
