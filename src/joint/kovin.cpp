// Entry points of the joint forest: uniform candidate draws, one column per
// variable in every data set.
#include "joint/joint_forest.h"
#include "joint_checks.h"

using namespace talvo;
using namespace talvo::joint;

extern "C" {

void Kovin_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS)) {
  guardedCall([&] {
    searchOwned(JointSearchArgs{TALVO_ARG_NAMES(TALVO_JOINT_SEARCH_ARGS)},
                PlainRows{nVars, nSets}, UniformDraw{nVars});
  });
}

void Kovin_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS)) {
  guardedCall([&] {
    growOwnedTree(JointTreeArgs{TALVO_ARG_NAMES(TALVO_JOINT_TREE_ARGS)},
                  PlainRows{nVars, nSets}, UniformDraw{nVars});
  });
}

void Kovin_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS)) {
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkJointForest("Kovin_regRF", args, JointMethod::Plain, nullptr,
                             nullptr, nullptr));
  guardedCall([&] {
    runForest(args, PlainRows{dims[1], *nSets}, UniformDraw{dims[1]});
  });
}

}  // extern "C"
