/*
 * Holds one process-wide atomic switch, initially off; modes other than 0 and 1 only read it.
 */
#include "engine/missing_values.h"

namespace talvo {

std::atomic<bool> missingnessSplit{false};

bool missingnessSplitControl(int mode) {
  if (mode == 0 || mode == 1) missingnessSplit.store(mode == 1);
  return missingnessSplit.load();
}

}  // namespace talvo
