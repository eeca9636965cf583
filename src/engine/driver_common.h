// Steps that every forest driver of the library shares.
#ifndef TALVO_DRIVER_COMMON_H
#define TALVO_DRIVER_COMMON_H

#include "talvo/types.h"

namespace talvo {

// Clear a run of an output vector with zeroInt / zeroDouble; counts that do
// not fit an int (a proximity matrix of many cases) are cleared in pieces.
void clearDoubles(double* x, Index count);
void clearInts(int* x, Index count);

// The two-line trace header of the forest drivers.
void printTraceHeader(bool hasTest);

}  // namespace talvo

#endif
