/* Hands the allocator's free memory back to the system, so that the resident
   size before a timed fit counts only live data and the fit's peak above it
   is its own. */
#include <malloc.h>

void bench_malloc_trim(int *done) { *done = malloc_trim(0); }
