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
#include "engine/strata.h"

namespace talvo {

// The texts of the checks: null where the value is sound. Each check that
// finds a fault returns the text of its error, which names the routine and
// the argument; the family's and the interface's checks are built from
// these (joint/joint_checks.h, single/single_checks.h,
// interface/interface_checks.h).
namespace check {
// The error "routine: " followed by the printf-style rest.
const char* bad(const char* routine, const char* format, ...);
// Null when value lies in lo .. hi.
const char* outside(const char* routine, const char* name, int value, int lo,
                    int hi, const char* what);
const char* atLeast(const char* routine, const char* name, int value, int lo);
// nTest of the drivers' test set, when it is used.
const char* testSizes(const char* routine, int nTest, bool used);
}  // namespace check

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
  if (message) host::raiseError(message);
}

}  // namespace talvo

#endif
