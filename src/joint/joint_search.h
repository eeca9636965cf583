// The joint split search, written once. The three joint methods differ only
// in how candidates are drawn (Draw) and where a candidate's values come from
// (Rows); both are small policies chosen at compile time.
#ifndef TALVO_JOINT_SEARCH_H
#define TALVO_JOINT_SEARCH_H

#include <utility>

#include "engine/candidate_draw.h"
#include "engine/candidate_slots.h"
#include "engine/carried_order.h"
#include "engine/class_scan.h"
#include "engine/host.h"
#include "engine/missing_values.h"
#include "engine/node_scan.h"
#include "talvo/types.h"
#include "engine/sorted_scan.h"
#include "engine/uniform_source.h"
#include "engine/workspace.h"

namespace talvo {
namespace joint {

// Uniform draw without replacement: the drawn place is filled with the last
// available entry.
struct UniformDraw {
  int nVars = 0;
  int* varList = nullptr;
  int available = 0;

  void carve(Carver& c) { varList = c.take<int>(nVars); }
  int variables() const { return nVars; }
  void reset() {
    for (int j = 0; j < nVars; ++j) varList[j] = j;
    available = nVars;
  }
  template <class Uniforms>
  int next(Uniforms& uniforms) {
    const double u = uniforms();
    const int r = available;
    const int i = static_cast<int>(u * r);
    const int v = varList[i];
    varList[i] = varList[r - 1];
    varList[r - 1] = v;
    --available;
    return v;
  }
};

// Draw by selection weight, first-match form.
struct WeightedDraw {
  CandidateList list;
  const double* varWeight = nullptr;

  explicit WeightedDraw(int nVars = 0, const double* weight = nullptr)
      : varWeight(weight) {
    list.nVars = nVars;
  }
  void carve(Carver& c) { list.carve(c); }
  int variables() const { return list.nVars; }
  void reset() { resetCandidates(list, varWeight, list.nVars); }
  template <class Uniforms>
  int next(Uniforms& uniforms) {
    return drawCandidate(list, true, uniforms());
  }
};

// One row of nVars values per data set, variable fastest.
struct PlainRows {
  int nVars = 0;
  int nSets = 0;

  Index rowWidth() const { return static_cast<Index>(nVars) * nSets; }
  Index setOffset(int s) const { return static_cast<Index>(s) * nVars; }
  Index setWidth(int) const { return nVars; }
  // Uniforms a candidate consumes besides its draw, at a node whose last
  // data set is (or is not) open with count cases.
  Index memberDraws(bool, int) const { return 0; }
  // Whether a variable's values in data set s are the same at every node, so
  // that its order can be carried down the tree.
  bool fixedValues(int) const { return true; }
  // Whether variable v of data set s can be missing, given which columns of
  // the rows hold a missing value.
  bool missingIn(const unsigned char* column, int v, int s) const {
    return column[setOffset(s) + v] != 0;
  }
};

// The last data set holds member columns; every examination of variable v
// reads, per case, one member of v's group drawn at random.
struct GroupedRows {
  int nVars = 0;
  int nSets = 0;
  int nGroupCols = 0;
  const int* groupSize = nullptr;
  const int* groupStart = nullptr;

  Index rowWidth() const {
    return static_cast<Index>(nVars) * (nSets - 1) + nGroupCols;
  }
  Index setOffset(int s) const { return static_cast<Index>(s) * nVars; }
  Index setWidth(int s) const { return s == nSets - 1 ? nGroupCols : nVars; }
  // A variable's group of member columns: member(u) is the column, among the
  // last data set's, of the member that the uniform u draws.
  struct Group {
    Index first;
    double size;
    Index member(double u) const { return first + static_cast<Index>(u * size); }
  };
  Group group(int v) const {
    return Group{groupStart[v] - 1, static_cast<double>(groupSize[v])};
  }
  Index memberDraws(bool lastOpen, int count) const {
    return lastOpen ? count : 0;
  }
  bool fixedValues(int s) const { return s < nSets - 1; }
  // In the last data set: whether any member of v's group can be missing.
  bool missingIn(const unsigned char* column, int v, int s) const {
    if (s < nSets - 1) return column[setOffset(s) + v] != 0;
    const Index first = setOffset(s) + groupStart[v] - 1;
    for (int i = 0; i < groupSize[v]; ++i)
      if (column[first + i]) return true;
    return false;
  }
};

// The keys (variable v of data set s at v * nSets + s) that have a missing
// value somewhere in the nCases rows of x, in R's transient memory.
template <class Rows>
MissingKeys findMissingKeys(const Rows& rows, const double* x, Index nCases) {
  const Index width = rows.rowWidth();
  unsigned char* column = host::transient<unsigned char>(width);
  if (!markMissingColumns(x, width, nCases, column)) return MissingKeys{};
  const Index keys = static_cast<Index>(rows.nVars) * rows.nSets;
  unsigned char* key = host::transient<unsigned char>(keys);
  for (int v = 0; v < rows.nVars; ++v)
    for (int s = 0; s < rows.nSets; ++s)
      key[static_cast<Index>(v) * rows.nSets + s] = rows.missingIn(column, v, s);
  return MissingKeys{key};
}

// Per-node inputs and outputs of the search, each an array over data sets.
struct NodeArgs {
  const int* nodeStart;
  const int* nodeEnd;
  const double* nodeSum;
  const int* nodeCount;
  const int* nodeStatus;  // the tree's status table
  int maxNodes;
  int node;
  int* splitVar;
  double* bestGain;
  double* splitPoint;
  int* splitEnd;
  int* noSplit;
  // per data set: 1 where the winner's missing values go left (may be null)
  int* missingLeft = nullptr;

  bool open(int s) const {
    return nodeStatus[node + static_cast<Index>(s) * maxNodes] == StatusOpen;
  }
};

// The tree's sample and its case index.
struct TreeData {
  const double* xSample;
  const double* ySample;
  int* caseIndex;
  int nVars;
  int nSets;
  int sampleCap;
  int nTry;
  const double* setWeight;
  // Where set, xSample is the whole data, a row per case, and sample position
  // k of data set s reads the row of case rowCase[s + k * nSets]: the sample
  // is read where it lies instead of being copied.
  const int* rowCase = nullptr;
  // 0 for numeric responses; otherwise the number of classes of the union
  // of the data sets' levels, and every response is a 0-based class code
  // (see class_scan.h).
  int nClasses = 0;
  // The keys (variable v of data set s at v * nSets + s) that have a missing
  // value (NaN) somewhere in the data; none where not given.
  MissingKeys missing{};
};

// The row (of width values) that 0-based sample position k of data set s
// reads.
inline const double* sampleRow(const TreeData& t, Index width, int s, Index k) {
  return t.xSample +
         width * (t.rowCase ? static_cast<Index>(t.rowCase[s + k * t.nSets]) : k);
}

// A cut point found in a carried list and not read yet: the midpoint of
// candidate var's values at the gap's two sample positions of its data set.
// Only the cut that ends up as the node's split point is read (var < 0: none,
// the cut point is a value).
struct PendingCut {
  int var;
  ListedGap gap;
};
const PendingCut NoPendingCut{-1, ListedGap{0, 0}};

// Per-node bookkeeping of the search (the draw, the current candidate's gains
// and cut points, the split points carried from candidate to candidate and
// the best candidate's gains, each cut point with its pending read), kept
// apart from the slot arrays so that the threaded engine can give every
// worker its own bookkeeping over shared slots.
template <class Draw>
struct SearchBook {
  Draw draw;
  double* candGain = nullptr;
  double* candSplit = nullptr;
  double* carriedSplit = nullptr;
  double* winGain = nullptr;
  unsigned char* candSide = nullptr;  // 1: the cut sends missing values left
  unsigned char* winSide = nullptr;
  PendingCut* candCut = nullptr;
  PendingCut* carriedCut = nullptr;
  PendingCut* winCut = nullptr;

  explicit SearchBook(const Draw& d) : draw(d) {}
  void carve(Carver& c, int nSets) {
    draw.carve(c);
    candGain = c.take<double>(nSets);
    candSplit = c.take<double>(nSets);
    carriedSplit = c.take<double>(nSets);
    winGain = c.take<double>(nSets);
    candSide = c.take<unsigned char>(nSets);
    winSide = c.take<unsigned char>(nSets);
    candCut = c.take<PendingCut>(nSets);
    carriedCut = c.take<PendingCut>(nSets);
    winCut = c.take<PendingCut>(nSets);
  }
};

// Scratch of the search, sized by the tree's sample and reused for every node.
template <class Draw>
struct SearchScratch {
  Index sampleCap = 0;
  int nSets = 0;
  SearchBook<Draw> book;
  CandidateSlots slots;
  double* bestValue = nullptr;  // slotValue of the best candidate so far

  SearchScratch(Index cap, int sets, const Draw& d)
      : sampleCap(cap), nSets(sets), book(d) {}

  void carve(Carver& c) {
    book.carve(c, nSets);
    slots.carve(c, sampleCap, nSets);
    bestValue = c.take<double>(sampleCap * nSets);
  }
};

// The responses of the node's slots in every open data set. They do not
// depend on the candidate: gathered once per node where the slots stay the
// same.
inline void gatherResponses(const TreeData& t, const NodeArgs& n,
                            double* slotY) {
  for (int s = 0; s < t.nSets; ++s)
    if (n.open(s))
      gatherColumn(t.ySample + s, t.nSets, t.caseIndex + s, t.nSets,
                   n.nodeStart[s], n.nodeEnd[s],
                   slotY + static_cast<Index>(s) * t.sampleCap);
}

// A hint that what p points to will be read soon (none where the compiler
// has no such builtin).
inline void prefetchRead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Slots between a member draw and the read of its value.
const int MemberReadLag = 16;

// The values of the member columns that variable v's group draws for the
// node's slots lo..hi of the last data set, whose sample rows start at x
// (sample position p's row the p-th, or, where rowCase is given, that of
// case rowCase[(p - 1) * nSets]): one uniform per slot in slot order, the
// value written to setValue[l] (and, with sortedValue, as the input of R's
// sort: the value again and the 1-based slot number). A draw is an opaque call, and a read of the sample's
// rows right after it would wait for its cache miss alone: so each value's
// row is prefetched as soon as its member is drawn, its place kept in cell
// (indexed by slot), and read MemberReadLag draws later, while the misses of
// the slots between are being served. Plain rows have no member columns.
template <class Uniforms>
void readMembers(const PlainRows&, const double*, const int*, const int*,
                 Index, int, int, int, Uniforms&, const double**, double*,
                 double*, int*) {}

template <class Uniforms>
void readMembers(const GroupedRows& rows, const double* x, const int* rowCase,
                 const int* index, Index nSets, int v, int lo, int hi,
                 Uniforms& uniforms, const double** cell, double* setValue,
                 double* sortedValue, int* sortOrder) {
  // Held in locals: after a draw, an opaque call, anything read through a
  // pointer would be read again.
  const Index width = rows.rowWidth();
  const GroupedRows::Group group = rows.group(v);
  const int lag = MemberReadLag;
  const auto put = [=](int l) {
    const double value = *cell[l];
    setValue[l] = value;
    if (sortedValue) {
      sortedValue[l] = value;
      sortOrder[l] = l + 1;
    }
  };
  for (int l = lo; l <= hi; ++l) {
    const double u = uniforms();
    const Index p = index[l * nSets] - 1;
    const Index row = rowCase ? rowCase[p * nSets] : p;
    const double* at = x + row * width + group.member(u);
    prefetchRead(at);
    cell[l] = at;
    if (l - lag >= lo) put(l - lag);
  }
  for (int l = hi - lag + 1 > lo ? hi - lag + 1 : lo; l <= hi; ++l) put(l);
}

// Reads candidate v's values of the node's slots in data set s into
// slotValue's run of that data set (and, with sortedValue and sortOrder, the
// input of R's sort too: the values again and the 1-based slot numbers):
// straight from the sample's rows where the data set's values are fixed,
// otherwise the member columns that Rows draws from uniforms (readMembers,
// with cell as its scratch).
template <class Rows, class Uniforms>
void readSet(const TreeData& t, const NodeArgs& n, const Rows& rows,
             double* slotValue, int v, int s, Uniforms& uniforms,
             const double** cell, double* sortedValue, int* sortOrder) {
  const Index nSets = t.nSets;
  const Index width = rows.rowWidth();
  const int* index = t.caseIndex + s;
  const int lo = n.nodeStart[s];
  const int hi = n.nodeEnd[s];
  double* setValue = slotValue + static_cast<Index>(s) * t.sampleCap;
  const Index offset = rows.setOffset(s);
  if (rows.fixedValues(s)) {
    const double* column = t.xSample + offset + v;
    if (t.rowCase)
      gatherColumnInPlace(column, width, t.rowCase + s, nSets, index, nSets, lo,
                          hi, setValue, sortedValue, sortOrder);
    else if (sortedValue)
      gatherColumnForSort(column, width, index, nSets, lo, hi, setValue,
                          sortedValue, sortOrder);
    else
      gatherColumn(column, width, index, nSets, lo, hi, setValue);
    return;
  }
  readMembers(rows, t.xSample + offset, t.rowCase ? t.rowCase + s : nullptr,
              index, nSets, v, lo, hi, uniforms, cell, setValue, sortedValue,
              sortOrder);
}

// Reads candidate v's values of the node's slots in data set s into
// slotValue's run of that data set (cell: scratch of sampleCap pointers for
// the member draws).
template <class Rows, class Uniforms>
void gatherSet(const TreeData& t, const NodeArgs& n, const Rows& rows,
               double* slotValue, int v, int s, Uniforms& uniforms,
               const double** cell) {
  readSet(t, n, rows, slotValue, v, s, uniforms, cell, nullptr, nullptr);
}

// The same, also written as the input of R's sort.
template <class Rows, class Uniforms>
void gatherSetForSort(const TreeData& t, const NodeArgs& n, const Rows& rows,
                      const CandidateSlots& c, int v, int s,
                      Uniforms& uniforms) {
  readSet(t, n, rows, c.slotValue, v, s, uniforms, c.memberDraws,
          c.sortedValue, c.sortOrder);
}

// The same for every open data set.
template <class Rows, class Uniforms>
void gatherCandidate(const TreeData& t, const NodeArgs& n, const Rows& rows,
                     double* slotValue, int v, Uniforms& uniforms,
                     const double** cell) {
  for (int s = 0; s < t.nSets; ++s)
    if (n.open(s)) gatherSet(t, n, rows, slotValue, v, s, uniforms, cell);
}

// Whether candidate v is read from the carried list in data set s (order is
// null outside a tree).
inline bool listed(const TreeData& t, const CarriedOrder* order, int v, int s) {
  return order && order->of(v * t.nSets + s) != KeyOrder::None;
}

// Candidate v's values at sample position id of data set s, and the
// responses there.
template <class Rows>
auto valuesOf(const TreeData& t, const Rows& rows, int v, int s) {
  const Index width = rows.rowWidth();
  const Index at = rows.setOffset(s) + v;
  return [&t, width, at, s](std::uint32_t id) {
    return sampleRow(t, width, s, id)[at];
  };
}
inline auto responsesOf(const TreeData& t, int s) {
  return [&t, s](std::uint32_t id) {
    return t.ySample[s + static_cast<Index>(id) * t.nSets];
  };
}

// The best cut of every open data set for candidate v: from the carried list
// where the data set has one for v, otherwise (and where the list's node
// needs R's sort) from its values, gathered into c's slots in data set
// order, so that member columns are drawn in the same order as ever. The
// node's responses must be in c's slots. gain[s] must start at 0.0; split[s]
// is written only where a positive gain is found, and a cut found in a list
// only as cut[s] (which must start as NoPendingCut; cut may be null where
// order is). A key with missing values somewhere in the data is scanned with
// the missing cases on one side of every cut (engine/missing_values.h;
// side[s] = 1 where they go left, written with split[s]). Returns whether every open data set's values were
// gathered.
template <class Rows, class Uniforms>
bool evaluateSets(const TreeData& t, const NodeArgs& n, const Rows& rows,
                  const CandidateSlots& c, int v, Uniforms& uniforms,
                  const CarriedOrder* order, double* gain, double* split,
                  PendingCut* cut, unsigned char* side) {
  const int nSets = t.nSets;
  bool gathered = true;
  for (int s = 0; s < nSets; ++s) {
    if (!n.open(s)) continue;
    const int lo = n.nodeStart[s];
    const int hi = n.nodeEnd[s];
    const Index run = static_cast<Index>(s) * t.sampleCap;
    const int key = v * nSets + s;
    if (t.missing.of(key)) {
      // from the list of the observed cases where the data set keeps one
      const bool fromList = t.nClasses == 0 && listed(t, order, v, s);
      MissingCut m;
      if (fromList &&
          scanListWithMissing(*order, key, lo, hi, SampleResponses{t.ySample + s, nSets},
                              valuesOf(t, rows, v, s), n.nodeSum[s], n.nodeCount[s],
                              m) != CarriedScan::NeedsSort) {
        gathered = false;
      } else {
        gatherSet(t, n, rows, c.slotValue, v, s, uniforms, c.memberDraws);
        m = bestCutWithMissing(c.slotValue + run, c.slotY + run, lo, hi, n.nodeSum[s],
                               n.nodeCount[s], t.nClasses,
                               t.missing.scorePicksSide(t.nClasses), c.sortedValue,
                               c.sortOrder, fromList ? nullptr : &c.sort, key);
      }
      if (m.best > gain[s]) {
        gain[s] = m.best;
        split[s] = m.threshold;
        side[s] = m.missingLeft;
      }
      continue;
    }
    if (t.nClasses > 0 && listed(t, order, v, s)) {
      // the same cut as after a sort, read from the list
      bool found = false;
      ListedGap gap{};
      scanKeyClasses(*order, key, lo, hi, SampleResponses{t.ySample + s, nSets},
                     t.nClasses, gain[s], found, gap);
      if (found) cut[s] = PendingCut{v, gap};
      gathered = false;
      continue;
    }
    if (t.nClasses > 0) {
      // each data set's Gini decrease, scored as the regression gains are
      gatherSet(t, n, rows, c.slotValue, v, s, uniforms, c.memberDraws);
      sortAndScanClasses(c.slotValue + run, c.slotY + run, lo, hi, t.nClasses,
                         c.sortedValue, c.sortOrder, SortInput::FromSlots,
                         c.sort, gain[s], split[s]);
      continue;
    }
    if (listed(t, order, v, s)) {
      bool found = false;
      ListedGap gap{};
      const CarriedScan scan =
          scanKeyGap(*order, key, lo, hi, SampleResponses{t.ySample + s, nSets},
                     n.nodeSum[s], n.nodeCount[s], gain[s], found, gap);
      if (scan != CarriedScan::NeedsSort) {
        if (found) cut[s] = PendingCut{v, gap};
        gathered = false;
        continue;
      }
      gatherSetForSort(t, n, rows, c, v, s, uniforms);
      sortAndScanPlain(c.slotValue + run, c.slotY + run, lo, hi, n.nodeSum[s],
                       n.nodeCount[s], c.sortedValue, c.sortOrder,
                       SortInput::Gathered, gain[s], split[s]);
      continue;
    }
    // A key that needed R's sort before has its values gathered straight
    // into that sort's input as well.
    const bool forSort = tieProne(c.sort, key);
    if (forSort)
      gatherSetForSort(t, n, rows, c, v, s, uniforms);
    else
      gatherSet(t, n, rows, c.slotValue, v, s, uniforms, c.memberDraws);
    sortAndScan(c.slotValue + run, c.slotY + run, lo, hi, n.nodeSum[s],
                n.nodeCount[s], c.sortedValue, c.sortOrder,
                forSort ? SortInput::Gathered : SortInput::FromSlots, c.sort,
                key, gain[s], split[s]);
  }
  return gathered;
}

inline double jointScore(const TreeData& t, const NodeArgs& n,
                         const double* gain) {
  double score = 0.0;
  for (int s = 0; s < t.nSets; ++s) {
    if (n.open(s)) score += t.setWeight[s] * gain[s];
  }
  return score / t.nSets;
}

template <class Draw>
void beginSearch(const NodeArgs& n, SearchBook<Draw>& b, int nSets) {
  *n.splitVar = -1;
  b.draw.reset();
  for (int s = 0; s < nSets; ++s) {
    b.carriedSplit[s] = 0.0;
    b.winGain[s] = 0.0;
    b.winSide[s] = 0;
    b.carriedCut[s] = NoPendingCut;
    b.winCut[s] = NoPendingCut;
  }
}

// The rule that takes a node's candidates in draw order, for the sequential
// and the threaded search alike. Candidate v has gains gain[s] and cut points
// split[s] (or, where cut is not null and cut[s].var >= 0, the pending cut
// cut[s]), valid where gain[s] > 0. A data set's carried split point moves
// to the candidate's only where it gained; a strictly greater score than
// best makes v the best so far, with the carried split points; its missing
// values go where side[s] says in the data sets where it gained, elsewhere
// right. Returns whether it did.
template <class Draw>
bool takeCandidate(const TreeData& t, const NodeArgs& n, SearchBook<Draw>& b,
                   const double* gain, const double* split,
                   const PendingCut* cut, const unsigned char* side, int v,
                   double& best) {
  for (int s = 0; s < t.nSets; ++s)
    if (n.open(s) && gain[s] > 0.0) {
      b.carriedSplit[s] = split[s];
      b.carriedCut[s] = cut ? cut[s] : NoPendingCut;
    }
  const double score = jointScore(t, n, gain);
  if (!(score > best)) return false;
  best = score;
  *n.splitVar = v + 1;
  for (int s = 0; s < t.nSets; ++s) {
    if (!n.open(s)) continue;
    n.splitPoint[s] = b.carriedSplit[s];
    b.winCut[s] = b.carriedCut[s];
    b.winGain[s] = gain[s];
    b.winSide[s] = gain[s] > 0.0 && side[s];
  }
  return true;
}

// Reads the split points that the winner left pending: the midpoint of the
// two values of each gap, as the list scan would have computed it.
template <class Draw, class Rows>
void readPendingCuts(const TreeData& t, const NodeArgs& n, const Rows& rows,
                     const SearchBook<Draw>& b) {
  if (*n.splitVar == -1) return;
  for (int s = 0; s < t.nSets; ++s) {
    const PendingCut& cut = b.winCut[s];
    if (!n.open(s) || cut.var < 0) continue;
    const auto value = valuesOf(t, rows, cut.var, s);
    n.splitPoint[s] = midpoint(value(cut.gap.below), value(cut.gap.above));
  }
}

// Writes the winner's partition of data set s into caseIndex and returns the
// last slot of the left child, clamped so that a node of two or more cases
// gives both children at least one slot. buffer is indexed by slot.
inline int partitionSet(const TreeData& t, const NodeArgs& n,
                        const double* bestValue, int* buffer, int s,
                        bool missingLeft) {
  const int lo = n.nodeStart[s];
  const int hi = n.nodeEnd[s];
  const double* value = bestValue + static_cast<Index>(s) * t.sampleCap;
  const int nLeft = partitionSlots(t.caseIndex + s, t.nSets, lo, hi, value,
                                   n.splitPoint[s], buffer, missingLeft) - lo;
  int end = host::larger(lo + nLeft - 1, lo);
  if (end >= hi) end = hi - 1;
  return end;
}

// The no-split report, or the winner's gains and partitions, carried into
// the tree's lists where there are some (order is null outside a tree).
template <class Draw>
void finishSearch(const TreeData& t, const NodeArgs& n,
                  const SearchBook<Draw>& b, const double* bestValue,
                  int* buffer, const CarriedOrder* order) {
  if (*n.splitVar == -1) {
    *n.noSplit = 1;
    return;
  }
  const Index nSets = t.nSets;
  for (int s = 0; s < t.nSets; ++s) {
    if (!n.open(s)) continue;
    n.bestGain[s] = b.winGain[s];
    n.splitEnd[s] = partitionSet(t, n, bestValue, buffer, s, b.winSide[s] != 0);
    if (n.missingLeft) n.missingLeft[s] = b.winSide[s];
    if (order)
      carrySplit(*order, s, t.nSets, n.nodeStart[s], n.splitEnd[s],
                 n.nodeEnd[s],
                 [&](int l) { return t.caseIndex[s + l * nSets] - 1; });
  }
}

// The search of one node, candidate after candidate, with the uniforms taken
// from uniforms in stream order; order holds the tree's carried lists, or is
// null for a node searched without its tree.
template <class Draw, class Rows, class Uniforms>
void searchNode(const TreeData& t, const NodeArgs& n, const Rows& rows,
                SearchBook<Draw>& b, const CandidateSlots& c,
                double* bestValue, Uniforms& uniforms,
                const CarriedOrder* order) {
  const int nSets = t.nSets;
  CandidateSlots slots = c;
  double* best = bestValue;
  beginSearch(n, b, nSets);
  gatherResponses(t, n, slots.slotY);
  double bestScore = 0.0;
  int partlyGathered = -1;
  for (int j = 0; j < t.nTry; ++j) {
    const int v = b.draw.next(uniforms);
    for (int s = 0; s < nSets; ++s) {
      b.candGain[s] = b.candSplit[s] = 0.0;
      b.candCut[s] = NoPendingCut;
      b.candSide[s] = 0;
    }
    const bool gathered = evaluateSets(t, n, rows, slots, v, uniforms, order,
                                       b.candGain, b.candSplit, b.candCut,
                                       b.candSide);
    if (takeCandidate(t, n, b, b.candGain, b.candSplit, b.candCut, b.candSide,
                      v, bestScore)) {
      // The candidate's values become the best ones; the old best buffer
      // takes the next candidate's values, which the gather writes for the
      // node's slots of every open data set. Both buffers are only read over
      // those slots, so which one ends up holding the winner is of no
      // consequence. A winner read from carried lists somewhere has those
      // data sets gathered once the search is over.
      std::swap(slots.slotValue, best);
      partlyGathered = gathered ? -1 : v;
    }
  }
  if (partlyGathered >= 0)
    for (int s = 0; s < nSets; ++s)
      // Only data sets whose values are fixed have lists: no member draws.
      if (n.open(s) && listed(t, order, partlyGathered, s))
        gatherSet(t, n, rows, best, partlyGathered, s, uniforms,
                  slots.memberDraws);
  readPendingCuts(t, n, rows, b);
  finishSearch(t, n, b, best, slots.sortOrder, order);
}

template <class Draw, class Rows>
void findBestSplit(const TreeData& t, const NodeArgs& n, const Rows& rows,
                   SearchScratch<Draw>& w) {
  StreamUniforms stream;
  searchNode(t, n, rows, w.book, w.slots, w.bestValue, stream, nullptr);
}

// The carried lists of a tree whose case index is still the identity, data
// set s with size[s] cases at the root (0 where its root is not open): the
// keys of data sets whose values are fixed get their values in sample order
// in their list's place, row by row; then each key's list is built
// (buildKeyOrder over key, which may run on several threads at once).
// Returns whether the other data sets' values hold a NaN.
template <class Rows>
bool transposeSample(const TreeData& t, const Rows& rows,
                     const CarriedOrder& order, const int* size) {
  const Index width = rows.rowWidth();
  const Index cap = order.sampleCap;
  double* columns = order.column(0);
  bool sawNaN = false;
  for (int s = 0; s < t.nSets; ++s) {
    const Index offset = rows.setOffset(s);
    if (!rows.fixedValues(s)) {
      for (Index p = 0; p < size[s]; ++p) {
        const double* row = sampleRow(t, width, s, p) + offset;
        for (Index j = 0; j < rows.setWidth(s); ++j) {
          const double v = row[j];
          sawNaN |= v != v;
        }
      }
      continue;
    }
    for (Index p = 0; p < size[s]; ++p) {
      const double* row = sampleRow(t, width, s, p) + offset;
      for (int v = 0; v < t.nVars; ++v)
        columns[(static_cast<Index>(v) * t.nSets + s) * cap + p] = row[v];
    }
  }
  return sawNaN;
}

// A key with missing values keeps the list of its observed cases in a
// regression tree.
template <class Rows>
void buildKeyOrder(const TreeData& t, const Rows& rows,
                   const CarriedOrder& order, const int* size, int key,
                   const CandidateSlots& slots) {
  const int s = key % t.nSets;
  // class trees, and the score's choice of side, scan a key with missing
  // values after a sort
  if (!rows.fixedValues(s) || size[s] == 0 ||
      (t.missing.of(key) && (t.nClasses > 0 || t.missing.scorePicksSide(0)))) {
    order.keyOrder[key] = KeyOrder::None;
    return;
  }
  if (t.missing.of(key)) {
    order.keyOrder[key] =
        buildKeyOrderWithMissing(order.column(key), responsesOf(t, s), size[s],
                                 order.list(key), slots.sort, slots.sortedValue);
    return;
  }
  // Equal values with mixed classes cost the class scan nothing: every
  // list is kept.
  const auto sameClass = [](std::uint32_t) { return 0.0; };
  order.keyOrder[key] =
      t.nClasses > 0
          ? buildKeyOrder(order.column(key), sameClass, size[s], order.list(key),
                          slots.sort, slots.sortedValue)
          : buildKeyOrder(order.column(key), responsesOf(t, s), size[s],
                          order.list(key), slots.sort, slots.sortedValue);
}

// The same for a key with missing values in a tree whose other lists are
// read off the call's order (which keeps none for it): its values in
// sample order are copied first.
template <class Rows>
void buildMissingKeyOrder(const TreeData& t, const Rows& rows,
                          const CarriedOrder& order, const int* size, int key,
                          const CandidateSlots& slots) {
  const int s = key % t.nSets;
  if (rows.fixedValues(s) && t.nClasses == 0) {
    const auto value = valuesOf(t, rows, key / t.nSets, s);
    double* column = order.column(key);
    for (Index p = 0; p < size[s]; ++p) column[p] = value(static_cast<std::uint32_t>(p));
  }
  buildKeyOrder(t, rows, order, size, key, slots);
}

}  // namespace joint
}  // namespace talvo

#endif
