// Registration of the .C and .Call entry points with R, and of the by-value routines
// for native callers in other packages (R_GetCCallable).
#include <R_ext/Rdynload.h>

#include "interface/interface_entry_points.h"
#include "talvo/entry_points.h"
#include "engine/host.h"

namespace {

// The name R looks up is the C symbol itself, turned into a string. The last field is the optional
// table of argument types; with nullptr R does not check types, only the number of arguments.
#define TALVO_C_ROUTINE(name, n) {#name, (DL_FUNC)&name, n, nullptr}

// The counts are taken from the same macros the drivers pass on, so the registered numbers cannot
// drift from those lists.
const int jointForestArgs = TALVO_ARG_COUNT(TALVO_JOINT_FOREST_ARGS);
const int singleForestArgs = TALVO_ARG_COUNT(TALVO_SINGLE_FOREST_ARGS);
const int ifaceJointArgs = TALVO_ARG_COUNT(TALVO_IFACE_JOINT_ARGS);
const int ifaceSingleArgs = TALVO_ARG_COUNT(TALVO_IFACE_SINGLE_ARGS);
// The R code calls the drivers by position: their lengths are fixed.
static_assert(jointForestArgs == 44 && singleForestArgs == 42,
              "the drivers' argument lists changed length");
// These two lengths enter no table below; checking them here makes a changed list stop the build.
static_assert(ifaceJointArgs == 50 && ifaceSingleArgs == 43,
              "the interface's argument lists changed length");

// Talvo_regRF registers 45 arguments and Begolm_regRF 46, its two extra being groupSize and
// groupStart. R reads the table up to the null name, so new entries go before it.
const R_CMethodDef cMethods[] = {
    TALVO_C_ROUTINE(Kovin_regRF, jointForestArgs),
    TALVO_C_ROUTINE(Talvo_regRF, jointForestArgs + 1),
    TALVO_C_ROUTINE(Dulmoc_regRF, singleForestArgs),
    TALVO_C_ROUTINE(Begolm_regRF, jointForestArgs + 2),
    TALVO_C_ROUTINE(unpack_, 3),
    {nullptr, nullptr, 0, nullptr}};

// These counts are written by hand, and the DL_FUNC cast hides a mismatch from the compiler:
// change a routine's parameters and its number together. Iface_layOutColumns has 7 parameters,
// hence 7; Iface_classShares takes one request list, so a new field in that list leaves its 1 as
// it is.
const R_CallMethodDef callMethods[] = {
    {"Iface_growForest", (DL_FUNC)&Iface_growForest, 1},
    {"Iface_predictTrees", (DL_FUNC)&Iface_predictTrees, 1},
    {"Iface_oobImportance", (DL_FUNC)&Iface_oobImportance, 1},
    {"Iface_joinTreeParts", (DL_FUNC)&Iface_joinTreeParts, 4},
    {"Iface_sumInTreeOrder", (DL_FUNC)&Iface_sumInTreeOrder, 3},
    {"Iface_checkTreeLinks", (DL_FUNC)&Iface_checkTreeLinks, 4},
    {"Iface_packTrees", (DL_FUNC)&Iface_packTrees, 2},
    {"Iface_unpackTrees", (DL_FUNC)&Iface_unpackTrees, 4},
    {"Iface_countOutOfBag", (DL_FUNC)&Iface_countOutOfBag, 4},
    {"Iface_newTreeStore", (DL_FUNC)&Iface_newTreeStore, 3},
    {"Iface_treeStoreTrees", (DL_FUNC)&Iface_treeStoreTrees, 4},
    {"Iface_releaseTreeStore", (DL_FUNC)&Iface_releaseTreeStore, 1},
    {"Iface_dataChecksum", (DL_FUNC)&Iface_dataChecksum, 1},
    {"Iface_layOutColumns", (DL_FUNC)&Iface_layOutColumns, 7},
    {"Iface_classLeafCounts", (DL_FUNC)&Iface_classLeafCounts, 1},
    {"Iface_classShares", (DL_FUNC)&Iface_classShares, 1},
    {"Iface_classPermutation", (DL_FUNC)&Iface_classPermutation, 1},
    {"Iface_predictionSums", (DL_FUNC)&Iface_predictionSums, 1},
    // for the tests and the benchmarks only
    {"Test_sortedScanControl", (DL_FUNC)&Test_sortedScanControl, 3},
    {"Test_candidateDrawControl", (DL_FUNC)&Test_candidateDrawControl, 1},
    {"Test_missingnessSplit", (DL_FUNC)&Test_missingnessSplit, 1},
    {"Test_candidateDraws", (DL_FUNC)&Test_candidateDraws, 3},
    {"Test_classScan", (DL_FUNC)&Test_classScan, 4},
    {"Test_streamUniforms", (DL_FUNC)&Test_streamUniforms, 2},
    {"Test_permuteOOB", (DL_FUNC)&Test_permuteOOB, 7},
    {"Test_growJoint", (DL_FUNC)&Test_growJoint, 1},
    {"Test_growSingle", (DL_FUNC)&Test_growSingle, 1},
    {nullptr, nullptr, 0}};

// Callers must ask for exactly this package string and name. The cast drops the signature, so they
// must cast the pointer back to the routine's true type before calling it.
#define TALVO_CCALLABLE(name) R_RegisterCCallable("Talvo", #name, (DL_FUNC)&name)

}  // namespace

// R finds this function by its name, R_init_ plus the library's name, and runs it when the library
// is loaded.
extern "C" void R_init_Talvo(DllInfo* dll) {
  // The two null tables are those for .Fortran and .External, which have no routines here.
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  // With FALSE, R's lookup by name finds registered routines only, so a routine missing from the
  // tables above cannot be called from R by its name.
  R_useDynamicSymbols(dll, FALSE);
  // This list is apart from the tables above. The findBestSplit and regTree routines appear only
  // here, while the regRF drivers and unpack_ are in both.
  TALVO_CCALLABLE(zeroInt);
  TALVO_CCALLABLE(zeroDouble);
  TALVO_CCALLABLE(pack);
  TALVO_CCALLABLE(unpack);
  TALVO_CCALLABLE(unpack_);
  TALVO_CCALLABLE(predictRegTree);
  TALVO_CCALLABLE(permuteOOB);
  TALVO_CCALLABLE(Kovin_findBestSplit);
  TALVO_CCALLABLE(Kovin_regTree);
  TALVO_CCALLABLE(Kovin_regRF);
  TALVO_CCALLABLE(Talvo_findBestSplit);
  TALVO_CCALLABLE(Talvo_regTree);
  TALVO_CCALLABLE(Talvo_regRF);
  TALVO_CCALLABLE(Begolm_findBestSplit);
  TALVO_CCALLABLE(Begolm_regTree);
  TALVO_CCALLABLE(Begolm_regRF);
  TALVO_CCALLABLE(Dulmoc_findBestSplit);
  TALVO_CCALLABLE(Dulmoc_regTree);
  TALVO_CCALLABLE(Dulmoc_regRF);
}
