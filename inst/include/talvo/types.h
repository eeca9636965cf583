// Element types, node status values and index arithmetic shared by every
// method of the library.
#ifndef TALVO_TYPES_H
#define TALVO_TYPES_H

#include <cstddef>

namespace talvo {

// Status of a node (per data set in the joint trees).
enum NodeStatus : int {
  StatusAbsent = 0,  // no node in this slot, or no cases of the data set there
  StatusLeaf = -1,
  StatusOpen = -2,   // awaits splitting; never left in a finished tree
  StatusInner = -3,  // split; a missing value of the split variable goes right
  // split; a missing value of the split variable goes left (the training
  // cases missing it did)
  StatusInnerMissingLeft = -4
};

// Whether a status is that of a split node.
inline bool isSplit(int status) {
  return status == StatusInner || status == StatusInnerMissingLeft;
}

// Array offsets are formed in this type: a product such as
// nVars * nSets * sampleCap overflows a 32-bit int long before memory runs out.
typedef std::ptrdiff_t Index;

}  // namespace talvo

#endif
