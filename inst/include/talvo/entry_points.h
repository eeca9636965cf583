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

/* Vectors that may be passed at length 1.

   .C copies every vector twice, so a caller should pass the vectors that the
   flags leave untouched at length 1 (the R interface does so).

   Joint drivers (Kovin_regRF, Talvo_regRF, Begolm_regRF and the interface's
   Iface_growJoint); arguments numbered from 1 in the order declared below:

     12 catCount                 always (the joint methods never read it)
     13, 17, 21, 30, 34, 36,
     40, 41                      always (ignored)
     20 caseImportance           unless both impFlags are non-zero
     22 proximity                when proximityFlag is 0
     27 nodeValue                always for the three drivers; for
                                 Iface_growJoint unless options[1] (fill node
                                 values) is set
     38 testPrediction           when hasTestLabels is 0
     39 testProximity            when proximityFlag or hasTest is 0
     43 inBag                    when keepFlags[1] is 0
     46 varWeight                (Iface_growJoint) unless options[0] is 1,
                                 weighted
     47, 48 groupSize, groupStart (Iface_growJoint) unless options[0] is 2,
                                 grouped
     49 inBagCount               (Iface_growJoint) when options[2] is 0

   Always full size: xData, yData, setWeight, dims, setSize, casePrediction
   (nSets * nCases, always cleared), importance, treeSize, oobCount (nCases,
   always cleared), and the tree vectors 24, 25, 26, 28 and 29
   (nTrees * nSets * maxNodes with keepFlags[0], else nSets * maxNodes). */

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

/* Weighted single-data-set forest

   Vectors that may be passed at length 1 (Dulmoc_regRF and the interface's
   Iface_growSingle; arguments numbered from 1): 11, 15, 19, 28, 32, 34, 38
   and 39 always (ignored); 18 caseImportance unless both impFlags are
   non-zero; 20 proximity unless proximityFlag; 36 testPrediction unless
   hasTestLabels; 37 testProximity unless both proximityFlag and hasTest;
   41 inBag unless keepFlags[1]. catCount and varWeight are read and need
   nVars elements; casePrediction and oobCount need nCases. */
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
