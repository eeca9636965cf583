// .C entry points used only by the package's own R interface. They share the
// engine with the specified drivers and add what the interface needs: node
// values and per-data-set bootstrap counts of joint trees, and prediction
// with whole stored forests.
#ifndef TALVO_INTERFACE_ENTRY_POINTS_H
#define TALVO_INTERFACE_ENTRY_POINTS_H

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
//      set s in tree t, at (t*nSets + s)*nCases + c.
void Talvo_growJoint(double* xData, double* yData, double* setWeight, int* dims,
                     int* setSize, int* sampleCap, int* terminalSize,
                     int* maxNodes, int* nTrees, int* nTry, int* impFlags,
                     int* catCount, void* a13, int* traceEvery,
                     int* proximityFlag, int* oobProximityFlag, void* a17,
                     double* casePrediction, double* importance,
                     double* caseImportance, void* a21, double* proximity,
                     int* treeSize, int* nodeStatus, int* leftChild,
                     int* rightChild, double* nodeValue, int* splitVar,
                     double* splitPoint, void* a30, int* keepFlags,
                     int* withReplacement, int* hasTest, void* a34, int* nTest,
                     void* a36, int* hasTestLabels, double* testPrediction,
                     double* testProximity, void* a40, void* a41, int* oobCount,
                     int* inBag, int* nSets, int* options, double* varWeight,
                     int* groupSize, int* groupStart, int* inBagCount);

// Arguments 1-42 as Dulmoc_regRF; then 43 options int[2]: raw sums and
// threads, as for Talvo_growJoint.
void Talvo_growSingle(double* xData, double* yData, int* dims, int* sampleSize,
                      int* terminalSize, int* maxNodes, int* nTrees, int* nTry,
                      int* impFlags, int* catCount, void* a11, int* traceEvery,
                      int* proximityFlag, int* oobProximityFlag, void* a15,
                      double* casePrediction, double* importance,
                      double* caseImportance, void* a19, double* proximity,
                      int* treeSize, int* nodeStatus, int* leftChild,
                      int* rightChild, double* nodeMean, int* splitVar,
                      double* splitPoint, void* a28, int* keepFlags,
                      int* withReplacement, int* hasTest, void* a32,
                      int* nTest, void* a34, int* hasTestLabels,
                      double* testPrediction, double* testProximity, void* a38,
                      void* a39, int* oobCount, int* inBag, double* varWeight,
                      int* options);

// Per-tree predictions of a stored joint forest (trees kept, nodeValue
// filled). dims: nCases, nVars, nSets, maxNodes, nTrees. prediction and
// leafNode: element s + nSets*c + nSets*nCases*t.
void Talvo_predictJoint(double* xData, int* dims, int* leftChild,
                        int* rightChild, int* nodeStatus, double* splitPoint,
                        double* nodeValue, int* splitVar, double* prediction,
                        int* leafNode);

// Per-tree predictions of a stored single-data-set forest, categorical splits
// read as packed category sets. dims: nCases, nVars, maxNodes, nTrees.
// prediction: element c + nCases*t.
void Talvo_predictSingle(double* xData, int* dims, int* catCount,
                         int* leftChild, int* rightChild, int* nodeStatus,
                         double* splitPoint, double* nodeMean, int* splitVar,
                         double* prediction);

// permuteOOB with R's random number state fetched and handed back.
void Talvo_permuteOOB(int* varIndex, double* xData, int* inBag, int* nCases,
                      int* nVars, int* setIndex, int* nSets);

// Out-of-bag permutation importance of a run of stored joint trees (node
// values filled). dims: nCases, nVars, nSets, maxNodes, nTrees. inBagCount as
// Talvo_growJoint returns it. For each tree, data set and variable, the
// increase of the out-of-bag mean squared error after permuteOOB is added to
// increase[v + s*nVars]; treesUsed[s] counts the trees with out-of-bag cases
// in data set s. treeIncrease[v + s*nVars + nVars*nSets*t] receives tree t's
// own increase (NaN when the tree has no out-of-bag case in data set s). R's
// random number state is fetched and handed back.
void Talvo_oobImportanceJoint(double* xData, double* yData, int* dims,
                              int* setSize, int* leftChild, int* rightChild,
                              int* nodeStatus, double* splitPoint,
                              double* nodeValue, int* splitVar,
                              int* inBagCount, double* increase,
                              int* treesUsed, double* treeIncrease);

// The same for a stored single-data-set forest. dims: nCases, nVars,
// maxNodes, nTrees; inBag: the in-bag flags of every tree, t*nCases + c;
// treeIncrease: v + nVars*t.
void Talvo_oobImportanceSingle(double* xData, double* yData, int* dims,
                               int* catCount, int* leftChild, int* rightChild,
                               int* nodeStatus, double* splitPoint,
                               double* nodeMean, int* splitVar, int* inBag,
                               double* increase, int* treesUsed,
                               double* treeIncrease);
}

#endif
