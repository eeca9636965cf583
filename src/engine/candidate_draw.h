// Weighted draw of candidate variables without replacement, shared by the
// weighted joint and the weighted single-data-set split searches.
#ifndef TALVO_CANDIDATE_DRAW_H
#define TALVO_CANDIDATE_DRAW_H

#include "engine/workspace.h"

namespace talvo {

struct CandidateList {
  int* listVar = nullptr;         // 0-based variables in list order
  double* listWeight = nullptr;   // current weight of the entry at each position
  double* cumWeight = nullptr;    // nVars + 1 cumulative weights, rebuilt per draw
  int listCount = 0;              // entries still in the list; may go negative
  int lastDrawn = 0;
  bool hasDrawn = false;          // whether lastDrawn holds a draw of this node
  // Whether the entries still in the list hold one weight, bit for bit, and
  // not a negative one (then each draw needs one division and a partial
  // table, not a whole one).
  bool sameWeights = false;
  int nVars = 0;

  void carve(Carver& c) {
    listVar = c.take<int>(nVars);
    listWeight = c.take<double>(nVars);
    cumWeight = c.take<double>(nVars + 1);
  }
};

void resetCandidates(CandidateList& list, const double* varWeight, int nVars);

// One draw: consumes exactly one uniform. The first-match form stops at the
// first table position containing the uniform; the full-scan form goes on
// testing later positions against the same table, so at an exact tie the last
// matching position decides.
// The uniform u is the one the draw consumes, taken by the caller from R's
// stream or from a block drawn ahead of time.
int drawCandidate(CandidateList& list, bool stopAtFirstMatch, double u);
inline int drawCandidate(CandidateList& list, bool stopAtFirstMatch) {
  return drawCandidate(list, stopAtFirstMatch, host::uniform());
}

}  // namespace talvo

#endif
