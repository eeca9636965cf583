/*
 * Binds the grower template to the sequential searcher, so nodes are searched one by one on the
 * calling thread.
 */
#include "single_tree.h"

namespace talvo {
namespace single {

void growTree(const SampleData& d, const TreeRecord& rec, int terminalSize,
              double* purityGain, int* varUsed, TreeWorkspace& w) {
  StreamUniforms stream;
  StreamSearcher<> searcher(d, w, stream);
  growTree(d, rec, terminalSize, purityGain, varUsed, w, searcher);
}

}  // namespace single
}  // namespace talvo
