/*
 * Static initialisation makes the mutex usable without any setup call first.
 */
#include "ramsweep/engine/print_lock.h"

pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
