// The interface's joint entry points: their options and the choice of the
// method's row layout and candidate draw, shared by the forest grown on R's
// stream and the one grown with a stream per tree.
#ifndef TALVO_JOINT_METHODS_H
#define TALVO_JOINT_METHODS_H

#include "joint/joint_forest.h"

namespace talvo {
namespace joint {

// options: method (0 joint, 1 weighted, 2 grouped), fill nodeValue, keep
// bootstrap counts, raw sums, threads; sampleSize: cases drawn per data set.
inline JointExtras interfaceExtras(const int* options, int* inBagCount,
                                   const int* sampleSize, int nTrees, int nSets,
                                   int nCases) {
  JointExtras extra;
  extra.fillNodeValue = options[1] != 0;
  extra.rawSums = options[3] != 0;
  extra.threads = options[4] > 1 ? options[4] : 1;
  extra.sampleSize = sampleSize;
  extra.withMissing = true;
  if (options[2]) {
    extra.inBagCount = inBagCount;
    clearInts(inBagCount, static_cast<Index>(nTrees) * nSets * nCases);
  }
  return extra;
}

// Calls grow(rows, draw) with the layout and draw of the method.
template <class Grow>
void withJointMethod(int method, const int* dims, int nSets, double* varWeight,
                     int* groupSize, int* groupStart, Grow grow) {
  const int nVars = dims[1];
  switch (method) {
    case 1:
      grow(PlainRows{nVars, nSets}, WeightedDraw(nVars, varWeight));
      break;
    case 2:
      grow(GroupedRows{nVars, nSets, dims[2], groupSize, groupStart},
           UniformDraw{nVars});
      break;
    default:
      grow(PlainRows{nVars, nSets}, UniformDraw{nVars});
  }
}

}  // namespace joint
}  // namespace talvo

#endif
