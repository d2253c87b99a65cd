/*
 * Hands the command line to ramsweep_main and returns its result as the exit status.
 */
#include "ramsweep/controller/controller.h"

int main(int argc, char** argv) { return ramsweep_main(argc, argv); }
