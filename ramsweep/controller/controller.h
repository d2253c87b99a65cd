// ramsweep's controller: start-up, the key-driven event loop with its menu
// and test cycles, and shut-down.
#pragma once

// The program: 0 after a run has ended (a run begun before boot completion
// restarts the device first), -1 when the log or the screen cannot be opened.
int ramsweep_main(int argc, char** argv);

// Test seam: back to the state at program start (no run asked to end, the
// menu's first row selected), as part of controller_reset().
void event_loop_reset();
