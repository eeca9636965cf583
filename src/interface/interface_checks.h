// The checks of the arguments only the interface's routines take: the
// positional growers' options and the stored trees' dimensions (see
// engine/argument_checks.h for the form).
#ifndef TALVO_INTERFACE_CHECKS_H
#define TALVO_INTERFACE_CHECKS_H

#include "joint/joint_checks.h"
#include "single/single_checks.h"

namespace talvo {

// The interface's joint growers: options[0] (the method: 0 joint, 1
// weighted, 2 grouped), then the joint drivers' checks for that method.
const char* checkInterfaceJoint(const char* routine, const joint::JointForestArgs& a,
                                const int* options, const int* groupSize,
                                const int* groupStart, const int* sampleSize);

// Stored-forest routines of the interface: dims is nCases, nVars, nSets,
// maxNodes, nTrees for joint trees (hasSets) and nCases, nVars, maxNodes,
// nTrees for single-data-set trees, whose factor codes in xData are checked
// against catCount (NaN is a missing value).
const char* checkStoredJoint(const char* routine, const int* dims);
const char* checkStoredSingle(const char* routine, const int* dims,
                              const int* catCount, const double* xData);
// setSize of a joint forest's data sets, at most nCases each.
const char* checkSetSizes(const char* routine, const int* setSize, int nSets,
                          int nCases);

}  // namespace talvo

#endif
