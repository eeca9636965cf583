// Weighted draw of candidate variables without replacement, shared by the
// weighted joint and the weighted single-data-set split searches.
#ifndef TALVO_CANDIDATE_DRAW_H
#define TALVO_CANDIDATE_DRAW_H

#include <atomic>
#include <cstdint>

#include "engine/workspace.h"

namespace talvo {

// Lists of one weight use the compact form from this many variables on
// (below it, shifting the entries costs less than keeping the counts), or
// never when the tests and benchmarks ask for the plain list.
const int CompactFrom = 48;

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

  // Every node draws from the same weights in the same order, so the d-th
  // compact draw of every node searches the same table: where its runs of
  // equal additions start is found once and kept, per draw d below
  // keptTables, for the table of the weight and length it was found for.
  int keptTables = 0;
  double* keptWeight = nullptr;   // per draw
  int* keptLength = nullptr;      // per draw: the table's length, 0 for none
  int* keptStarts = nullptr;      // per draw: how many starts, -1 too many
  int* startIndex = nullptr;      // per draw, MaxRunStarts: j of a start
  double* startSum = nullptr;     // per draw, MaxRunStarts: the table's S(j)

  static const int MaxRunStarts = 48;
  static const int MaxKeptTables = 2048;

  // A long list of unequal weights is kept in a deferred form: the entries
  // still in the list are the variables not drawn yet, in ascending order,
  // and their weights are not divided at every draw. A draw locates its
  // uniform in fixed-point Fenwick sums of the caller's weights, scaled by
  // bounds of the product of the draws' factors 1 / (1 - p), and accepts the
  // position only where the bounds of the table the plain list would build
  // (every rounding of its divisions and additions included) put the uniform
  // strictly inside that position's interval. Where they cannot tell, the
  // list is written out by replaying the node's draws on the plain list,
  // which then decides, so every draw is the plain list's, bit for bit.
  bool deferred = false;
  const double* sourceWeight = nullptr;  // the caller's weights
  std::int64_t* fixedSums = nullptr;     // Fenwick sums of fixed-point weights (nVars + 1)
  std::int64_t fixedTotal = 0;           // the sum of those still in the list
  double toFixed = 1.0;                  // a weight in fixed-point units: 2^s
  double fromFixed = 1.0;                // 2^-s
  // The product of the divisors 1 - p of the node's divisions so far lies
  // between restLow and restHigh, each a sum of two doubles (the second a
  // correction of the first below its last bit); the scale, its inverse,
  // between scaleLow and scaleHigh.
  double restLow[2] = {1.0, 0.0};
  double restHigh[2] = {1.0, 0.0};
  double scaleLow = 1.0;
  double scaleHigh = 1.0;
  int rescales = 0;                      // divisions every entry left has had
  int deferredDraws = 0;                 // draws taken in the deferred form
  double* deferredU = nullptr;           // per such draw, its uniform
  unsigned char* deferredFirst = nullptr;  // per such draw, its form

  void carve(Carver& c) {
    listVar = c.take<int>(nVars);
    listWeight = c.take<double>(nVars);
    cumWeight = c.take<double>(nVars + 1);
    undrawnCount = c.take<int>(nVars + 1);
    drawn = c.take<unsigned char>(nVars);
    keptTables = nVars < CompactFrom ? 0 : nVars < MaxKeptTables ? nVars : MaxKeptTables;
    keptWeight = c.take<double>(keptTables);
    keptLength = c.take<int>(keptTables);
    keptStarts = c.take<int>(keptTables);
    startIndex = c.take<int>(static_cast<Index>(keptTables) * MaxRunStarts);
    startSum = c.take<double>(static_cast<Index>(keptTables) * MaxRunStarts);
    const int deferrable = nVars < CompactFrom ? 0 : nVars;
    fixedSums = c.take<std::int64_t>(deferrable == 0 ? 0 : deferrable + 1);
    deferredU = c.take<double>(deferrable);
    deferredFirst = c.take<unsigned char>(deferrable);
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

extern std::atomic<bool> plainCandidateList;

// Test control: sets whether every draw uses the plain list (mode 1) or not
// (0); any other mode leaves it. Returns the setting in force.
bool candidateDrawControl(int mode);
// Test hook: draws nDraws candidates from a fresh list of nVars weights with
// the uniforms u, in the first-match form where stopAtFirst: drawnVars
// receives each draw's variable, listVar and listWeight the list after the
// last draw (every position written out), state its count, whether its
// entries still hold one weight, whether the list started and ended in the
// compact form and whether it started and ended in the deferred form
// (state has 6 cells).
void candidateDraws(int nVars, const double* weight, int nDraws, const double* u,
                    bool stopAtFirst, int* drawnVars, int* listVar,
                    double* listWeight, int* state);

}  // namespace talvo

#endif
