// The checks of the single-data-set drivers' arguments (see
// engine/argument_checks.h for the form).
#ifndef TALVO_SINGLE_CHECKS_H
#define TALVO_SINGLE_CHECKS_H

#include "engine/argument_checks.h"
#include "single_engine.h"

namespace talvo {

// The single-data-set drivers, the factor codes of xData included (NaN, a
// missing value, only where missingAllowed: the interface's growers).
const char* checkSingleForest(const char* routine, const single::SingleForestArgs& a,
                              bool missingAllowed = false);

// Category counts 1 (numeric) or 2 .. MaxCategories, and in xData (rows of
// nVars values) every code of a categorical variable a whole number from 1 to
// its count, or NaN (a missing value) where missingAllowed.
const char* categoricalCodes(const char* routine, const int* catCount,
                             const double* xData, int nCases, int nVars,
                             bool missingAllowed);

}  // namespace talvo

#endif
