// Walking a stored joint tree, and shuffling one variable's out-of-bag values.
#include "talvo/entry_points.h"
#include "engine/host.h"
#include "talvo/types.h"
#include "engine/workspace.h"

using talvo::Index;

extern "C" {

void predictRegTree(double* xData, int nCases, int nVars, int* leftChild,
                    int* rightChild, int* nodeStatus, double* prediction,
                    double* splitPoint, double* nodeValue, int* splitVar,
                    void* /*unused11*/, void* /*unused12*/, int /*unused13*/,
                    int* leafNode, int nSets, int maxNodes) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  for (int s = 0; s < nSets; ++s) {
    const int* status = nodeStatus + static_cast<Index>(s) * maxNodes;
    for (int c = 0; c < nCases; ++c) {
      const double* row = xData + c * rowWidth + static_cast<Index>(s) * nVars;
      int k = 0;
      while (status[k] != talvo::StatusLeaf) {
        const double x = row[splitVar[k] - 1];
        // A NaN fails the comparison and goes right.
        k = x <= splitPoint[s + static_cast<Index>(nSets) * k] ? leftChild[k] - 1
                                                               : rightChild[k] - 1;
      }
      const Index out = s + static_cast<Index>(nSets) * c;
      prediction[out] = nodeValue[k + static_cast<Index>(s) * maxNodes];
      leafNode[out] = k + 1;
    }
  }
}

void permuteOOB(int varIndex, double* xData, int* inBag, int nCases, int nVars,
                int setIndex, int nSets) {
  talvo::guardedCall([&] {
    struct Scratch {
      int n;
      double* value = nullptr;
      void carve(talvo::Carver& c) { value = c.take<double>(n); }
    } scratch{nCases > 0 ? nCases : 0};
    talvo::OwnedWorkspace<Scratch> owner(scratch);
    if (nCases <= 0) return;
    const Index rowWidth = static_cast<Index>(nVars) * nSets;
    double* column = xData + varIndex + static_cast<Index>(setIndex) * nVars;
    int n = 0;
    for (int c = 0; c < nCases; ++c)
      if (inBag[c] == 0) scratch.value[n++] = column[c * rowWidth];
    for (int j = n; j >= 1; --j) {
      const double u = talvo::host::uniform();
      const int i = static_cast<int>(u * j);
      const double held = scratch.value[j - 1];
      scratch.value[j - 1] = scratch.value[i];
      scratch.value[i] = held;
    }
    int i = 0;
    for (int c = 0; c < nCases; ++c)
      if (inBag[c] == 0) column[c * rowWidth] = scratch.value[i++];
  });
}

}  // extern "C"
