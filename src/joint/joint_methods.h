// The choice of a joint method's row layout and candidate draw by its code
// (0 joint, 1 weighted, 2 grouped), shared by the forest grown on R's stream
// and the one grown with a stream per tree.
#ifndef TALVO_JOINT_METHODS_H
#define TALVO_JOINT_METHODS_H

#include "joint_forest.h"

namespace talvo {
namespace joint {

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
