// What the slot pass needs from outside the engine, as plain function
// pointers so that the engine links nothing of the device layer. The
// controller installs them once at start-up, before the first pass, with its
// thermal readout and the settings dump of the device layer:
//
//     set_engine_hooks({.thermal_reading = take_thermal_reading,
//                       .settings_report = settings_report});
//
// A null hook is skipped. Tests install theirs the same way, and reset the
// engine as every subsystem is reset (ramsweep/shared/shared_hooks.h).
#pragma once

#include <pthread.h>

#include <cstdio>

struct EngineHooks {
    // The thermal reading of the pass (zone temperatures into ZoneTemps,
    // their extremes into TestStatus, a fresh CPU state text), taken on the
    // controller's thread once the first worker has finished.
    void (*thermal_reading)() = nullptr;
    // Writes the program banner and the settings dump to the run log stream
    // (never null when called). Called once per process, at the first pass
    // that has memory.
    void (*settings_report)(FILE* log) = nullptr;
    // Test seam: starts one worker thread; null (as the program leaves it)
    // means pthread_create with default attributes. Tests put a failing one
    // here.
    int (*start_thread)(pthread_t* thread, void* (*entry)(void*), void* arg) = nullptr;
};

void set_engine_hooks(const EngineHooks& hooks);

// Test seam: back to the state at program start (no hooks, no settings dump
// and no slot message written yet), for tests that run many passes in one
// process.
void engine_reset();
