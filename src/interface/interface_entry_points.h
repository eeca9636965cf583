// .C entry points used only by the package's own R interface. They share the
// engine with the public drivers and add what the interface needs: node
// values and per-data-set bootstrap counts of joint trees, and prediction
// with whole stored forests.
#ifndef TALVO_INTERFACE_ENTRY_POINTS_H
#define TALVO_INTERFACE_ENTRY_POINTS_H

#include "talvo/entry_points.h"

extern "C" {

// Arguments 1-44 as the joint drivers; then
//   45 options int[5]: method (0 joint, 1 weighted, 2 grouped),
//      fill nodeValue (argument 27) with node means, keep bootstrap counts,
//      raw sums (importance neither cleared nor divided by nTrees, so that a
//      forest grown in several calls equals one grown in a single call),
//      threads (searching the nodes of each tree; 1 or less runs the
//      sequential search; the forest and .Random.seed afterwards are the same
//      for every number);
//   46 varWeight (weighted), 47 groupSize, 48 groupStart (grouped);
//   49 inBagCount int[nTrees*nSets*nCases]: times case c was drawn for data
//      set s in tree t, at (t*nSets + s)*nCases + c;
//   50 sampleSize int[nSets]: cases drawn for data set s in every tree, from
//      1 to setSize[s] (setSize itself draws as the drivers do).
void Iface_growJoint(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS), int* options,
                     double* varWeight, int* groupSize, int* groupStart,
                     int* inBagCount, int* sampleSize);

// Arguments 1-42 as Dulmoc_regRF; then 43 options int[3]: raw sums and
// threads, as for Iface_growJoint, and in-bag counts (inBag, argument 41,
// then holds the times each case was drawn instead of 0/1 flags).
void Iface_growSingle(TALVO_PARAMS(TALVO_SINGLE_FOREST_ARGS), int* options);

// Per-tree predictions of a stored joint forest (trees kept, nodeValue
// filled). dims: nCases, nVars, nSets, maxNodes, nTrees. prediction and
// leafNode: element s + nSets*c + nSets*nCases*t.
void Iface_predictJoint(double* xData, int* dims, int* leftChild,
                        int* rightChild, int* nodeStatus, double* splitPoint,
                        double* nodeValue, int* splitVar, double* prediction,
                        int* leafNode);

// Per-tree predictions of a stored single-data-set forest, categorical splits
// read as packed category sets. dims: nCases, nVars, maxNodes, nTrees.
// prediction: element c + nCases*t.
void Iface_predictSingle(double* xData, int* dims, int* catCount,
                         int* leftChild, int* rightChild, int* nodeStatus,
                         double* splitPoint, double* nodeMean, int* splitVar,
                         double* prediction);

// permuteOOB with R's random number state fetched and handed back.
void Iface_permuteOOB(int* varIndex, double* xData, int* inBag, int* nCases,
                      int* nVars, int* setIndex, int* nSets);

// Out-of-bag permutation importance of a run of stored joint trees (node
// values filled). dims: nCases, nVars, nSets, maxNodes, nTrees. inBagCount as
// Iface_growJoint returns it. For each tree, data set and variable, the
// increase of the out-of-bag mean squared error after permuteOOB is added to
// increase[v + s*nVars]; treesUsed[s] counts the trees with out-of-bag cases
// in data set s. treeIncrease[v + s*nVars + nVars*nSets*t] receives tree t's
// own increase (NaN when the tree has no out-of-bag case in data set s). R's
// random number state is fetched and handed back.
void Iface_oobImportanceJoint(double* xData, double* yData, int* dims,
                              int* setSize, int* leftChild, int* rightChild,
                              int* nodeStatus, double* splitPoint,
                              double* nodeValue, int* splitVar,
                              int* inBagCount, double* increase,
                              int* treesUsed, double* treeIncrease);

// The same for a stored single-data-set forest. dims: nCases, nVars,
// maxNodes, nTrees; inBag: the in-bag flags of every tree, t*nCases + c;
// treeIncrease: v + nVars*t.
void Iface_oobImportanceSingle(double* xData, double* yData, int* dims,
                               int* catCount, int* leftChild, int* rightChild,
                               int* nodeStatus, double* splitPoint,
                               double* nodeMean, int* splitVar, int* inBag,
                               double* increase, int* treesUsed,
                               double* treeIncrease);
}

#endif
