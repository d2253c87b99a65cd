/*
 * Builds one log line from the shared test status and the device readings, then pushes it through
 * to storage so that it outlasts a restart.
 */
#include "ramsweep/controller/cycle_record.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/power_supply.h"
#include "ramsweep/device/thermal.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_status.h"
#include "ramsweep/shared/wall_clock.h"

void log_cycle_record()
{
    FILE* log = log_stream();
    if (log == nullptr)
        return;
    time_t now = wall_clock_now().tv_sec;
    tm local{};
    if (now <= 0 || localtime_r(&now, &local) == nullptr)
        return;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S ", &local);

    const TestStatus& status = test_status();
    fprintf(log, "%s-- Test Cycle#%5d, settings (%s, %s, memsize=%d, cycles=%d, errcnt=%d", stamp,
            static_cast<int>(status.cycle), pwr_status(), cpu_status_line(0), status.memsize_mb,
            static_cast<int>(status.cycle), status.errors);
    const ZoneTemps& temps = zone_temps();
    // Stops at the first zone without a reading, so readings 41, 39, NO_READING give ts0=41 and
    // ts1=39 and nothing for later zones.
    for (int i = 0; i < THERMAL_ZONES && temps[i] != NO_READING; i++)
        fprintf(log, ", ts%d=%d", i, temps[i]);
    fprintf(log, ")\n");
    log_flush();
    // log_flush() comes first, since sync() reaches only data the kernel already has.
    sync();
}
