// Entry points of the grouped joint forest: the joint engine reading, in the
// last data set, one randomly drawn member column of each variable's group.
#include "joint/joint_forest.h"
#include "joint/joint_checks.h"

using namespace talvo;
using namespace talvo::joint;

extern "C" {

void Begolm_findBestSplit(TALVO_PARAMS(TALVO_JOINT_SEARCH_ARGS),
                          int* groupSize, int* groupStart, int nGroupCols) {
  guardedCall([&] {
    searchOwned(JointSearchArgs{TALVO_ARG_NAMES(TALVO_JOINT_SEARCH_ARGS)},
                GroupedRows{nVars, nSets, nGroupCols, groupSize, groupStart},
                UniformDraw{nVars});
  });
}

void Begolm_regTree(TALVO_PARAMS(TALVO_JOINT_TREE_ARGS), int* groupSize,
                    int* groupStart, int nGroupCols) {
  guardedCall([&] {
    growOwnedTree(JointTreeArgs{TALVO_ARG_NAMES(TALVO_JOINT_TREE_ARGS)},
                  GroupedRows{nVars, nSets, nGroupCols, groupSize, groupStart},
                  UniformDraw{nVars});
  });
}

void Begolm_regRF(TALVO_PARAMS(TALVO_JOINT_FOREST_ARGS), int* groupSize,
                  int* groupStart) {
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkJointForest("Begolm_regRF", args, JointMethod::Grouped, groupSize,
                             groupStart, nullptr));
  guardedCall([&] {
    runForest(args, GroupedRows{dims[1], *nSets, dims[2], groupSize, groupStart},
              UniformDraw{dims[1]});
  });
}

}  // extern "C"
