// Helpers that turn the positional argument lists of the joint entry points
// into the engine's structures; each method's entry points are then a few
// lines long.
#ifndef TALVO_JOINT_ADAPTERS_H
#define TALVO_JOINT_ADAPTERS_H

#include "joint_forest.h"

namespace talvo {
namespace joint {

// Bundles the drivers' pointers without copying what they point to, so the caller's arrays must
// outlive the struct and results land directly in them. Scalars stay pointers too: runForest,
// given a traceEvery of 0, writes nTrees + 1 back through it.
inline JointForestArgs forestArgs(
    double* xData, double* yData, double* setWeight, int* dims, int* setSize,
    int* sampleCap, int* terminalSize, int* maxNodes, int* nTrees, int* nTry,
    int* impFlags, int* traceEvery, int* proximityFlag,
    double* casePrediction, double* importance, double* caseImportance,
    double* proximity, int* treeSize, int* nodeStatus, int* leftChild,
    int* rightChild, double* nodeValue, int* splitVar, double* splitPoint,
    int* keepFlags, int* withReplacement, int* hasTest, int* nTest,
    int* hasTestLabels, double* testPrediction, double* testProximity,
    int* oobCount, int* inBag, int* nSets) {
  // The braces fill the fields by position, and many neighbours share a type, so two swapped names
  // would still compile and silently exchange their arrays.
  return JointForestArgs{xData,         yData,          setWeight,     dims,
                         setSize,       sampleCap,      terminalSize,  maxNodes,
                         nTrees,        nTry,           impFlags,      traceEvery,
                         proximityFlag, casePrediction, importance,    caseImportance,
                         proximity,     treeSize,       nodeStatus,    leftChild,
                         rightChild,    nodeValue,      splitVar,      splitPoint,
                         keepFlags,     withReplacement, hasTest,      nTest,
                         hasTestLabels, testPrediction, testProximity, oobCount,
                         inBag,         nSets};
}

// The position-by-position argument list shared by the joint drivers, as
// forwarded by the entry points (ignored positions dropped).
#define TALVO_JOINT_FOREST_ARGS                                              \
  xData, yData, setWeight, dims, setSize, sampleCap, terminalSize, maxNodes, \
      nTrees, nTry, impFlags, traceEvery, proximityFlag, casePrediction,     \
      importance, caseImportance, proximity, treeSize, nodeStatus,           \
      leftChild, rightChild, nodeValue, splitVar, splitPoint, keepFlags,     \
      withReplacement, hasTest, nTest, hasTestLabels, testPrediction,        \
      testProximity, oobCount, inBag, nSets

// caseIndex holds 1-based sample positions, slot l of data set s at s + l * nSets; the search
// permutes it in place as it partitions a node.
inline TreeData treeData(double* xSample, double* ySample, int* caseIndex,
                         int nVars, int nSets, int sampleCap, int nTry,
                         double* setWeight) {
  // The last field, rowCase, is not listed and keeps its null default, so sampleRow takes sample
  // position k as row k of xSample.
  return TreeData{xSample, ySample, caseIndex, nVars,
                  nSets,   sampleCap, nTry,   setWeight};
}

// nodeStatus is the whole tree's table, not the node's entry: with maxNodes 10, node 2 of data set
// 1 is read at 2 + 1 * 10 = 12, so node counts from 0.
inline NodeArgs nodeArgs(int* nodeStart, int* nodeEnd, double* nodeSum,
                         int* nodeCount, int* nodeStatus, int maxNodes,
                         int node, int* splitVar, double* bestGain,
                         double* splitPoint, int* splitEnd, int* noSplit) {
  // The search sets noSplit to 1 when no candidate scores above zero and otherwise leaves it as
  // passed, so it must be cleared beforehand.
  return NodeArgs{nodeStart, nodeEnd,  nodeSum,    nodeCount,
                  nodeStatus, maxNodes, node,      splitVar,
                  bestGain,  splitPoint, splitEnd, noSplit};
}

// The pointers must already stand at the tree's own slices, treeSize at its single cell, since no
// tree number is passed along.
inline TreeRecord treeRecord(int* leftChild, int* rightChild,
                             double* splitPoint, int* nodeStatus,
                             int* splitVar, int* treeSize, int maxNodes) {
  return TreeRecord{leftChild, rightChild, splitPoint, nodeStatus,
                    splitVar,  treeSize,   maxNodes};
}

}  // namespace joint
}  // namespace talvo

#endif
