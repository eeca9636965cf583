// Checks of the arguments whose values decide where an entry point reads or
// writes memory: counts, sizes, offsets and codes. .C cannot show the lengths
// of the vectors, so those stay the caller's promise (see the public header);
// the values are checked here. Each check returns null when every value is
// sound, else the text of the error, which names the routine and the
// argument. The entry points call them first thing and raise the error
// themselves (stopIfBad), before they own any memory and before any C++
// object with a destructor exists, so R's error unwinds no C++ frame that
// owns anything.
#ifndef TALVO_ARGUMENT_CHECKS_H
#define TALVO_ARGUMENT_CHECKS_H

#include "engine/host.h"
#include "joint/joint_forest.h"
#include "single/single_engine.h"
#include "engine/strata.h"

namespace talvo {

// How a joint entry point draws and lays out its candidates.
enum class JointMethod { Plain, Weighted, Grouped };

// The joint drivers. groupSize and groupStart are read for the grouped
// method only; sampleSize (the interface's per-data-set draw sizes) may be
// null.
const char* checkJointForest(const char* routine, const joint::JointForestArgs& a,
                             JointMethod method, const int* groupSize,
                             const int* groupStart, const int* sampleSize);

// The interface's joint growers: options[0] (the method: 0 joint, 1
// weighted, 2 grouped), then the joint drivers' checks for that method.
const char* checkInterfaceJoint(const char* routine, const joint::JointForestArgs& a,
                                const int* options, const int* groupSize,
                                const int* groupStart, const int* sampleSize);

// The single-data-set drivers, the factor codes of xData included (NaN, a
// missing value, only where missingAllowed: the interface's growers).
const char* checkSingleForest(const char* routine, const single::SingleForestArgs& a,
                              bool missingAllowed = false);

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

// The out-of-bag shuffle: the variable and the data set it shuffles.
const char* checkShuffle(const char* routine, int varIndex, int nCases,
                         int nVars, int setIndex, int nSets);

// The by-value walk of predictRegTree, before it walks anything.
const char* checkJointWalk(const char* routine, int nCases, int nVars,
                           int nSets, int maxNodes);

// A class response: nClasses 0 (a numeric response, nothing else checked)
// or from 2 to MaxClasses, and then each of the n responses a 0-based class
// code below it.
const char* checkClassCodes(const char* routine, int nClasses, const double* y,
                            Index n);

// The strata of a growth request, in length cells: for each of the nSets
// data sets the 0-based position of its block, then the blocks, each of
// count G, G + 1 offsets into its members, G draws and the members, cases
// in 0 .. setSize[s] - 1; the draws add up to drawn[s], none come from an
// empty stratum and, without replacement, none beyond its size.
const char* checkStrata(const char* routine, const int* strata, Index length,
                        int nSets, const int* setSize, const int* drawn,
                        bool replace);

// The strata of data set s in the packed form checkStrata accepts.
Strata strataOf(const int* strata, int s);

// The error of a walk that met a damaged tree (a WalkFault).
const char* walkFaultMessage(const char* routine, int fault, int tree);

inline void stopIfBad(const char* message) {
  if (message) Rf_error("%s", message);
}

}  // namespace talvo

#endif
