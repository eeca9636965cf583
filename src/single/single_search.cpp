/*
 * Searches a single node without its tree, running the shared search on sequentially drawn
 * uniforms.
 */
#include "single_search.h"

namespace talvo {
namespace single {

void findBestSplit(const SampleData& d, int lo, int hi, double nodeSum,
                   int nodeCount, const SearchResult& out, SearchScratch& w) {
  StreamUniforms stream;
  // The null order means no carried lists are read or split.
  searchNode(d, lo, hi, nodeSum, nodeCount, out, w.list, w.varWeight, w.slots,
             w.bestValue, stream, nullptr);
}

}  // namespace single
}  // namespace talvo
