/*
 * Writes a failure's location through stdio, in order with other printf output.
 */
#include "ramsweep/shared/location_line.h"

#include <cstdio>

void print_location(int line, const char* function, const char* source)
{
    printf("Ln %d %s %s \n", line, function, source);
}
