/*
 * Turns the named lists R passes in into flat structs the growers and tree readers can use,
 * stopping with an R error at the first field that does not fit. A list is wrapped with the names
 * an error message needs, and its fields are then fetched through typed readers that check before
 * they return. Family and sizes are read first, because the expected lengths of the later vectors
 * are computed from them. The structs hold pointers into R's own vectors, so the request list must
 * outlive them.
 */
#include "forest_request.h"

#include "tree_store.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace talvo {
namespace {

// The element `name` of the named list `list`, or R_NilValue.
SEXP memberOf(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // An unnamed list has NULL names and ends here too. Callers cannot tell a missing element from
  // one that is NULL, and the optional fields rely on that.
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

// One part of the request (data, settings or outputs), read field by field.
struct Part {
  const char* routine;
  const char* part;
  SEXP list;

  SEXP field(const char* name) const { return memberOf(list, name); }

  // Rf_error jumps out and does not come back, so callers need no return after it. A bad mtry, for
  // example, reads "'settings$mtry' must be one integer of at least 1" after the routine's name.
  [[noreturn]] void refuse(const char* name, const char* what) const {
    Rf_error("%s: '%s$%s' must be %s", routine, part, name, what);
  }

  // A double vector of exactly `length` cells.
  const double* doubles(const char* name, Index length) const {
    SEXP v = field(name);
    // A missing field arrives as R_NilValue and fails the type test like any other mismatch.
    // Integer vectors are refused, not converted, since the caller gets a pointer to the cells
    // themselves.
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != length)
      Rf_error("%s: '%s$%s' must be a double vector of length %.0f", routine, part,
               name, static_cast<double>(length));
    return REAL(v);
  }
  const int* ints(const char* name, Index length) const {
    SEXP v = field(name);
    // Only type and length are checked; NA or out-of-range cells pass and are left to the caller.
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != length)
      Rf_error("%s: '%s$%s' must be an integer vector of length %.0f", routine, part,
               name, static_cast<double>(length));
    return INTEGER(v);
  }
  // One whole number from lo to hi.
  int count(const char* name, int lo, int hi = INT_MAX) const {
    SEXP v = field(name);
    // The order matters: type and length must hold before the first cell is read.
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
        INTEGER(v)[0] < lo || INTEGER(v)[0] > hi) {
      char what[96];
      if (hi == INT_MAX)
        std::snprintf(what, sizeof what, "one integer of at least %d", lo);
      else
        std::snprintf(what, sizeof what, "one integer from %d to %d", lo, hi);
      refuse(name, what);
    }
    return INTEGER(v)[0];
  }
  bool flag(const char* name) const {
    SEXP v = field(name);
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
      refuse(name, "TRUE or FALSE");
    return LOGICAL(v)[0] != 0;
  }
  // One of the strings of `choices` (null-terminated); its index.
  int choice(const char* name, const char* const* choices, const char* what) const {
    SEXP v = field(name);
    // Anything but a single string skips the loop and is refused below, as is a string that
    // matches no choice.
    if (TYPEOF(v) == STRSXP && Rf_xlength(v) == 1)
      for (int i = 0; choices[i]; ++i)
        if (std::strcmp(CHAR(STRING_ELT(v, 0)), choices[i]) == 0) return i;
    refuse(name, what);
  }
};

Part partOf(SEXP request, const char* routine, const char* name) {
  SEXP list = memberOf(request, name);
  if (TYPEOF(list) != VECSXP)
    Rf_error("%s: 'request$%s' must be a named list", routine, name);
  return Part{routine, name, list};
}

// The request list itself and its family.
Part topOf(SEXP request, const char* routine, Family& family) {
  if (TYPEOF(request) != VECSXP)
    Rf_error("%s: 'request' must be a named list", routine);
  const Part top{routine, "request", request};
  static const char* const families[] = {"joint", "single", nullptr};
  family = top.choice("family", families, "\"joint\" or \"single\"") == 0
               ? Family::Joint
               : Family::Single;
  return top;
}

// The outputs only a forest with a stream per tree has: the store its trees
// go to, and the running out-of-bag sums.
void readStreamOutputs(const Part& outputs, ForestRequest& r) {
  if (outputs.field("store") != R_NilValue) {
    r.store = &treeStoreOf(outputs.field("store"), r.routine);
    // The trees' cells are laid out by family and number of data sets, so a store made for another
    // shape is refused before a chunk is added to it.
    if (r.store->sets() != r.nSets || r.store->joint() != (r.family == Family::Joint))
      outputs.refuse("store", "a tree store of this forest's family and data sets");
    r.storeAt = outputs.ints("store_at", r.nTrees);
    // Indices count from 0; NA_INTEGER is negative and so is refused as well.
    for (int t = 0; t < r.nTrees; ++t)
      if (r.storeAt[t] < 0 || r.storeAt[t] >= r.store->trees())
        outputs.refuse("store_at", "the store's indices of the call's trees");
  } else if (outputs.field("trees") != R_NilValue) {
    r.handBackTrees = outputs.flag("trees");
  }
  // Without running sums the remaining fields are not read, and keepInBag stays false; newResult
  // returns the in-bag counts in that case anyway.
  if (outputs.field("oob_sum") == R_NilValue) return;
  if (r.nClasses) outputs.refuse("oob_sum", "NULL for a class response");
  // The cast comes before the product, so it is formed in Index and not in int.
  const Index per = static_cast<Index>(r.nSets) * r.nCases;
  r.oobSum = outputs.doubles("oob_sum", per);
  r.oobCount = outputs.doubles("oob_n", per);
  r.sumsUpTo = outputs.count("sums_up_to", 0);
  r.keepInBag = outputs.flag("inbag");
}

}  // namespace

ForestRequest readForestRequest(SEXP request, const char* routine) {
  // Value-initialised, so every pointer not filled below is null, which later code takes to mean
  // "not given".
  ForestRequest r{};
  r.routine = routine;
  const Part top = topOf(request, routine, r.family);
  const bool joint = r.family == Family::Joint;
  static const char* const methods[] = {"joint", "weighted", "grouped", "single", nullptr};
  const int method = top.choice("method", methods,
                                "\"joint\", \"weighted\", \"grouped\" or \"single\"");
  // Refuses both mismatches in one test: a joint forest with method 3 gives true == true, a single
  // one with method 1 gives false == false.
  if ((method == 3) == joint)
    top.refuse("method", joint ? "\"joint\", \"weighted\" or \"grouped\" for a joint forest"
                               : "\"single\" for a single-data-set forest");
  r.method = method == 1 ? JointMethod::Weighted
             : method == 2 ? JointMethod::Grouped
                           : JointMethod::Plain;

  const Part data = partOf(request, routine, "data");
  const Part settings = partOf(request, routine, "settings");
  const Part outputs = partOf(request, routine, "outputs");

  r.nCases = data.count("n_cases", 1);
  r.nVars = data.count("n_vars", 1);
  // An upper bound of 1 makes 1 the only value a single-data-set forest may give.
  r.nSets = joint ? data.count("n_sets", 1) : data.count("n_sets", 1, 1);
  const Index cases = r.nCases;
  const bool grouped = r.method == JointMethod::Grouped;
  r.nGroupCols = grouped ? data.count("n_group_cols", 1) : 0;
  // a case's row: every data set's variables, the last one's groups of
  // columns in place of its variables in a grouped forest
  const Index width = grouped ? static_cast<Index>(r.nSets - 1) * r.nVars + r.nGroupCols
                              : tableCells(r);
  // With 3 data sets, 10 variables and 4 group columns, a grouped row has 2 * 10 + 4 = 24 cells,
  // any other joint row 30; 100 cases then need 2400 or 3000.
  r.x = data.doubles("x", width * cases);
  r.y = data.doubles("y", cases * r.nSets);
  r.nClasses = data.count("classes", 0);
  r.setSize = data.ints("set_size", r.nSets);
  if (joint) r.setWeight = data.doubles("set_weight", r.nSets);
  if (r.method == JointMethod::Weighted || !joint)
    r.varWeight = data.doubles("var_weight", r.nVars);
  if (!joint) r.catCount = data.ints("cat_count", r.nVars);
  if (grouped) {
    r.groupSize = data.ints("group_size", r.nVars);
    r.groupStart = data.ints("group_start", r.nVars);
  }

  r.nTrees = settings.count("ntree", 1);
  r.nTry = settings.count("mtry", 1);
  r.nodeSize = settings.count("nodesize", 1);
  r.replace = settings.flag("replace");
  r.sampleSize = settings.ints("sampsize", r.nSets);
  // every split parts the distinct cases drawn in some data set, so a tree
  // never has more than twice their number of nodes (the drivers' checks
  // of sampsize follow below)
  double distinct = 0;
  // A draw with replacement may exceed the set's size, but its distinct cases cannot, hence the
  // smaller of the two. Sizes 50 and 80 with samples of 60 and 30 give 50 + 30 = 80, and a limit
  // of 161 nodes.
  for (int s = 0; s < r.nSets; ++s)
    distinct += r.sampleSize[s] < r.setSize[s] ? r.sampleSize[s] : r.setSize[s];
  const double mostNodes = 2 * distinct + 1;
  // The bound is compared as a double first, because converting one beyond INT_MAX to int is
  // undefined.
  r.maxNodes = settings.count("node_capacity", 1,
                              mostNodes < INT_MAX ? static_cast<int>(mostNodes) : INT_MAX);
  r.threads = settings.count("threads", 1);
  r.missingSide =
      settings.field("missing_side") != R_NilValue ? settings.count("missing_side", 0, 2) : 0;
  if (settings.field("streams") != R_NilValue)
    r.streams = settings.ints("streams", 7 * static_cast<Index>(r.nTrees));
  SEXP strata = settings.field("strata");
  if (strata != R_NilValue) {
    // Only a minimum length can be asked for here; the real length is kept so that checkStrata can
    // test the contents against it.
    if (TYPEOF(strata) != INTSXP || Rf_xlength(strata) < r.nSets)
      settings.refuse("strata", "NULL or an integer vector of a block per data set");
    r.strata = INTEGER(strata);
    r.strataLength = Rf_xlength(strata);
  }

  // Must be set before readStreamOutputs, which overwrites it only when there is no store and
  // 'trees' is given.
  r.handBackTrees = true;
  if (r.streams) {
    r.permutation = outputs.flag("permutation");
    // Always the full nVars x nSets table per case, even in a grouped forest, where the rows of x
    // have another width.
    if (joint) r.xOob = data.doubles("x_oob", tableCells(r) * cases);
    readStreamOutputs(outputs, r);
  } else {
    // Class responses and strata work only with a stream per tree, so the error names 'streams' as
    // the field to supply.
    if (r.nClasses) settings.refuse("streams", "given for a class response (a stream per tree)");
    if (r.strata) settings.refuse("streams", "given for a stratified draw (a stream per tree)");
    // Starting values of the running sums, which newResult copies into the result; with streams
    // the result starts from zeros instead.
    r.importance = outputs.doubles("importance", tableCells(r));
  }
  return r;
}

TreesRequest readTreesRequest(SEXP request, const char* routine, bool importance) {
  TreesRequest r{};
  r.routine = routine;
  // Called for its checks and the family; the returned part is not needed, as no method is read
  // here.
  topOf(request, routine, r.family);
  const bool joint = r.family == Family::Joint;
  const Part data = partOf(request, routine, "data");
  const Part settings = partOf(request, routine, "settings");

  // Zero cases are accepted, unlike when growing; x must then be a double vector of length 0.
  r.nCases = data.count("n_cases", 0);
  r.nVars = data.count("n_vars", 1);
  r.nSets = joint ? data.count("n_sets", 1) : data.count("n_sets", 1, 1);
  const Index cases = r.nCases;
  r.x = data.doubles("x", cases * r.nVars * r.nSets);
  if (!joint) r.catCount = data.ints("cat_count", r.nVars);
  r.threads = settings.count("threads", 1);

  const TreeReading how{r.nSets, r.nVars, r.catCount, 0, r.threads};
  // Assigns the base part alone, so the fields set above survive. It also supplies nTrees, which
  // the length of 'inbag' below depends on.
  static_cast<StoredTrees&>(r) = readStoredTrees(memberOf(request, "trees"), routine, how);

  // For a prediction 'outputs' is not looked up and may be absent; the importance fields then stay
  // null.
  if (importance) {
    const Part outputs = partOf(request, routine, "outputs");
    const Index table = static_cast<Index>(r.nVars) * r.nSets;
    r.y = data.doubles("y", cases * r.nSets);
    r.inBag = data.ints("inbag", cases * r.nSets * r.nTrees);
    if (joint) r.setSize = data.ints("set_size", r.nSets);
    r.increase = outputs.doubles("increase", table);
    r.used = outputs.ints("used", r.nSets);
  }
  return r;
}

}  // namespace talvo
