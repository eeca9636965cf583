/* Exported entry points, for native code of other packages (reach them with
 * R_GetCCallable("Talvo", name)) and for R's .C. The forest drivers and
 * unpack_ follow R's .C convention (every argument a pointer); the growers,
 * split searches and the small routines take scalars by value.
 *
 * The argument lists that several routines share are written once below, as
 * lists of ARG(type, name) entries in position order (FIRST for the first
 * entry, NEXT for the others), and every declaration is made from them:
 * TALVO_PARAMS(list) is the typed parameter list, TALVO_ARG_COUNT(list) its
 * length. Positions named aNN are ignored by every routine that takes them.
 */
#ifndef TALVO_ENTRY_POINTS_H
#define TALVO_ENTRY_POINTS_H

#define TALVO_PARAM_FIRST(type, name) type name
#define TALVO_PARAM_NEXT(type, name) , type name
#define TALVO_PARAMS(list) list(TALVO_PARAM_FIRST, TALVO_PARAM_NEXT)
#define TALVO_ARG_ONE(type, name) +1
#define TALVO_ARG_COUNT(list) (0 list(TALVO_ARG_ONE, TALVO_ARG_ONE))

/* The 44 positions of the joint forest drivers (Kovin_regRF, Talvo_regRF,
 * Begolm_regRF), whose own arguments follow. */
#define TALVO_JOINT_FOREST_ARGS(FIRST, NEXT) \
  FIRST(double*, xData)                      \
  NEXT(double*, yData)                       \
  NEXT(double*, setWeight)                   \
  NEXT(int*, dims)                           \
  NEXT(int*, setSize)                        \
  NEXT(int*, sampleCap)                      \
  NEXT(int*, terminalSize)                   \
  NEXT(int*, maxNodes)                       \
  NEXT(int*, nTrees)                         \
  NEXT(int*, nTry)                           \
  NEXT(int*, impFlags)                       \
  NEXT(int*, catCount)                       \
  NEXT(void*, a13)                           \
  NEXT(int*, traceEvery)                     \
  NEXT(int*, proximityFlag)                  \
  NEXT(int*, oobProximityFlag)               \
  NEXT(void*, a17)                           \
  NEXT(double*, casePrediction)              \
  NEXT(double*, importance)                  \
  NEXT(double*, caseImportance)              \
  NEXT(void*, a21)                           \
  NEXT(double*, proximity)                   \
  NEXT(int*, treeSize)                       \
  NEXT(int*, nodeStatus)                     \
  NEXT(int*, leftChild)                      \
  NEXT(int*, rightChild)                     \
  NEXT(double*, nodeValue)                   \
  NEXT(int*, splitVar)                       \
  NEXT(double*, splitPoint)                  \
  NEXT(void*, a30)                           \
  NEXT(int*, keepFlags)                      \
  NEXT(int*, withReplacement)                \
  NEXT(int*, hasTest)                        \
  NEXT(void*, a34)                           \
  NEXT(int*, nTest)                          \
  NEXT(void*, a36)                           \
  NEXT(int*, hasTestLabels)                  \
  NEXT(double*, testPrediction)              \
  NEXT(double*, testProximity)               \
  NEXT(void*, a40)                           \
  NEXT(void*, a41)                           \
  NEXT(int*, oobCount)                       \
  NEXT(int*, inBag)                          \
  NEXT(int*, nSets)

/* The 21 positions of the joint split searches (Kovin_findBestSplit,
 * Talvo_findBestSplit, Begolm_findBestSplit); catCount is ignored. */
#define TALVO_JOINT_SEARCH_ARGS(FIRST, NEXT) \
  FIRST(double*, xSample)                    \
  NEXT(int*, caseIndex)                      \
  NEXT(double*, ySample)                     \
  NEXT(int, nVars)                           \
  NEXT(int, sampleCap)                       \
  NEXT(int*, nodeStart)                      \
  NEXT(int*, nodeEnd)                        \
  NEXT(int*, splitVar)                       \
  NEXT(double*, bestGain)                    \
  NEXT(double*, splitPoint)                  \
  NEXT(int*, splitEnd)                       \
  NEXT(int*, noSplit)                        \
  NEXT(int, nTry)                            \
  NEXT(double*, nodeSum)                     \
  NEXT(int*, nodeCount)                      \
  NEXT(int*, catCount)                       \
  NEXT(int, nSets)                           \
  NEXT(int*, nodeStatus)                     \
  NEXT(int, maxNodes)                        \
  NEXT(int, node)                            \
  NEXT(double*, setWeight)

/* The 20 positions of the joint growers (Kovin_regTree, Talvo_regTree,
 * Begolm_regTree); nodeValue and catCount are ignored. */
#define TALVO_JOINT_TREE_ARGS(FIRST, NEXT) \
  FIRST(double*, xSample)                  \
  NEXT(double*, ySample)                   \
  NEXT(int, nVars)                         \
  NEXT(int*, setSize)                      \
  NEXT(int, sampleCap)                     \
  NEXT(int*, leftChild)                    \
  NEXT(int*, rightChild)                   \
  NEXT(double*, splitPoint)                \
  NEXT(double*, nodeValue)                 \
  NEXT(int*, nodeStatus)                   \
  NEXT(int, maxNodes)                      \
  NEXT(int*, treeSize)                     \
  NEXT(int, terminalSize)                  \
  NEXT(int, nTry)                          \
  NEXT(int*, splitVar)                     \
  NEXT(int*, catCount)                     \
  NEXT(double*, purityGain)                \
  NEXT(int*, varUsed)                      \
  NEXT(int, nSets)                         \
  NEXT(double*, setWeight)

/* The 42 positions of the single-data-set forest driver (Dulmoc_regRF). */
#define TALVO_SINGLE_FOREST_ARGS(FIRST, NEXT) \
  FIRST(double*, xData)                       \
  NEXT(double*, yData)                        \
  NEXT(int*, dims)                            \
  NEXT(int*, sampleSize)                      \
  NEXT(int*, terminalSize)                    \
  NEXT(int*, maxNodes)                        \
  NEXT(int*, nTrees)                          \
  NEXT(int*, nTry)                            \
  NEXT(int*, impFlags)                        \
  NEXT(int*, catCount)                        \
  NEXT(void*, a11)                            \
  NEXT(int*, traceEvery)                      \
  NEXT(int*, proximityFlag)                   \
  NEXT(int*, oobProximityFlag)                \
  NEXT(void*, a15)                            \
  NEXT(double*, casePrediction)               \
  NEXT(double*, importance)                   \
  NEXT(double*, caseImportance)               \
  NEXT(void*, a19)                            \
  NEXT(double*, proximity)                    \
  NEXT(int*, treeSize)                        \
  NEXT(int*, nodeStatus)                      \
  NEXT(int*, leftChild)                       \
  NEXT(int*, rightChild)                      \
  NEXT(double*, nodeMean)                     \
  NEXT(int*, splitVar)                        \
  NEXT(double*, splitPoint)                   \
  NEXT(void*, a28)                            \
  NEXT(int*, keepFlags)                       \
  NEXT(int*, withReplacement)                 \
  NEXT(int*, hasTest)                         \
  NEXT(void*, a32)                            \
  NEXT(int*, nTest)                           \
  NEXT(void*, a34)                            \
  NEXT(int*, hasTestLabels)                   \
  NEXT(double*, testPrediction)               \
  NEXT(double*, testProximity)                \
  NEXT(void*, a38)                            \
  NEXT(void*, a39)                            \
  NEXT(int*, oobCount)                        \
  NEXT(int*, inBag)                           \
  NEXT(double*, varWeight)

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

/* Vector lengths. .C passes pointers only, so no routine can see a vector's
   length: the lengths below (and, for the single-data-set drivers, further
   down) are the caller's promise. What the routines check are the values
   that index into the vectors: dims against setSize and sampleCap, maxNodes,
   nTry (at most nVars for the uniform draws), catCount (1 to 32) and the
   factor codes of xData, groupSize and groupStart within nGroupCols,
   sampleSize without replacement, nTest, the interface's options, and in
   every tree walk the child indices and split variables (predictRegTree:
   each step must go to a later node below maxNodes, on a variable below
   nVars). A bad value ends the call with an R error naming the routine and
   the argument, raised before the routine owns any memory.

   Vectors that may be passed at length 1.

   .C copies every vector twice, so a caller should pass the vectors that the
   flags leave untouched at length 1 (the R interface does so).

   Joint drivers (Kovin_regRF, Talvo_regRF, Begolm_regRF and the test routine
   Test_growJoint); arguments numbered from 1 in the order of
   TALVO_JOINT_FOREST_ARGS, then the driver's own:

     12 catCount                 always (the joint methods never read it)
     13, 17, 21, 30, 34, 36,
     40, 41                      always (ignored)
     20 caseImportance           unless both impFlags are non-zero
     22 proximity                when proximityFlag is 0
     27 nodeValue                always for the three drivers; for
                                 Test_growJoint unless options[1] (fill node
                                 values) is set
     38 testPrediction           when hasTestLabels is 0
     39 testProximity            when proximityFlag or hasTest is 0
     43 inBag                    when keepFlags[1] is 0
     46 varWeight                (Test_growJoint) unless options[0] is 1,
                                 weighted
     47, 48 groupSize, groupStart (Test_growJoint) unless options[0] is 2,
                                 grouped
     49 inBagCount               (Test_growJoint) when options[2] is 0

   Always full size: xData, yData, setWeight, dims, setSize, casePrediction
   (nSets * nCases, always cleared), importance, treeSize, oobCount (nCases,
   always cleared), and the tree vectors 24, 25, 26, 28 and 29
   (nTrees * nSets * maxNodes with keepFlags[0], else nSets * maxNodes); for
   Test_growJoint also 50 sampleSize (nSets). */

/* Joint forest */
void Kovin_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS));
void Kovin_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS));
void Kovin_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS));

/* Weighted joint forest */
void Talvo_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS),
                         double* varWeight);
void Talvo_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS), double* varWeight);
void Talvo_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS), double* varWeight);

/* Grouped joint forest */
void Begolm_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS),
                          int* groupSize, int* groupStart, int nGroupCols);
void Begolm_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS), int* groupSize,
                    int* groupStart, int nGroupCols);
void Begolm_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS), int* groupSize,
                  int* groupStart);

/* Weighted single-data-set forest

   Vectors that may be passed at length 1 (Dulmoc_regRF and the test routine
   Test_growSingle; arguments numbered from 1 in the order of
   TALVO_SINGLE_FOREST_ARGS): 11, 15, 19, 28, 32, 34, 38 and 39 always
   (ignored); 18 caseImportance unless both impFlags are non-zero;
   20 proximity unless proximityFlag; 36 testPrediction unless
   hasTestLabels; 37 testProximity unless both proximityFlag and hasTest;
   41 inBag unless keepFlags[1] (for Test_growSingle also unless options[2]
   asks for in-bag counts). catCount and varWeight are read and need nVars
   elements; casePrediction and oobCount need nCases. */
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
void Dulmoc_regRF(TALVO_PARAMS(TALVO_SINGLE_FOREST_ARGS));

#ifdef __cplusplus
}
#endif

#endif
