// The engine's one lock.
#pragma once

#include <pthread.h>

// Serialises report lines of different workers, page map lookups while
// workers run, and the workers' completion count.
extern pthread_mutex_t print_lock;
