/*
 * Returns stacker_main's result as the exit status, so -1 becomes 255.
 */
#include "stacker/stacker_main.h"

int main(int argc, char** argv) { return stacker_main(argc, argv); }
