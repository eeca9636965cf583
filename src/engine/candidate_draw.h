// Weighted draw of candidate variables without replacement, shared by the
// weighted joint and the weighted single-data-set split searches.
#ifndef TALVO_CANDIDATE_DRAW_H
#define TALVO_CANDIDATE_DRAW_H

#include <atomic>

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
  // A long list of one weight is kept in a compact form: the entries in
  // front are then the variables not drawn yet, in ascending order (every
  // draw moves its entry behind them and keeps the others in order), all of
  // weight frontWeight; listVar and listWeight hold only the entries behind,
  // and the front is written out (spell) when the list leaves that form.
  bool compact = false;
  double frontWeight = 0.0;
  int* undrawnCount = nullptr;    // Fenwick sums of "not drawn yet" (nVars + 1)
  unsigned char* drawn = nullptr; // per variable, whether it was drawn

  void carve(Carver& c) {
    listVar = c.take<int>(nVars);
    listWeight = c.take<double>(nVars);
    cumWeight = c.take<double>(nVars + 1);
    undrawnCount = c.take<int>(nVars + 1);
    drawn = c.take<unsigned char>(nVars);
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

// Lists of one weight use the compact form from this many variables on
// (below it, shifting the entries costs less than keeping the counts), or
// never when the tests and benchmarks ask for the plain list.
const int CompactFrom = 48;
extern std::atomic<bool> plainCandidateList;

}  // namespace talvo

extern "C" {
// Sets whether every draw uses the plain list (mode 1) or not (0); any other
// mode leaves it. plain receives the setting in force.
void Engine_candidateDrawControl(int* mode, int* plain);
// Draws nDraws candidates from a fresh list of nVars weights with the
// uniforms u, in the first-match form where stopAtFirst is 1: drawnVars
// receives each draw's variable, listVar and listWeight the list after the
// last draw (every position written out), state its count and whether its
// entries still hold one weight.
void Engine_candidateDraws(int* nVars, double* weight, int* nDraws, double* u,
                           int* stopAtFirst, int* drawnVars, int* listVar,
                           double* listWeight, int* state);
}

#endif
