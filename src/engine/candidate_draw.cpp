#include "engine/candidate_draw.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace talvo {

std::atomic<bool> plainCandidateList{false};

namespace {

// The compact front: Fenwick sums over the variables of "not drawn yet".
void fillUndrawn(CandidateList& list) {
  int* count = list.undrawnCount;
  count[0] = 0;
  for (int i = 1; i <= list.nVars; ++i) count[i] = i & -i;
  std::memset(list.drawn, 0, static_cast<std::size_t>(list.nVars));
}

// The variable at front position k: the (k + 1)-th not drawn yet.
int undrawnAt(const CandidateList& list, int k) {
  const int n = list.nVars;
  int step = 1 << (31 - __builtin_clz(static_cast<unsigned>(n)));  // <= n
  int pos = 0;
  int rest = k + 1;
  for (; step > 0; step /= 2) {
    const int next = pos + step;
    if (next <= n && list.undrawnCount[next] < rest) {
      pos = next;
      rest -= list.undrawnCount[next];
    }
  }
  return pos;  // the 1-based position pos + 1, 0-based
}

void markDrawn(CandidateList& list, int var) {
  list.drawn[var] = 1;
  for (int i = var + 1; i <= list.nVars; i += i & -i) --list.undrawnCount[i];
}

// Writes the compact front out as the plain list holds it: its frontSize
// variables in ascending order at positions 0 .., each of frontWeight.
void spell(CandidateList& list, int frontSize) {
  int at = 0;
  for (int v = 0; v < list.nVars && at < frontSize; ++v) {
    if (list.drawn[v]) continue;
    list.listVar[at] = v;
    list.listWeight[at] = list.frontWeight;
    ++at;
  }
  list.compact = false;
}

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

// The same for the compact front.
void takeCompact(CandidateList& list, int k, int m) {
  const int var = undrawnAt(list, k);
  list.lastDrawn = var;
  list.hasDrawn = true;
  const double p = list.frontWeight;
  markDrawn(list, var);
  list.listVar[m - 1] = var;
  list.listWeight[m - 1] = p;
  if (m < 2) return;
  const double q = p / (1.0 - p);
  list.frontWeight = q;
  if (q < 0.0) list.sameWeights = false;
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

// Additions of w from a sum s >= w that all add the same amount: while the
// exact sum stays in s's binade [2^e, 2^(e+1)), s + w rounds to the grid
// g = 2^(e-52) of that binade, and with s on the grid the rounding only
// depends on the part of w below g, unless that part is exactly g/2 (then
// the tie goes to the even neighbour, which depends on s). So from
// s = A g on, t additions give (A + t R) g exactly, for t = 1 .. steps.
struct EqualSteps {
  std::int64_t A;
  std::int64_t R;
  std::int64_t steps;
  double g;
  double perG;  // 1 / g
  double sumAfter(std::int64_t t) const {
    return static_cast<double>(A + t * R) * g;  // at most 2^53 g: exact
  }
};

// s and w normal and positive, s >= w.
bool equalSteps(double s, double w, EqualSteps& run) {
  std::uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  const int biased = static_cast<int>(bits >> 52) & 0x7ff;  // e + 1023
  const std::uint64_t gBits = static_cast<std::uint64_t>(biased - 52) << 52;
  const std::uint64_t perGBits = static_cast<std::uint64_t>(2046 + 52 - biased) << 52;
  double g, perG;
  std::memcpy(&g, &gBits, sizeof g);        // 2^(e-52)
  std::memcpy(&perG, &perGBits, sizeof perG);  // 2^(52-e)
  const double wOnGrid = w * perG;  // a scaling by a power of two: exact
  const double whole = std::floor(wOnGrid);
  const double part = wOnGrid - whole;
  if (part == 0.5) return false;
  const std::uint64_t unit = std::uint64_t(1) << 52;
  run.A = static_cast<std::int64_t>((bits & (unit - 1)) | unit);  // s / g
  const std::int64_t B = static_cast<std::int64_t>(whole);
  run.R = B + (part > 0.5 ? 1 : 0);
  run.g = g;
  run.perG = perG;
  // the exact sum (A + i R + B + part) g stays below 2^53 g while
  // A + i R + B <= 2^53 - 1
  const std::int64_t room = (std::int64_t(1) << 53) - 1 - run.A - B;
  if (room < 0) return false;
  run.steps = run.R == 0 ? 0 : room / run.R + 1;
  return true;
}

const std::int64_t NoMatch = -1;
const std::int64_t CannotTell = -2;

// Whether the walk below covers w and u.
inline bool walkable(double w, double u) {
  return w >= 0x1p-900 && w <= 0x1p900 && u > 0.0 && u <= 0x1p900;
}

enum class Stretch { Moved, Reached, Stuck };

// One stretch of the table walk from S(j) = s < u, S(j + 1) = S(j) + w in
// double arithmetic: one addition, or a run of equal additions up to its end
// or up to its first sum that reaches u (then k is that sum's position and
// reached the sum). Stuck where the sums no longer grow.
Stretch walkStretch(double w, double u, std::int64_t m, double& s,
                    std::int64_t& j, std::int64_t& k, double& reached) {
  EqualSteps run;
  if (!equalSteps(s, w, run)) {  // one addition as the table makes it
    s = s + w;
    ++j;
    if (!(u <= s)) return Stretch::Moved;
    reached = s;
    k = j - 1;
    return Stretch::Reached;
  }
  if (run.R == 0) return Stretch::Stuck;  // s + w rounds to s from here on
  const std::int64_t most = run.steps < m - j ? run.steps : m - j;
  if (run.sumAfter(most) < u) {  // the whole run stays below u
    s = run.sumAfter(most);
    j += most;
    return Stretch::Moved;
  }
  const double guess = std::ceil((u * run.perG - static_cast<double>(run.A)) /
                                 static_cast<double>(run.R));
  std::int64_t t = guess < 1.0 ? 1
                   : guess > static_cast<double>(most)
                       ? most
                       : static_cast<std::int64_t>(guess);
  while (t > 1 && run.sumAfter(t - 1) >= u) --t;
  while (t < most && run.sumAfter(t) < u) ++t;
  reached = run.sumAfter(t);
  k = j + t - 1;
  return Stretch::Reached;
}

// The smallest k < m with u <= S(k + 1), where S(0) = 0 (the table
// drawFromSameWeights builds), walked from S(j) = s < u, or NoMatch;
// reached receives S(k + 1). The cost grows with the binades crossed, not
// with k.
std::int64_t walkFrom(double w, double u, std::int64_t m, double s,
                      std::int64_t j, double& reached) {
  std::int64_t k = NoMatch;
  while (j < m) {
    const Stretch next = walkStretch(w, u, m, s, j, k, reached);
    if (next == Stretch::Reached) return k;
    if (next == Stretch::Stuck) return NoMatch;
  }
  return NoMatch;
}

// Records where the stretches of the whole table of m entries start (j and
// S(j), from j = 1 on): the count, or -1 where they are more than max.
int recordStretches(double w, std::int64_t m, int* index, double* sum,
                    int max) {
  double s = w;
  std::int64_t j = 1;
  std::int64_t k = 0;
  double reached = 0.0;
  int count = 0;
  const double never = 0x1p1000;  // no sum of the table reaches it
  while (j < m) {
    if (count == max) return -1;
    index[count] = static_cast<int>(j);
    sum[count] = s;
    ++count;
    if (walkStretch(w, never, m, s, j, k, reached) == Stretch::Stuck) break;
  }
  return count;
}

// The smallest k < m with u <= S(k + 1) in the table of the d-th compact
// draw of a node (weight w), or NoMatch; reached receives S(k + 1). For the
// first keptTables draws the starts of the table's stretches are kept once
// found, and the walk resumes at the last start below u, so it takes a
// single stretch. CannotTell where w or u lies outside the ranges the walk
// covers.
std::int64_t firstSumReaching(CandidateList& list, int d, double w, double u,
                              std::int64_t m, double& reached) {
  if (!walkable(w, u)) return CannotTell;
  if (u <= w) {  // S(1) = w
    reached = w;
    return 0;
  }
  if (d >= list.keptTables) return walkFrom(w, u, m, w, 1, reached);
  int* index = list.startIndex + static_cast<Index>(d) * CandidateList::MaxRunStarts;
  double* sum = list.startSum + static_cast<Index>(d) * CandidateList::MaxRunStarts;
  if (list.keptLength[d] != m ||
      std::memcmp(&list.keptWeight[d], &w, sizeof w) != 0) {
    list.keptStarts[d] = recordStretches(w, m, index, sum, CandidateList::MaxRunStarts);
    list.keptWeight[d] = w;
    list.keptLength[d] = static_cast<int>(m);
  }
  const int count = list.keptStarts[d];
  if (count <= 0) return walkFrom(w, u, m, w, 1, reached);
  // the last start with S(j) < u; the first one, S(1) = w, is below u
  int lo = 0;
  int hi = count - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (sum[mid] < u) lo = mid; else hi = mid - 1;
  }
  return walkFrom(w, u, m, sum[lo], index[lo], reached);
}

// The draw from the compact front of m entries: the same position as
// drawFromSameWeights finds, taken as it takes it. Returns false, with the
// list untouched, where that draw could not be told apart so simply: no
// position matches, or two do (u on a boundary, full scan); the plain list
// then decides.
bool drawCompact(CandidateList& list, bool stopAtFirstMatch, double u, int m) {
  double reached = 0.0;
  const int d = list.nVars - m;  // the draws the compact front has had
  const std::int64_t k = firstSumReaching(list, d, list.frontWeight, u, m, reached);
  if (k < 0) return false;
  if (!stopAtFirstMatch && reached == u && k + 1 < m) return false;
  takeCompact(list, static_cast<int>(k), m);
  return true;
}


// ---- the deferred form of a list of unequal weights ----
//
// What the bounds rest on, with u = 2^-53 the unit roundoff: weights are 0
// or at least 2^-900 and the scale stays below 2^60, so nothing underflows
// or overflows and every rounding is relative. After d divisions an entry's
// current weight is its caller's weight w times the exact product 1 / R of
// the divisors, times d factors (1 + e), |e| <= u; the table adds i such
// weights in order, with i - 1 more factors; so the table's entry lies
// within a relative (d + i - 1) u / (1 - (d + i - 1) u) of R^-1 times the
// exact sum of the caller's weights, itself within i fixed-point units
// above the truncated fixed-point sum.

// Room for the roundings of the bound arithmetic itself: at most six
// operations of relative error u in any bound.
const double RoundRoom = 0x1p-50;
// The deferred form stops where the scale grows beyond this.
const double ScaleLimit = 0x1p60;

// (d + i - 1) u / (1 - (d + i - 1) u), rounded up, for d + i < 2^32.
double spreadOf(int rescales, std::int64_t entries) {
  return (static_cast<double>(rescales) + static_cast<double>(entries)) * 0x1p-53 *
         (1.0 + 0x1p-20);
}

std::int64_t fixedWeight(const CandidateList& list, double w) {
  return static_cast<std::int64_t>(w * list.toFixed);  // truncated: at most 1 unit below
}

// hi + lo times r as a sum of two doubles, to within a relative 2^-100.
void multiplyRest(double* rest, double r) {
  const double p = rest[0] * r;
  double e = std::fma(rest[0], r, -p);  // the exact error of p
  e += rest[1] * r;
  const double hi = p + e;
  rest[1] = e - (hi - p);
  rest[0] = hi;
}

// The scale's bounds from the divisors' product: 1 / R with R the first
// double of a pair (relative error below u), one division, one
// multiplication, and the pair's own error of at most a relative 2^-100 per
// division: together far below RoundRoom.
void updateScale(CandidateList& list) {
  list.scaleLow = 1.0 / list.restHigh[0] * (1.0 - RoundRoom);
  list.scaleHigh = 1.0 / list.restLow[0] * (1.0 + RoundRoom);
}

// Whether the deferred form applies to these weights: 0 or in [2^-900, 1],
// not all zero; the fixed-point unit then makes every weight at most
// 2^60 / nVars units, so sums stay below 2^61.
bool prepareDeferred(CandidateList& list, const double* varWeight, int nVars) {
  double most = 0.0;
  for (int j = 0; j < nVars; ++j) {
    const double w = varWeight[j];
    if (!(w == 0.0 || (w >= 0x1p-900 && w <= 1.0))) return false;
    if (w > most) most = w;
  }
  if (!(most > 0.0)) return false;
  int mostExp = 0;
  std::frexp(most, &mostExp);  // most < 2^mostExp, mostExp >= -900
  const int countBits = 32 - __builtin_clz(static_cast<unsigned>(nVars));  // nVars < 2^countBits
  const int shift = 60 - countBits - mostExp;
  list.toFixed = std::ldexp(1.0, shift);
  list.fromFixed = std::ldexp(1.0, -shift);
  std::int64_t* t = list.fixedSums;
  t[0] = 0;
  for (int i = 1; i <= nVars; ++i) t[i] = fixedWeight(list, varWeight[i - 1]);
  for (int i = 1; i <= nVars; ++i) {
    const int up = i + (i & -i);
    if (up <= nVars) t[up] += t[i];
  }
  std::int64_t total = 0;
  for (int i = nVars; i > 0; i -= i & -i) total += t[i];
  list.fixedTotal = total;
  list.sourceWeight = varWeight;
  list.restLow[0] = list.restHigh[0] = 1.0;
  list.restLow[1] = list.restHigh[1] = 0.0;
  list.scaleLow = list.scaleHigh = 1.0;
  list.rescales = 0;
  list.deferredDraws = 0;
  std::memset(list.drawn, 0, static_cast<std::size_t>(nVars));
  return true;
}

// The smallest variable whose fixed-point prefix sum (itself included) of
// the variables still in the list reaches target, 1 <= target <= fixedTotal;
// before receives the prefix sum in front of it.
int firstFixedReaching(const CandidateList& list, std::int64_t target,
                       std::int64_t& before) {
  const int n = list.nVars;
  int step = 1 << (31 - __builtin_clz(static_cast<unsigned>(n)));
  int pos = 0;
  std::int64_t sum = 0;
  for (; step > 0; step /= 2) {
    const int next = pos + step;
    if (next <= n && sum + list.fixedSums[next] < target) {
      pos = next;
      sum += list.fixedSums[next];
    }
  }
  before = sum;
  return pos;
}

void removeFixed(CandidateList& list, int var) {
  const std::int64_t q = fixedWeight(list, list.sourceWeight[var]);
  for (int i = var + 1; i <= list.nVars; i += i & -i) list.fixedSums[i] -= q;
  list.fixedTotal -= q;
  list.drawn[var] = 1;
}

// Bounds of the plain table's entry that adds the current weights of its
// first `entries` entries, whose truncated fixed-point sum is q.
double tableBelow(const CandidateList& list, std::int64_t q, std::int64_t entries) {
  if (entries == 0) return 0.0;
  return static_cast<double>(q) * list.fromFixed * list.scaleLow *
         (1.0 - spreadOf(list.rescales, entries)) * (1.0 - RoundRoom);
}
double tableAbove(const CandidateList& list, std::int64_t q, std::int64_t entries) {
  if (entries == 0) return 0.0;
  return static_cast<double>(q + entries) * list.fromFixed * list.scaleHigh *
         (1.0 + spreadOf(list.rescales, entries)) * (1.0 + RoundRoom);
}

void spellDeferred(CandidateList& list);

void recordDeferred(CandidateList& list, bool stopAtFirstMatch, double u) {
  list.deferredU[list.deferredDraws] = u;
  list.deferredFirst[list.deferredDraws] = stopAtFirstMatch ? 1 : 0;
  ++list.deferredDraws;
}

// The draw of the deferred form from its m entries. Returns false, with the
// list untouched, where the bounds cannot tell the plain list's draw.
bool drawDeferred(CandidateList& list, bool stopAtFirstMatch, double u, int m) {
  if (!(u > 0.0 && u < 0x1p900)) return false;
  if (tableAbove(list, list.fixedTotal, m) < u) {
    // No position matches: the entry standing last, the largest variable
    // left, leaves the list undivided, and yields the draw if it is the
    // node's first.
    int last = list.nVars - 1;
    while (list.drawn[last]) --last;
    removeFixed(list, last);
    list.listVar[m - 1] = last;
    if (!list.hasDrawn) {
      list.lastDrawn = last;
      list.hasDrawn = true;
    }
    recordDeferred(list, stopAtFirstMatch, u);
    return true;
  }
  if (list.fixedTotal <= 0) return false;
  const double middle = 0.5 * (list.scaleLow + list.scaleHigh);
  const double want = std::ceil(u / middle * list.toFixed);
  const std::int64_t target =
      !(want >= 1.0) ? 1
      : want >= static_cast<double>(list.fixedTotal) ? list.fixedTotal
                                                     : static_cast<std::int64_t>(want);
  std::int64_t before = 0;
  const int var = firstFixedReaching(list, target, before);
  const std::int64_t through = before + fixedWeight(list, list.sourceWeight[var]);
  // The table entries around the uniform: below it in front of the
  // variable's position, above it at its end, whatever the roundings; the
  // table never decreases, so this position is the only one that matches, in
  // both forms. In front of the variable stand at most var entries.
  const std::int64_t inFront = var < m ? var : m - 1;
  if (!(tableAbove(list, before, inFront) < u && tableBelow(list, through, inFront + 1) > u))
    return false;
  double restLow = 1.0;
  double restHigh = 1.0;
  if (m >= 2) {
    // The drawn weight p as the plain list holds it, then 1 - p as formed
    // there: one rounding of the exact difference, which never decreases
    // as the difference grows, so it lies between the roundings of the
    // bounds' differences (often one and the same double).
    const double spread = spreadOf(list.rescales, 1);
    const double w = list.sourceWeight[var];
    const double pLow = w * list.scaleLow * (1.0 - spread) * (1.0 - RoundRoom);
    const double pHigh = w * list.scaleHigh * (1.0 + spread) * (1.0 + RoundRoom);
    restLow = 1.0 - pHigh;
    restHigh = 1.0 - pLow;
    if (!(restLow > 0.0)) return false;
  }
  removeFixed(list, var);
  list.listVar[m - 1] = var;
  list.lastDrawn = var;
  list.hasDrawn = true;
  if (m >= 2) {
    multiplyRest(list.restLow, restLow);
    multiplyRest(list.restHigh, restHigh);
    ++list.rescales;
    updateScale(list);
  }
  recordDeferred(list, stopAtFirstMatch, u);
  if (!(list.scaleHigh <= ScaleLimit)) spellDeferred(list);
  return true;
}

int drawFromList(CandidateList& list, bool stopAtFirstMatch, double u);

// Leaves the deferred form: the plain list from the caller's weights, with
// the node's draws replayed on it.
void spellDeferred(CandidateList& list) {
  const int count = list.listCount;
  list.deferred = false;
  for (int j = 0; j < list.nVars; ++j) {
    list.listVar[j] = j;
    list.listWeight[j] = list.sourceWeight[j];
  }
  list.listCount = list.nVars;
  list.hasDrawn = false;
  for (int i = 0; i < list.deferredDraws; ++i)
    drawFromList(list, list.deferredFirst[i] == 1, list.deferredU[i]);
  list.listCount = count;  // draws from an empty list change nothing else
}

// The draw as the plain list makes it: the whole table, then the scan.
int drawFromList(CandidateList& list, bool stopAtFirstMatch, double u) {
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

}  // namespace

void resetCandidates(CandidateList& list, const double* varWeight, int nVars) {
  bool same = nVars > 0 && !(varWeight[0] < 0.0);
  for (int j = 0; j < nVars && same; ++j)
    same = std::memcmp(&varWeight[j], &varWeight[0], sizeof(double)) == 0;
  list.listCount = nVars;
  list.hasDrawn = false;
  list.deferred = false;
  list.sameWeights = same;
  list.compact = same && nVars >= CompactFrom &&
                 !plainCandidateList.load(std::memory_order_relaxed);
  if (list.compact) {
    list.frontWeight = varWeight[0];
    fillUndrawn(list);
    return;
  }
  list.deferred = !same && nVars >= CompactFrom &&
                  !plainCandidateList.load(std::memory_order_relaxed) &&
                  prepareDeferred(list, varWeight, nVars);
  if (list.deferred) return;
  for (int j = 0; j < nVars; ++j) {
    list.listVar[j] = j;
    list.listWeight[j] = varWeight[j];
  }
}

int drawCandidate(CandidateList& list, bool stopAtFirstMatch, double u) {
  const int m = list.listCount;
  if (m > 0 && list.compact) {
    if (drawCompact(list, stopAtFirstMatch, u, m)) {
      list.listCount = m - 1;
      if (!list.sameWeights) spell(list, m - 1);
      return list.lastDrawn;
    }
    spell(list, m);
  }
  if (m > 0 && list.deferred) {
    if (drawDeferred(list, stopAtFirstMatch, u, m)) {
      list.listCount = m - 1;
      return list.lastDrawn;
    }
    spellDeferred(list);
  }
  return drawFromList(list, stopAtFirstMatch, u);
}

bool candidateDrawControl(int mode) {
  if (mode == 0 || mode == 1) plainCandidateList.store(mode == 1);
  return plainCandidateList.load();
}

void candidateDraws(int nVars, const double* weight, int nDraws, const double* u,
                    bool stopAtFirst, int* drawnVars, int* listVar,
                    double* listWeight, int* state) {
  CandidateList list;
  list.nVars = nVars;
  OwnedWorkspace<CandidateList> memory(list);
  resetCandidates(list, weight, nVars);
  const bool startedCompact = list.compact;
  const bool startedDeferred = list.deferred;
  for (int i = 0; i < nDraws; ++i)
    drawnVars[i] = drawCandidate(list, stopAtFirst, u[i]);
  const bool endedCompact = list.compact;
  const bool endedDeferred = list.deferred;
  if (list.compact) spell(list, list.listCount);
  if (list.deferred) spellDeferred(list);
  for (int j = 0; j < nVars; ++j) {
    listVar[j] = list.listVar[j];
    listWeight[j] = list.listWeight[j];
  }
  state[0] = list.listCount;
  state[1] = list.sameWeights;
  state[2] = startedCompact;
  state[3] = endedCompact;
  state[4] = startedDeferred;
  state[5] = endedDeferred;
}

}  // namespace talvo
