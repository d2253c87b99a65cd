// The one switch between the two forms of the engine's inner loops. The
// phone's in-order ARMv7 cores are bound by the instructions the loops
// execute, so there the read-only passes compare by chains of conditional
// compares in inline assembly, and the files that hold the loops are ARM
// code rather than the toolchain's Thumb-2 default (no IT instructions in
// the chains). Every other processor runs the portable form, plain C++ with
// the same accesses in the same order, which the host build tests.
#pragma once

#if defined(__arm__)
#define ENGINE_ARM_TUNED 1
#else
#define ENGINE_ARM_TUNED 0
#endif
