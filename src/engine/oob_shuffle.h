// The shuffle of one variable's out-of-bag values, behind the exported
// permuteOOB and the interface's permutation importance.
#ifndef TALVO_OOB_SHUFFLE_H
#define TALVO_OOB_SHUFFLE_H

#include "engine/host.h"
#include "talvo/types.h"

namespace talvo {

// Shuffles the values of variable varIndex of data set setIndex among the
// cases with inBag[c] == 0, drawing one uniform() per such case. Rows of
// xData hold nVars values per data set; scratch holds at least nCases values.
template <class Uniforms>
void shuffleOutOfBagWith(int varIndex, double* xData, const int* inBag,
                         int nCases, int nVars, int setIndex, int nSets,
                         double* scratch, Uniforms& uniform) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  double* column = xData + varIndex + static_cast<Index>(setIndex) * nVars;
  int n = 0;
  for (int c = 0; c < nCases; ++c)
    if (inBag[c] == 0) scratch[n++] = column[c * rowWidth];
  for (int j = n; j >= 1; --j) {
    const double u = uniform();
    const int i = static_cast<int>(u * j);
    const double held = scratch[j - 1];
    scratch[j - 1] = scratch[i];
    scratch[i] = held;
  }
  int i = 0;
  for (int c = 0; c < nCases; ++c)
    if (inBag[c] == 0) column[c * rowWidth] = scratch[i++];
}

// The same from R's stream, whose state the caller holds.
inline void shuffleOutOfBag(int varIndex, double* xData, const int* inBag,
                            int nCases, int nVars, int setIndex, int nSets,
                            double* scratch) {
  double (*fromR)() = host::uniform;
  shuffleOutOfBagWith(varIndex, xData, inBag, nCases, nVars, setIndex, nSets,
                      scratch, fromR);
}

}  // namespace talvo

#endif
