#include <initializer_list>

#include "single_engine.h"

namespace talvo {
namespace single {

namespace {

double runMean(const SampleData& d, int from, int count) {
  return runningMean(count, [&](Index j) {
    return d.ySample[d.caseIndex[from + j] - 1];
  });
}

}  // namespace

void growTree(const SampleData& d, const TreeRecord& rec, int terminalSize,
              double* purityGain, int* varUsed, TreeWorkspace& w) {
  const int maxNodes = rec.maxNodes;
  for (int k = 0; k < maxNodes; ++k) {
    rec.nodeStatus[k] = StatusAbsent;
    w.nodeStart[k] = 0;
    w.nodeCount[k] = 0;
    rec.nodeMean[k] = 0.0;
  }
  for (int s = 0; s < d.sampleSize; ++s) d.caseIndex[s] = s + 1;
  w.nodeStart[0] = 0;
  w.nodeCount[0] = d.sampleSize;
  rec.nodeStatus[0] = StatusOpen;
  rec.nodeMean[0] = runMean(d, 0, d.sampleSize);

  int lastUsed = 0;
  for (int k = 0; k < maxNodes - 2 && k <= lastUsed && lastUsed < maxNodes - 2;
       ++k) {
    if (rec.nodeStatus[k] != StatusOpen) continue;
    const int start = w.nodeStart[k];
    const int count = w.nodeCount[k];
    const int end = start + count - 1;
    int splitVar = 0;
    double gain = 0.0;
    double splitPoint = 0.0;
    int splitEnd = 0;
    int noSplit = 0;
    findBestSplit(d, start, end, count * rec.nodeMean[k], count,
                  SearchResult{&splitVar, &gain, &splitPoint, &splitEnd, &noSplit},
                  w.search);
    if (noSplit == 1) {
      rec.nodeStatus[k] = StatusLeaf;
      continue;
    }
    rec.splitVar[k] = splitVar;
    varUsed[splitVar - 1] = 1;
    rec.splitPoint[k] = splitPoint;
    purityGain[splitVar - 1] += gain;
    rec.nodeStatus[k] = StatusInner;

    const int left = lastUsed + 1;
    const int right = lastUsed + 2;
    w.nodeCount[left] = splitEnd - start + 1;
    w.nodeStart[left] = start;
    w.nodeCount[right] = end - splitEnd;
    w.nodeStart[right] = splitEnd + 1;
    for (const int child : {left, right}) {
      rec.nodeMean[child] = runMean(d, w.nodeStart[child], w.nodeCount[child]);
      rec.nodeStatus[child] =
          w.nodeCount[child] <= terminalSize ? StatusLeaf : StatusOpen;
    }
    rec.leftChild[k] = left + 1;
    rec.rightChild[k] = right + 1;
    lastUsed = right;
  }

  int absent = 0;
  for (int k = 0; k < maxNodes; ++k) {
    if (rec.nodeStatus[k] == StatusAbsent) ++absent;
    if (rec.nodeStatus[k] == StatusOpen) rec.nodeStatus[k] = StatusLeaf;
  }
  *rec.treeSize = maxNodes - absent;
}

}  // namespace single
}  // namespace talvo
