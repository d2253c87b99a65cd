/*
 * Exits with pkgfeed_main's result cut to 8 bits: -ENOENT shows as 254.
 */
#include "pkgfeed/feeder.h"

int main(int argc, char** argv) { return pkgfeed_main(argc, argv); }
