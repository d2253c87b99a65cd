// shell: and exec: streams: a command of the phone's shell, its output the
// stream's data and the host's data its input.
#pragma once

#include <memory>

#include "stream.h"

// SHELL -c COMMAND, or SHELL alone when `command` is null, on a new
// pseudo-terminal that is the controlling terminal of the child's own
// session. The terminal's default modes echo the input and turn "\n" into
// "\r\n", as a phone's adb shell without the shell protocol does. Closing
// the stream closes the terminal's master, which hangs the session up.
// Null when the child could not be started.
std::unique_ptr<Stream> start_terminal_command(const char* shell, const char* command);

// SHELL -c COMMAND with its input from one pipe and both its output and its
// errors into another: no terminal, so the bytes pass unchanged. Closing the
// stream sends the child's process group SIGHUP.
std::unique_ptr<Stream> start_pipe_command(const char* shell, const char* command);
