// Test seam: what the tests replace in the engine, the worker start, so that
// a worker can fail to start. Installed, read and reset as every subsystem's
// hooks are (ramsweep/shared/shared_hooks.h). What the program itself gives
// the engine at start-up is engine_start()'s (memmain.h).
#pragma once

#include <pthread.h>

struct EngineHooks {
    // Starts one worker thread; null: pthread_create with default attributes.
    int (*start_thread)(pthread_t* thread, void* (*entry)(void*), void* arg) = nullptr;
};

// Test seam: installs `hooks`.
void set_engine_hooks(const EngineHooks& hooks);
// The hooks in use, the program's own where none is installed.
const EngineHooks& engine_hooks();
// Test seam: back to the state at program start (the program's own worker
// start, nothing given at start-up, no settings dump and no slot message
// written yet), for tests that run many passes in one process.
void engine_reset();
