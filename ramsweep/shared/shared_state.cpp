/*
 * Holds the process's single run state and test status as function-local statics.
 */
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"

TestStatus& test_status()
{
    static TestStatus status;
    return status;
}

RunState& run_state()
{
    static RunState state;
    return state;
}
