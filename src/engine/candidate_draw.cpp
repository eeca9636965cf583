#include "engine/candidate_draw.h"

#include <cstring>

namespace talvo {

void resetCandidates(CandidateList& list, const double* varWeight, int nVars) {
  bool same = nVars > 0 && !(varWeight[0] < 0.0);
  for (int j = 0; j < nVars; ++j) {
    list.listVar[j] = j;
    list.listWeight[j] = varWeight[j];
    same = same && std::memcmp(&varWeight[j], &varWeight[0], sizeof(double)) == 0;
  }
  list.listCount = nVars;
  list.hasDrawn = false;
  list.sameWeights = same;
}

namespace {

// Moves the entry at position k to position m-1, keeping the others in order,
// and rescales the weights of the entries left in front of it.
void takeEntry(CandidateList& list, int k, int m) {
  list.lastDrawn = list.listVar[k];
  list.hasDrawn = true;
  const double p = list.listWeight[k];
  if (m < 2) return;
  const int var = list.listVar[k];
  for (int j = k; j < m - 1; ++j) {
    list.listVar[j] = list.listVar[j + 1];
    list.listWeight[j] = list.listWeight[j + 1];
  }
  list.listVar[m - 1] = var;
  list.listWeight[m - 1] = p;
  // A drawn weight of exactly 1 divides by zero on purpose: the remaining
  // entries become NaN or infinite and can then never match.
  const double rest = 1.0 - p;
  if (list.sameWeights) {
    // Every entry left in front holds p: one quotient serves them all.
    const double q = p / rest;
    for (int j = 0; j < m - 1; ++j) list.listWeight[j] = q;
    if (q < 0.0) list.sameWeights = false;  // a drawn weight above 1
    return;
  }
  for (int j = 0; j < m - 1; ++j) list.listWeight[j] /= rest;
}

// The draw of drawCandidate for a list of one weight w, not negative: the
// table cum[k + 1] = cum[k] + w is built only as far as a match is still
// possible. It never decreases (or turns NaN, after which nothing matches),
// so once an entry exceeds u no later position can match. Returns whether a
// position matched.
bool drawFromSameWeights(CandidateList& list, bool stopAtFirstMatch, double u,
                         int m) {
  const double w = list.listWeight[0];
  double below = 0.0;  // cum[k]
  bool matched = false;
  for (int k = 0; k < m; ++k) {
    const double above = below + w;  // cum[k + 1]
    if (below <= u && u <= above) {
      // A second match (u on a boundary) leaves the entries in front with
      // two weights: the general rescaling from here on.
      if (matched) list.sameWeights = false;
      takeEntry(list, k, m);
      matched = true;
      if (stopAtFirstMatch) break;
    }
    if (!(above <= u)) break;
    below = above;
  }
  return matched;
}

}  // namespace

int drawCandidate(CandidateList& list, bool stopAtFirstMatch, double u) {
  const int m = list.listCount;
  double* cum = list.cumWeight;
  cum[0] = 0.0;
  bool matched = false;
  if (m > 0 && list.sameWeights) {
    matched = drawFromSameWeights(list, stopAtFirstMatch, u, m);
  } else if (m > 0) {
    for (int j = 0; j < m; ++j) cum[j + 1] = cum[j] + list.listWeight[j];
    for (int k = 0; k < m; ++k) {
      if (cum[k] <= u && u <= cum[k + 1]) {
        takeEntry(list, k, m);
        matched = true;
        if (stopAtFirstMatch) break;
      }
    }
  }
  // The very first draw of a node can miss when inexact sums leave the table's
  // last entry below u. It then yields the entry at the list's last position,
  // the one that leaving the list removes, so every draw names a variable.
  if (!matched && !list.hasDrawn && m > 0) {
    list.lastDrawn = list.listVar[m - 1];
    list.hasDrawn = true;
  }
  list.listCount = m - 1;
  return list.lastDrawn;
}

}  // namespace talvo
