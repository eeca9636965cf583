// The weighted single-data-set forest: split search, grower and driver.
#ifndef TALVO_SINGLE_ENGINE_H
#define TALVO_SINGLE_ENGINE_H

#include "engine/candidate_draw.h"
#include "engine/candidate_slots.h"
#include "engine/carried_order.h"
#include "engine/driver_args.h"
#include "engine/driver_common.h"
#include "engine/missing_values.h"
#include "engine/node_scan.h"
#include "engine/sorted_scan.h"
#include "engine/workspace.h"

namespace talvo {
namespace single {

const int MaxCategories = 32;

struct SampleData {
  const double* xSample;  // value of variable v at position p: v + nVars*(p-1)
  const double* ySample;
  int* caseIndex;
  int nVars;
  int sampleSize;
  int nTry;
  const int* catCount;
  // Where set, xSample is the whole data, a row of nVars values per case,
  // and the row of 0-based sample position k is that of case rowCase[k]:
  // the sample is read where it lies instead of being copied.
  const int* rowCase = nullptr;
  // 0 for a numeric response; otherwise the number of classes, and every
  // response is a 0-based class code (see class_scan.h).
  int nClasses = 0;
  // The variables that have a missing value (NaN) somewhere in the data;
  // none where not given.
  MissingKeys missing{};
};

// The nVars values of 0-based sample position k.
inline const double* sampleRow(const SampleData& d, Index k) {
  return d.xSample + d.nVars * (d.rowCase ? static_cast<Index>(d.rowCase[k]) : k);
}

struct SearchResult {
  int* splitVar;
  double* bestGain;
  double* splitPoint;
  int* splitEnd;
  int* noSplit;
  int* missingLeft = nullptr;  // 1: missing values of the winner go left
};

// Scratch of the search, sized by the sample and reused for every node.
struct SearchScratch {
  int sampleSize;
  CandidateList list;
  const double* varWeight;
  CandidateSlots slots;
  double* bestValue = nullptr;

  SearchScratch(int size, int nVars, const double* weight)
      : sampleSize(size), varWeight(weight) {
    list.nVars = nVars;
  }
  void carve(Carver& c) {
    list.carve(c);
    slots.carve(c, sampleSize, 1);
    bestValue = c.take<double>(sampleSize);
  }
};

void findBestSplit(const SampleData& d, int nodeStart, int nodeEnd,
                   double nodeSum, int nodeCount, const SearchResult& out,
                   SearchScratch& w);

struct TreeRecord {
  int* leftChild;
  int* rightChild;
  double* splitPoint;
  double* nodeMean;
  int* nodeStatus;
  int* splitVar;
  int* treeSize;
  int maxNodes;
};

struct TreeWorkspace {
  int maxNodes;
  int* caseIndex = nullptr;
  int* nodeStart = nullptr;
  int* nodeCount = nullptr;
  SearchScratch search;
  CarriedOrder order;  // every numeric variable's order, carried down the tree
  ForestOrder* forest = nullptr;  // the call's order of all cases, if any
  bool keepsOrder = true;  // false: no memory for the lists (the threaded search)

  TreeWorkspace(int sampleSize, int nVars, int nodes, const double* weight)
      : maxNodes(nodes), search(sampleSize, nVars, weight) {}
  void carve(Carver& c) {
    caseIndex = c.take<int>(search.sampleSize);
    nodeStart = c.take<int>(maxNodes);
    nodeCount = c.take<int>(maxNodes);
    search.carve(c);
    order.carve(c, keepsOrder ? search.sampleSize : 0, search.list.nVars, 1);
  }
};

void growTree(const SampleData& d, const TreeRecord& rec, int terminalSize,
              double* purityGain, int* varUsed, TreeWorkspace& w);

// The positions of the public driver's argument list, by name.
struct SingleForestArgs {
  TALVO_ARG_FIELDS(TALVO_SINGLE_FOREST_ARGS)
};

// threads: workers that search the nodes of a tree; 1 runs the sequential
// search. The forest is the same for every number. inBagCounts: inBag holds
// the times each case was drawn instead of 0/1 flags. withMissing: xData may
// hold missing values (NaN), which the trees grow through.
void runForest(const SingleForestArgs& a, bool rawSums, int threads = 1,
               bool inBagCounts = false, bool withMissing = false,
               MissingSide side = MissingSide::ByKind);

}  // namespace single
}  // namespace talvo

#endif
