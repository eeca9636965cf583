// The checks of the joint drivers' arguments, shared by every entry point
// that fills JointForestArgs (see engine/argument_checks.h for the form).
#ifndef TALVO_JOINT_CHECKS_H
#define TALVO_JOINT_CHECKS_H

#include "engine/argument_checks.h"
#include "joint_forest.h"

namespace talvo {

// How a joint entry point draws and lays out its candidates.
enum class JointMethod { Plain, Weighted, Grouped };

// The joint drivers. groupSize and groupStart are read for the grouped
// method only; sampleSize (the interface's per-data-set draw sizes) may be
// null.
const char* checkJointForest(const char* routine, const joint::JointForestArgs& a,
                             JointMethod method, const int* groupSize,
                             const int* groupStart, const int* sampleSize);

}  // namespace talvo

#endif
