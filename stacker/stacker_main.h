// The program: options, log stream, directory checks, compatibility check,
// mount. Returns the exit status: the mount's result (0, or -1 on failure),
// 1 after a dry run, the usage text or any refusal.
#pragma once

int stacker_main(int argc, char** argv);
