// Entry points of the weighted joint forest: the joint engine with candidates
// drawn by selection weight.
#include "joint/joint_forest.h"
#include "joint_checks.h"

using namespace talvo;
using namespace talvo::joint;

extern "C" {

// varWeight follows the shared argument list and reaches the search only inside the draw object;
// with UniformDraw in its place this would be the call Kovin_findBestSplit makes.
void Talvo_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS),
                         double* varWeight) {
  guardedCall([&] {
    searchOwned(JointSearchArgs{TALVO_ARG_NAMES(TALVO_JOINT_SEARCH_ARGS)},
                PlainRows{nVars, nSets}, WeightedDraw(nVars, varWeight));
  });
}

void Talvo_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS), double* varWeight) {
  guardedCall([&] {
    growOwnedTree(JointTreeArgs{TALVO_ARG_NAMES(TALVO_JOINT_TREE_ARGS)},
                  PlainRows{nVars, nSets}, WeightedDraw(nVars, varWeight));
  });
}

void Talvo_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS), double* varWeight) {
  // The fields are filled by position from the macro's list. varWeight is not among them, so it
  // has to travel separately, through WeightedDraw below.
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkJointForest("Talvo_regRF", args, JointMethod::Weighted, nullptr,
                             nullptr, nullptr));
  guardedCall([&] {
    // nSets arrives by pointer here, not by value as in the two entry points above.
    runForest(args, PlainRows{dims[1], *nSets}, WeightedDraw(dims[1], varWeight));
  });
}

}  // extern "C"
