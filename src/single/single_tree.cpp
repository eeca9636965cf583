#include "single_tree.h"

namespace talvo {
namespace single {

void growTree(const SampleData& d, const TreeRecord& rec, int terminalSize,
              double* purityGain, int* varUsed, TreeWorkspace& w) {
  StreamSearcher searcher(d, w);
  growTree(d, rec, terminalSize, purityGain, varUsed, w, searcher);
}

}  // namespace single
}  // namespace talvo
