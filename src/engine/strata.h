// Stratified draws of a tree's sample: the cases of a data set fall into
// strata (the classes of a class response, say), and every tree draws a
// fixed number of cases from each stratum, stratum after stratum, so that a
// rare stratum is in every tree. One stratum holding every case in case
// order draws exactly what the plain draw draws.
#ifndef TALVO_ENGINE_STRATA_H
#define TALVO_ENGINE_STRATA_H

#include "talvo/types.h"

namespace talvo {

// Stratum g of a data set holds the 0-based cases member[start[g]] ..
// member[start[g + 1] - 1]; draws[g] of them are drawn for every tree.
// count 0: no strata, the plain draw.
struct Strata {
  int count = 0;
  const int* start = nullptr;
  const int* draws = nullptr;
  const int* member = nullptr;

  int size(int g) const { return start[g + 1] - start[g]; }
};

// The strata's draws in order: position k of the sample is draw j of
// stratum g.
class StratumWalk {
 public:
  explicit StratumWalk(const Strata& st) : st_(st) { skipEmpty(); }
  int stratum() const { return g_; }
  int draw() const { return j_; }
  void next() {
    ++j_;
    skipEmpty();
  }

 private:
  void skipEmpty() {
    while (g_ < st_.count && j_ >= st_.draws[g_]) {
      ++g_;
      j_ = 0;
    }
  }
  const Strata& st_;
  int g_ = 0;
  int j_ = 0;
};

// Fills pool with the members of every stratum, in their order, for draws
// without replacement.
inline void startStrataPool(const Strata& st, int* pool) {
  for (int i = 0; i < st.start[st.count]; ++i) pool[i] = st.member[i];
}

// The case of draw j of stratum g from uniform u: with replacement (pool
// null) a member chosen as u * size; without, the chosen one of the members
// not yet drawn, which pool holds in the stratum's first size - j places,
// moved behind them.
inline int drawFromStratum(const Strata& st, int g, int j, double u, int* pool) {
  const int first = st.start[g];
  const int size = st.size(g);
  if (!pool) return st.member[first + static_cast<int>(u * size)];
  int* p = pool + first;
  const int i = static_cast<int>(u * (size - j));
  const int c = p[i];
  p[i] = p[size - 1 - j];
  p[size - 1 - j] = c;
  return c;
}

}  // namespace talvo

#endif
