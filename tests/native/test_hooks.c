/* Test-only native library.
 *
 * 1. Scripted uniforms: R's user-supplied generator calls user_unif_rand();
 *    after RNGkind("user-supplied") every unif_rand() of the package returns
 *    the next value of the script set with hooks_script().
 * 2. .C wrappers around the by-value routines of the package, reached through
 *    R_GetCCallable with the types of the package's public header, so that
 *    tests call them exactly as native code would. Built with the installed
 *    package's include directory on the include path.
 */
#include <R.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>

#include "talvo/entry_points.h"

#define MAX_SCRIPT 100000
static double script[MAX_SCRIPT];
static int scriptLength = 0;
static int scriptPos = 0;
/* Static because R receives the address of this value, not the value: it must still exist after
   user_unif_rand() returns. Each draw overwrites it. */
static double current = 0.5;

double* user_unif_rand(void) {
  /* Past the end of the script the value is fixed; tests check the count. */
  current = scriptPos < scriptLength ? script[scriptPos] : 0.5;
  /* The position advances past the end too, so it counts draws, not values used up: with 3
     scripted values and 5 draws, draws 4 and 5 return 0.5 and hooks_used() reports 5. */
  scriptPos++;
  return &current;
}

/* The values are copied because the vector .C passes need not outlive this call, while the draws
   happen in later ones. Setting a script also restarts the count; with *n of 0 every draw returns
   0.5. */
void hooks_script(double* u, int* n) {
  scriptLength = *n < MAX_SCRIPT ? *n : MAX_SCRIPT;
  for (int i = 0; i < scriptLength; i++) script[i] = u[i];
  scriptPos = 0;
}

/* A count above the script length means that more numbers were drawn than scripted; a lower one
   means that some were left over. */
void hooks_used(int* used) { *used = scriptPos; }

/* The exported routine name, typed as the public header declares it. */
#define CALLABLE(name) ((__typeof__(&name))R_GetCCallable("Talvo", #name))

/* .C passes every argument as a pointer, so each wrapper dereferences those its routine takes by
   value, here the count, and hands arrays on unchanged. The routine is looked up by name at each
   call, so the package must be loaded first. */
void hooks_zeroInt(int* x, int* count) { CALLABLE(zeroInt)(x, *count); }
void hooks_zeroDouble(double* x, int* count) {
  CALLABLE(zeroDouble)(x, *count);
}
/* The packed value is returned as a double so that bit 31 survives. */
void hooks_pack(int* nBits, int* bits, double* packed) {
  *packed = (double)CALLABLE(pack)(*nBits, bits);
}
/* A double holds every 32-bit integer exactly, so the cast back loses nothing: 2147483648.0
   becomes the word with only bit 31 set. */
void hooks_unpack(int* nBits, double* packed, int* bits) {
  CALLABLE(unpack)(*nBits, (unsigned int)*packed, bits);
}

/* The two NULLs and the 0 between splitVar and leafNode are fixed, so tests cannot set those
   arguments through this wrapper. */
void hooks_predictRegTree(double* xData, int* nCases, int* nVars, int* leftChild,
                          int* rightChild, int* nodeStatus, double* prediction,
                          double* splitPoint, double* nodeValue, int* splitVar,
                          int* leafNode, int* nSets, int* maxNodes) {
  CALLABLE(predictRegTree)(xData, *nCases, *nVars, leftChild, rightChild,
                           nodeStatus, prediction, splitPoint, nodeValue,
                           splitVar, NULL, NULL, 0, leafNode, *nSets,
                           *maxNodes);
}

void hooks_permuteOOB(int* varIndex, double* xData, int* inBag, int* nCases,
                      int* nVars, int* setIndex, int* nSets) {
  /* R requires the generator state to be loaded before native code draws and stored afterwards.
     Without the closing PutRNGstate(), R's built-in generators would repeat the same draws in the
     next call. The script position is kept in this library instead. */
  GetRNGstate();
  CALLABLE(permuteOOB)(*varIndex, xData, inBag, *nCases, *nVars, *setIndex,
                       *nSets);
  PutRNGstate();
}

/* Joint split searches. The extra arguments (varWeight; groupSize, groupStart,
 * nGroupCols) are ignored by the methods that do not take them. */
void hooks_jointSearch(int* method, double* xSample, int* caseIndex,
                       double* ySample, int* nVars, int* sampleCap,
                       int* nodeStart, int* nodeEnd, int* splitVar,
                       double* bestGain, double* splitPoint, int* splitEnd,
                       int* noSplit, int* nTry, double* nodeSum, int* nodeCount,
                       int* nSets, int* nodeStatus, int* maxNodes, int* node,
                       double* setWeight, double* varWeight, int* groupSize,
                       int* groupStart, int* nGroupCols) {
  /* The caller has no argument for this one: each joint routine gets the address of this local,
     which lasts until the call returns. */
  int catCount = 1;
  GetRNGstate();
  /* Only 0 and 1 are tested, so any other value, 2 or 7 alike, selects the Begolm routine, the one
     that takes the group arguments. */
  if (*method == 0)
    CALLABLE(Kovin_findBestSplit)(
        xSample, caseIndex, ySample, *nVars, *sampleCap, nodeStart, nodeEnd,
        splitVar, bestGain, splitPoint, splitEnd, noSplit, *nTry, nodeSum,
        nodeCount, &catCount, *nSets, nodeStatus, *maxNodes, *node, setWeight);
  else if (*method == 1)
    CALLABLE(Talvo_findBestSplit)(
        xSample, caseIndex, ySample, *nVars, *sampleCap, nodeStart, nodeEnd,
        splitVar, bestGain, splitPoint, splitEnd, noSplit, *nTry, nodeSum,
        nodeCount, &catCount, *nSets, nodeStatus, *maxNodes, *node, setWeight,
        varWeight);
  else
    CALLABLE(Begolm_findBestSplit)(
        xSample, caseIndex, ySample, *nVars, *sampleCap, nodeStart, nodeEnd,
        splitVar, bestGain, splitPoint, splitEnd, noSplit, *nTry, nodeSum,
        nodeCount, &catCount, *nSets, nodeStatus, *maxNodes, *node, setWeight,
        groupSize, groupStart, *nGroupCols);
  PutRNGstate();
}

/* The method codes are those of hooks_jointSearch(). All arguments must be passed whatever the
   method, since .C matches them to parameters by position. */
void hooks_jointTree(int* method, double* xSample, double* ySample, int* nVars,
                     int* setSize, int* sampleCap, int* leftChild,
                     int* rightChild, double* splitPoint, double* nodeValue,
                     int* nodeStatus, int* maxNodes, int* treeSize,
                     int* terminalSize, int* nTry, int* splitVar,
                     double* purityGain, int* varUsed, int* nSets,
                     double* setWeight, double* varWeight, int* groupSize,
                     int* groupStart, int* nGroupCols) {
  int catCount = 1;
  GetRNGstate();
  if (*method == 0)
    CALLABLE(Kovin_regTree)(
        xSample, ySample, *nVars, setSize, *sampleCap, leftChild, rightChild,
        splitPoint, nodeValue, nodeStatus, *maxNodes, treeSize, *terminalSize,
        *nTry, splitVar, &catCount, purityGain, varUsed, *nSets, setWeight);
  else if (*method == 1)
    CALLABLE(Talvo_regTree)(
        xSample, ySample, *nVars, setSize, *sampleCap, leftChild, rightChild,
        splitPoint, nodeValue, nodeStatus, *maxNodes, treeSize, *terminalSize,
        *nTry, splitVar, &catCount, purityGain, varUsed, *nSets, setWeight,
        varWeight);
  else
    CALLABLE(Begolm_regTree)(
        xSample, ySample, *nVars, setSize, *sampleCap, leftChild, rightChild,
        splitPoint, nodeValue, nodeStatus, *maxNodes, treeSize, *terminalSize,
        *nTry, splitVar, &catCount, purityGain, varUsed, *nSets, setWeight,
        groupSize, groupStart, *nGroupCols);
  PutRNGstate();
}

/* Unlike the joint searches, which take nodeStart, nodeEnd, nodeSum and nodeCount as pointers,
   this routine takes them by value, so they are dereferenced here. catCount comes from the caller
   instead of being fixed at 1. */
void hooks_singleSearch(double* xSample, int* caseIndex, double* ySample,
                        int* nVars, int* sampleSize, int* nodeStart,
                        int* nodeEnd, int* splitVar, double* bestGain,
                        double* splitPoint, int* splitEnd, int* noSplit,
                        int* nTry, double* nodeSum, int* nodeCount,
                        int* catCount, double* varWeight) {
  GetRNGstate();
  CALLABLE(Dulmoc_findBestSplit)(
      xSample, caseIndex, ySample, *nVars, *sampleSize, *nodeStart, *nodeEnd,
      splitVar, bestGain, splitPoint, splitEnd, noSplit, *nTry, *nodeSum,
      *nodeCount, catCount, varWeight);
  PutRNGstate();
}

/* treeSize stays a pointer because the grower writes the node count through it, while maxNodes,
   terminalSize and nTry are plain inputs passed by value. */
void hooks_singleTree(double* xSample, double* ySample, int* nVars,
                      int* sampleSize, int* leftChild, int* rightChild,
                      double* splitPoint, double* nodeMean, int* nodeStatus,
                      int* maxNodes, int* treeSize, int* terminalSize, int* nTry,
                      int* splitVar, int* catCount, double* purityGain,
                      int* varUsed, double* varWeight) {
  GetRNGstate();
  CALLABLE(Dulmoc_regTree)(
      xSample, ySample, *nVars, *sampleSize, leftChild, rightChild, splitPoint,
      nodeMean, nodeStatus, *maxNodes, treeSize, *terminalSize, *nTry, splitVar,
      catCount, purityGain, varUsed, varWeight);
  PutRNGstate();
}
