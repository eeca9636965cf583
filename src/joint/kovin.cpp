// Entry points of the joint forest: uniform candidate draws, one column per
// variable in every data set.
#include "joint/joint_forest.h"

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
  guardedCall([&] {
    runForest(JointForestArgs{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)},
              PlainRows{dims[1], *nSets}, UniformDraw{dims[1]});
  });
}

}  // extern "C"
