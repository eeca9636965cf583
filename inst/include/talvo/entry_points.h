// Exported entry points. The forest drivers and unpack_ follow R's .C
// convention (every argument a pointer); the growers, split searches and the
// small routines take scalars by value and serve native callers.
#ifndef TALVO_ENTRY_POINTS_H
#define TALVO_ENTRY_POINTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Arrays and bit sets */
void zeroInt(int* x, int count);
void zeroDouble(double* x, int count);
unsigned int pack(int nBits, int* bits);
void unpack(int nBits, unsigned int packed, int* bits);
void unpack_(int* nBits, int* packed, int* bits);

/* Joint tree prediction and out-of-bag permutation */
void predictRegTree(double* xData, int nCases, int nVars, int* leftChild,
                    int* rightChild, int* nodeStatus, double* prediction,
                    double* splitPoint, double* nodeValue, int* splitVar,
                    void* unused11, void* unused12, int unused13, int* leafNode,
                    int nSets, int maxNodes);
void permuteOOB(int varIndex, double* xData, int* inBag, int nCases, int nVars,
                int setIndex, int nSets);

/* Joint forest */
void Kovin_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                         int nVars, int sampleCap, int* nodeStart, int* nodeEnd,
                         int* splitVar, double* bestGain, double* splitPoint,
                         int* splitEnd, int* noSplit, int nTry, double* nodeSum,
                         int* nodeCount, int* catCount, int nSets,
                         int* nodeStatus, int maxNodes, int node,
                         double* setWeight);
void Kovin_regTree(double* xSample, double* ySample, int nVars, int* setSize,
                   int sampleCap, int* leftChild, int* rightChild,
                   double* splitPoint, double* nodeValue, int* nodeStatus,
                   int maxNodes, int* treeSize, int terminalSize, int nTry,
                   int* splitVar, int* catCount, double* purityGain,
                   int* varUsed, int nSets, double* setWeight);
void Kovin_regRF(double* xData, double* yData, double* setWeight, int* dims,
                 int* setSize, int* sampleCap, int* terminalSize, int* maxNodes,
                 int* nTrees, int* nTry, int* impFlags, int* catCount,
                 void* a13, int* traceEvery, int* proximityFlag,
                 int* oobProximityFlag, void* a17, double* casePrediction,
                 double* importance, double* caseImportance, void* a21,
                 double* proximity, int* treeSize, int* nodeStatus,
                 int* leftChild, int* rightChild, double* nodeValue,
                 int* splitVar, double* splitPoint, void* a30, int* keepFlags,
                 int* withReplacement, int* hasTest, void* a34, int* nTest,
                 void* a36, int* hasTestLabels, double* testPrediction,
                 double* testProximity, void* a40, void* a41, int* oobCount,
                 int* inBag, int* nSets);

/* Weighted joint forest */
void Talvo_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                         int nVars, int sampleCap, int* nodeStart, int* nodeEnd,
                         int* splitVar, double* bestGain, double* splitPoint,
                         int* splitEnd, int* noSplit, int nTry, double* nodeSum,
                         int* nodeCount, int* catCount, int nSets,
                         int* nodeStatus, int maxNodes, int node,
                         double* setWeight, double* varWeight);
void Talvo_regTree(double* xSample, double* ySample, int nVars, int* setSize,
                   int sampleCap, int* leftChild, int* rightChild,
                   double* splitPoint, double* nodeValue, int* nodeStatus,
                   int maxNodes, int* treeSize, int terminalSize, int nTry,
                   int* splitVar, int* catCount, double* purityGain,
                   int* varUsed, int nSets, double* setWeight,
                   double* varWeight);
void Talvo_regRF(double* xData, double* yData, double* setWeight, int* dims,
                 int* setSize, int* sampleCap, int* terminalSize, int* maxNodes,
                 int* nTrees, int* nTry, int* impFlags, int* catCount,
                 void* a13, int* traceEvery, int* proximityFlag,
                 int* oobProximityFlag, void* a17, double* casePrediction,
                 double* importance, double* caseImportance, void* a21,
                 double* proximity, int* treeSize, int* nodeStatus,
                 int* leftChild, int* rightChild, double* nodeValue,
                 int* splitVar, double* splitPoint, void* a30, int* keepFlags,
                 int* withReplacement, int* hasTest, void* a34, int* nTest,
                 void* a36, int* hasTestLabels, double* testPrediction,
                 double* testProximity, void* a40, void* a41, int* oobCount,
                 int* inBag, int* nSets, double* varWeight);

/* Grouped joint forest */
void Begolm_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                          int nVars, int sampleCap, int* nodeStart,
                          int* nodeEnd, int* splitVar, double* bestGain,
                          double* splitPoint, int* splitEnd, int* noSplit,
                          int nTry, double* nodeSum, int* nodeCount,
                          int* catCount, int nSets, int* nodeStatus,
                          int maxNodes, int node, double* setWeight,
                          int* groupSize, int* groupStart, int nGroupCols);
void Begolm_regTree(double* xSample, double* ySample, int nVars, int* setSize,
                    int sampleCap, int* leftChild, int* rightChild,
                    double* splitPoint, double* nodeValue, int* nodeStatus,
                    int maxNodes, int* treeSize, int terminalSize, int nTry,
                    int* splitVar, int* catCount, double* purityGain,
                    int* varUsed, int nSets, double* setWeight, int* groupSize,
                    int* groupStart, int nGroupCols);
void Begolm_regRF(double* xData, double* yData, double* setWeight, int* dims,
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
                  int* inBag, int* nSets, int* groupSize, int* groupStart);

/* Weighted single-data-set forest */
void Dulmoc_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                          int nVars, int sampleSize, int nodeStart,
                          int nodeEnd, int* splitVar, double* bestGain,
                          double* splitPoint, int* splitEnd, int* noSplit,
                          int nTry, double nodeSum, int nodeCount,
                          int* catCount, double* varWeight);
void Dulmoc_regTree(double* xSample, double* ySample, int nVars,
                    int sampleSize, int* leftChild, int* rightChild,
                    double* splitPoint, double* nodeMean, int* nodeStatus,
                    int maxNodes, int* treeSize, int terminalSize, int nTry,
                    int* splitVar, int* catCount, double* purityGain,
                    int* varUsed, double* varWeight);
void Dulmoc_regRF(double* xData, double* yData, int* dims, int* sampleSize,
                  int* terminalSize, int* maxNodes, int* nTrees, int* nTry,
                  int* impFlags, int* catCount, void* a11, int* traceEvery,
                  int* proximityFlag, int* oobProximityFlag, void* a15,
                  double* casePrediction, double* importance,
                  double* caseImportance, void* a19, double* proximity,
                  int* treeSize, int* nodeStatus, int* leftChild,
                  int* rightChild, double* nodeMean, int* splitVar,
                  double* splitPoint, void* a28, int* keepFlags,
                  int* withReplacement, int* hasTest, void* a32, int* nTest,
                  void* a34, int* hasTestLabels, double* testPrediction,
                  double* testProximity, void* a38, void* a39, int* oobCount,
                  int* inBag, double* varWeight);

#ifdef __cplusplus
}
#endif

#endif
