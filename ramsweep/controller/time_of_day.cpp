/*
 * Returns gettimeofday()'s seconds and microseconds by value as a timeval.
 */
#include "ramsweep/controller/time_of_day.h"

timeval time_of_day()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}
