// Steps that every forest driver of the library shares.
#include "engine/driver_common.h"

#include <climits>

#include "engine/host.h"
#include "talvo/entry_points.h"

namespace talvo {

// Zeroes output vectors whose length may exceed an int, and prints the trace's column titles, with
// a second error block when there is a test set.
void clearDoubles(double* x, Index count) {
  while (count > 0) {
    // A count of INT_MAX + 5 takes two passes, INT_MAX cells and then 5; a count of zero writes
    // nothing.
    const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    zeroDouble(x, piece);
    x += piece;
    count -= piece;
  }
}

void clearInts(int* x, Index count) {
  while (count > 0) {
    const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    zeroInt(x, piece);
    x += piece;
    count -= piece;
  }
}

void printTraceHeader(bool hasTest) {
  host::print("     |      Out-of-bag   ");
  if (hasTest) host::print("|       Test set    ");
  host::print("|\n");
  host::print("Tree |      MSE  %Var(y) ");
  if (hasTest) host::print("|      MSE  %Var(y) ");
  host::print("|\n");
}

}  // namespace talvo
