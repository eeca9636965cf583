// What stored trees of a class response give: the class counts of their
// leaves, from the cases each tree was grown on, and for any case the
// leaves' class shares (a probability forest) and votes (each tree's most
// frequent class of its leaf) summed over the trees.
//
// The walk that finds a case's leaf is the family's (leafOf gives the
// 0-based leaf node or a WalkFault); everything here is the same for every
// family. Each case's sums are formed tree after tree, so blocks of cases
// may be summed on threads of their own with the same result.
#ifndef TALVO_ENGINE_CLASS_VOTES_H
#define TALVO_ENGINE_CLASS_VOTES_H

#include "talvo/types.h"

namespace talvo {

// A leaf's vote: its most frequent class, the lowest code among equal counts.
inline int leafVote(const int* count, int nClasses) {
  int best = 0;
  for (int k = 1; k < nClasses; ++k)
    if (count[k] > count[best]) best = k;
  return best;
}

// Adds to counts (nClasses cells per node) each case's times in the tree's
// sample (inBag[c]) under its class classCode[c] at the leaf it reaches.
// Returns 0, or the fault of the first damaged walk.
template <class LeafOf>
int countLeafClasses(int nCases, LeafOf leafOf, const int* inBag,
                     const int* classCode, int nClasses, int* counts) {
  for (int c = 0; c < nCases; ++c) {
    if (inBag[c] == 0) continue;
    const int k = leafOf(c);
    if (k < 0) return k;
    counts[static_cast<Index>(k) * nClasses + classCode[c]] += inBag[c];
  }
  return 0;
}

// The shares of case c's leaf k added to share (nClasses cells), its vote
// counted in votes; a leaf that holds no case of the sample (the walk and
// the grower can only disagree about a value at a rounded midpoint) shares
// equally among the classes and votes for none.
inline void addLeafShares(const int* count, int nClasses, double* share,
                          int* votes) {
  int total = 0;
  for (int k = 0; k < nClasses; ++k) total += count[k];
  if (total == 0) {
    for (int k = 0; k < nClasses; ++k) share[k] = share[k] + 1.0 / nClasses;
    return;
  }
  for (int k = 0; k < nClasses; ++k)
    share[k] = share[k] + static_cast<double>(count[k]) / total;
  ++votes[leafVote(count, nClasses)];
}

}  // namespace talvo

#endif
