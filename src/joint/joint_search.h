// The joint split search, written once. The three joint methods differ only
// in how candidates are drawn (Draw) and where a candidate's values come from
// (Rows); both are small policies chosen at compile time.
#ifndef TALVO_JOINT_SEARCH_H
#define TALVO_JOINT_SEARCH_H

#include <utility>

#include "talvo/candidate_draw.h"
#include "talvo/host.h"
#include "talvo/node_scan.h"
#include "talvo/types.h"
#include "talvo/workspace.h"

namespace talvo {
namespace joint {

// Uniform draw without replacement: the drawn place is filled with the last
// available entry.
struct UniformDraw {
  int nVars = 0;
  int* varList = nullptr;
  int available = 0;

  void carve(Carver& c) { varList = c.take<int>(nVars); }
  void reset() {
    for (int j = 0; j < nVars; ++j) varList[j] = j;
    available = nVars;
  }
  int next() {
    const double u = host::uniform();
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
  void reset() { resetCandidates(list, varWeight, list.nVars); }
  int next() { return drawCandidate(list, true); }
};

// One row of nVars values per data set, variable fastest.
struct PlainRows {
  int nVars = 0;
  int nSets = 0;

  Index rowWidth() const { return static_cast<Index>(nVars) * nSets; }
  Index setOffset(int s) const { return static_cast<Index>(s) * nVars; }
  Index setWidth(int) const { return nVars; }
  double value(const double* row, int s, int v) const {
    return row[setOffset(s) + v];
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
  double value(const double* row, int s, int v) const {
    if (s < nSets - 1) return row[setOffset(s) + v];
    const double u = host::uniform();
    const Index member =
        groupStart[v] - 1 + static_cast<Index>(u * groupSize[v]);
    return row[setOffset(s) + member];
  }
};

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
};

// Scratch of the search, sized by the tree's sample and reused for every node.
// The per-slot arrays hold one run of sampleCap cells per data set (cell of
// slot l in data set s at s*sampleCap + l), so that the sort's copy and the
// scan of one data set read contiguous memory.
template <class Draw>
struct SearchScratch {
  Index sampleCap = 0;
  int nSets = 0;
  Draw draw;
  double* candGain = nullptr;
  double* candSplit = nullptr;
  double* winGain = nullptr;
  double* slotValue = nullptr;
  double* slotY = nullptr;
  double* bestValue = nullptr;
  double* sortedValue = nullptr;
  int* sortOrder = nullptr;

  SearchScratch(Index cap, int sets, const Draw& d)
      : sampleCap(cap), nSets(sets), draw(d) {}

  void carve(Carver& c) {
    const Index cells = sampleCap * nSets;
    draw.carve(c);
    candGain = c.take<double>(nSets);
    candSplit = c.take<double>(nSets);
    winGain = c.take<double>(nSets);
    slotValue = c.take<double>(cells);
    slotY = c.take<double>(cells);
    bestValue = c.take<double>(cells);
    sortedValue = c.take<double>(sampleCap);
    // One spare slot: the branch-free partition may write one past the run.
    sortOrder = c.take<int>(sampleCap + 1);
  }
};

// The responses of the node's slots do not depend on the candidate: they are
// gathered once per node.
template <class Draw>
void gatherResponses(const TreeData& t, const NodeArgs& n, SearchScratch<Draw>& w) {
  const Index nSets = t.nSets;
  for (int s = 0; s < t.nSets; ++s) {
    if (!n.open(s)) continue;
    double* slotY = w.slotY + s * w.sampleCap;
    for (int l = n.nodeStart[s]; l <= n.nodeEnd[s]; ++l) {
      const Index p = t.caseIndex[s + l * nSets];
      slotY[l] = t.ySample[s + (p - 1) * nSets];
    }
  }
}

template <class Draw, class Rows>
void gatherCandidate(const TreeData& t, const NodeArgs& n, const Rows& rows,
                     SearchScratch<Draw>& w, int v) {
  const Index nSets = t.nSets;
  const Index width = rows.rowWidth();
  for (int s = 0; s < t.nSets; ++s) {
    if (!n.open(s)) continue;
    double* slotValue = w.slotValue + s * w.sampleCap;
    for (int l = n.nodeStart[s]; l <= n.nodeEnd[s]; ++l) {
      const Index p = t.caseIndex[s + l * nSets];
      slotValue[l] = rows.value(t.xSample + (p - 1) * width, s, v);
    }
  }
}

// Writes the winner's partition of data set s into caseIndex and returns the
// last slot of the left child, clamped so that a node of two or more cases
// gives both children at least one slot.
template <class Draw>
int partitionSet(const TreeData& t, const NodeArgs& n, SearchScratch<Draw>& w,
                 int s) {
  const Index nSets = t.nSets;
  const int lo = n.nodeStart[s];
  const int hi = n.nodeEnd[s];
  const double cut = n.splitPoint[s];
  int* buffer = w.sortOrder;
  const double* bestValue = w.bestValue + s * w.sampleCap;
  // Branch-free, as in the single-data-set partition: a write that does not
  // advance is overwritten later or lands in the spare slot past the run.
  int filled = lo;
  for (int l = lo; l <= hi; ++l) {
    buffer[filled] = t.caseIndex[s + l * nSets];
    filled += bestValue[l] <= cut;
  }
  const int nLeft = filled - lo;
  for (int l = lo; l <= hi; ++l) {
    buffer[filled] = t.caseIndex[s + l * nSets];
    filled += bestValue[l] > cut;
  }
  int end = host::larger(lo + nLeft - 1, lo);
  if (end >= hi) end = hi - 1;
  for (int l = lo; l <= hi; ++l) t.caseIndex[s + l * nSets] = buffer[l];
  return end;
}

template <class Draw, class Rows>
void findBestSplit(const TreeData& t, const NodeArgs& n, const Rows& rows,
                   SearchScratch<Draw>& w) {
  const int nSets = t.nSets;
  *n.splitVar = -1;
  w.draw.reset();
  for (int s = 0; s < nSets; ++s) {
    w.candSplit[s] = 0.0;
    w.winGain[s] = 0.0;
  }
  double bestScore = 0.0;
  gatherResponses(t, n, w);

  for (int j = 0; j < t.nTry; ++j) {
    const int v = w.draw.next();
    for (int s = 0; s < nSets; ++s) w.candGain[s] = 0.0;
    gatherCandidate(t, n, rows, w, v);
    for (int s = 0; s < nSets; ++s) {
      if (!n.open(s)) continue;
      const int lo = n.nodeStart[s];
      const int hi = n.nodeEnd[s];
      if (!sortNodeValues(w.slotValue + s * w.sampleCap, 1, lo, hi,
                          w.sortedValue, w.sortOrder))
        continue;
      scanGaps(w.sortedValue, w.sortOrder, w.slotY + s * w.sampleCap, 1, lo, hi,
               n.nodeSum[s], n.nodeCount[s], w.candGain[s], w.candSplit[s]);
    }
    double score = 0.0;
    for (int s = 0; s < nSets; ++s) {
      if (n.open(s)) score += t.setWeight[s] * w.candGain[s];
    }
    score /= nSets;
    if (score > bestScore) {
      bestScore = score;
      *n.splitVar = v + 1;
      for (int s = 0; s < nSets; ++s) {
        if (!n.open(s)) continue;
        n.splitPoint[s] = w.candSplit[s];
        w.winGain[s] = w.candGain[s];
      }
      // The candidate's values become the best ones; the old best buffer
      // takes the next candidate's values, which the gather writes for the
      // node's slots of every open data set.
      std::swap(w.slotValue, w.bestValue);
    }
  }

  if (*n.splitVar == -1) {
    *n.noSplit = 1;
    return;
  }
  for (int s = 0; s < nSets; ++s) {
    if (!n.open(s)) continue;
    n.bestGain[s] = w.winGain[s];
    n.splitEnd[s] = partitionSet(t, n, w, s);
  }
}

}  // namespace joint
}  // namespace talvo

#endif
