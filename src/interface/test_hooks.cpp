// Routines that exist for the tests and the benchmarks only, registered
// under names that begin with Test_: control of the split search and the
// candidate draw, and single steps of the engine (one node's class scan, a
// run of candidate draws, uniforms of one L'Ecuyer-CMRG stream, one
// out-of-bag shuffle), and the growth with the drivers' argument lists
// (Test_growJoint, Test_growSingle). Each checks the type and length of every
// argument before it touches one; an error names the routine and the
// argument.
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "engine/argument_checks.h"
#include "engine/candidate_draw.h"
#include "engine/class_scan.h"
#include "engine/host.h"
#include "engine/missing_values.h"
#include "engine/oob_shuffle.h"
#include "engine/sorted_scan.h"
#include "engine/uniform_source.h"
#include "engine/driver_args.h"
#include "interface_checks.h"
#include "interface_entry_points.h"
#include "joint/joint_methods.h"
#include "single/single_engine.h"

using namespace talvo;

namespace {

// One routine's arguments, checked one at a time.
struct Arguments {
  // Starts the message of every error raised here, so a failed check can be traced to the routine
  // called from R.
  const char* routine;

  // Both bounds are inclusive. The type must be integer: a double 3 is refused, not converted. The
  // tests run left to right, so INTEGER(v)[0] is read only once the type and the length of one are
  // known.
  int count(SEXP v, const char* name, int lo, int hi = INT_MAX) const {
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
        INTEGER(v)[0] < lo || INTEGER(v)[0] > hi)
      Rf_error("%s: '%s' must be one integer from %d to %d", routine, name, lo, hi);
    return INTEGER(v)[0];
  }
  // A double vector of `length` cells; length < 0: any length.
  const double* doubles(SEXP v, const char* name, R_xlen_t length = -1) const {
    // This first test exists for the message: with length -1 the general one below would ask for a
    // vector "of length -1".
    if (TYPEOF(v) != REALSXP && length < 0)
      Rf_error("%s: '%s' must be a double vector", routine, name);
    if (TYPEOF(v) != REALSXP || (length >= 0 && Rf_xlength(v) != length))
      Rf_error("%s: '%s' must be a double vector of length %lld", routine, name,
               static_cast<long long>(length));
    // Points into R's own vector, not a copy, so it must not be written through and lasts as long
    // as the argument does.
    return REAL(v);
  }
  // The length must match exactly, and there is no form for any length. The cells themselves are
  // not looked at, so an NA passes.
  const int* ints(SEXP v, const char* name, R_xlen_t length) const {
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != length)
      Rf_error("%s: '%s' must be an integer vector of length %lld", routine, name,
               static_cast<long long>(length));
    return INTEGER(v);
  }
  // NA is refused because R stores it as a nonzero int, which would otherwise read as TRUE.
  bool flag(SEXP v, const char* name) const {
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
      Rf_error("%s: '%s' must be TRUE or FALSE", routine, name);
    return LOGICAL(v)[0] != 0;
  }
};

// The result comes back unprotected with its elements still NULL; the caller must protect it
// before its next allocation.
SEXP namedList(const char* const* names, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}


// ---- the positional growers -------------------------------------------------

const int MaxPositions = 64;

// The elements of a positional list, copied as .C copies them, with the
// type each position takes (Any: a position no routine reads).
enum class Cell { Int, Double, Any };
// Left without a definition, so an argument list that uses a type other than the three below does
// not build.
template <class T> constexpr Cell cellOf();
template <> constexpr Cell cellOf<int*>() { return Cell::Int; }
template <> constexpr Cell cellOf<double*>() { return Cell::Double; }
template <> constexpr Cell cellOf<void*>() { return Cell::Any; }

// The arrays run in parallel by position. take fills them in list order, and at, value and need
// then find a position by its name, so a position can be asked for only after it has been taken.
struct Positions {
  const char* routine;
  SEXP list;  // the copy handed back, protected by the caller
  int count = 0;
  const char* name[MaxPositions] = {};
  void* pointer[MaxPositions] = {};

  // Position `name` (the next one) checked for its type and copied.
  void take(const char* positionName, Cell cell) {
    const int k = count++;
    name[k] = positionName;
    SEXP v = VECTOR_ELT(list, k);
    // R keeps logical vectors as ints, so TRUE/FALSE flags may stand where an integer position is
    // expected.
    const bool ints = TYPEOF(v) == INTSXP || TYPEOF(v) == LGLSXP;
    const bool fits = cell == Cell::Int ? ints
                      : cell == Cell::Double ? TYPEOF(v) == REALSXP
                                              : ints || TYPEOF(v) == REALSXP;
    // At least one cell is required even of an unused position, which is what lets value read cell
    // 0 without a length check.
    if (!fits || Rf_xlength(v) < 1)
      Rf_error("%s: argument %d ('%s') must be a non-empty %s vector", routine, k + 1,
               positionName, cell == Cell::Int ? "integer" : cell == Cell::Double
                                                    ? "double" : "integer or double");
    // The copy is what the growth writes into, so the caller's vectors stay as they were. Nothing
    // allocates between Rf_duplicate and SET_VECTOR_ELT, and from then on the protected list keeps
    // the copy, and so the stored pointer, alive.
    v = Rf_duplicate(v);
    SET_VECTOR_ELT(list, k, v);
    pointer[k] = TYPEOF(v) == REALSXP ? static_cast<void*>(REAL(v))
                                      : static_cast<void*>(INTEGER(v));
  }
  // Rf_error does not return, so the function needs no value after the loop.
  int at(const char* positionName) const {
    for (int k = 0; k < count; ++k)
      if (std::strcmp(name[k], positionName) == 0) return k;
    Rf_error("%s: no argument '%s'", routine, positionName);
  }
  // The first cell of an integer position (every position holds one).
  int value(const char* positionName, int cell = 0) const {
    // The cast from void* checks nothing: the position must have been taken as Cell::Int, and a
    // cell above 0 must first be covered by need.
    return static_cast<const int*>(pointer[at(positionName)])[cell];
  }
  // Position `positionName` must hold at least `cells` cells.
  void need(const char* positionName, double cells) const {
    // Sizes are compared as doubles because products of counts can pass the int range: 100000
    // cases need 100000 * 100000 = 1e10 proximity cells.
    const int k = at(positionName);
    const double have = static_cast<double>(Rf_xlength(VECTOR_ELT(list, k)));
    if (have < cells)
      Rf_error("%s: argument %d ('%s') has %.0f cells; it needs %.0f", routine, k + 1,
               positionName, have, cells);
  }
};

// Wraps the caller's list itself, not a copy, with no position taken yet. The grower macro uses it
// to check type and length before it duplicates the list.
Positions positionsOf(SEXP arguments, const char* routine, int count) {
  if (TYPEOF(arguments) != VECSXP || Rf_xlength(arguments) != count)
    Rf_error("%s: 'arguments' must be a list of the %d arguments", routine, count);
  return Positions{routine, arguments};
}

// Lengths are checked before the values are, so a count may still be negative or NA here
// (NA_INTEGER is the lowest int). Clamping keeps two negatives from making a positive size: -5 *
// -4 would ask for 20 cells, 0 * 0 asks for none.
double atLeastZero(double v) { return v > 0 ? v : 0; }

// The lengths the public header lists for the joint drivers, and for the
// interface's options: vectors the flags leave unused may have one cell.
void needJointLengths(const Positions& p) {
  // These come first because the lines below read cells beyond the first of these vectors.
  p.need("dims", 2);
  p.need("keepFlags", 2);
  p.need("impFlags", 2);
  p.need("options", 5);
  const int method = p.value("options", 0);
  // The third cell of dims is read for the grouped method alone, so the other methods may pass
  // two.
  if (method == 2) p.need("dims", 3);
  const double nCases = atLeastZero(p.value("dims", 0));
  const double nVars = atLeastZero(p.value("dims", 1));
  const double nSets = atLeastZero(p.value("nSets"));
  const double nTrees = atLeastZero(p.value("nTrees"));
  const double maxNodes = atLeastZero(p.value("maxNodes"));
  const double nTest = atLeastZero(p.value("nTest"));
  const double table = nVars * nSets;
  // Columns of xData. Grouped, nSets - 1 sets have nVars columns and one has dims[2]: with 10
  // variables, 3 sets and dims[2] = 25 that is 2 * 10 + 25 = 45, against 30 for the other methods.
  const double width = method == 2 ? atLeastZero(nSets - 1) * nVars +
                                         atLeastZero(p.value("dims", 2))
                                   : table;
  const bool bothImportances = p.value("impFlags", 0) && p.value("impFlags", 1);
  const bool proximity = p.value("proximityFlag") != 0;
  // Without keepFlags[0] the tree vectors need room for one tree. With 500 trees, 2 sets and 101
  // nodes that is 202 cells instead of 101000.
  const double trees = p.value("keepFlags", 0) ? nTrees : 1;
  p.need("xData", nCases * width);
  p.need("yData", nSets * nCases);
  p.need("setWeight", nSets);
  p.need("setSize", nSets);
  p.need("casePrediction", nSets * nCases);
  // impFlags[0] doubles the table; the per-case table below is needed only when both flags are
  // set.
  p.need("importance", p.value("impFlags", 0) ? 2 * table : table);
  if (bothImportances) p.need("caseImportance", nCases * table);
  if (proximity) p.need("proximity", nCases * nCases);
  // One cell per tree whatever keepFlags[0] says, unlike the node vectors that follow.
  p.need("treeSize", nTrees);
  for (const char* tree : {"nodeStatus", "leftChild", "rightChild", "splitVar", "splitPoint"})
    p.need(tree, trees * nSets * maxNodes);
  if (p.value("options", 1)) p.need("nodeValue", trees * nSets * maxNodes);
  if (p.value("hasTestLabels")) p.need("testPrediction", nTest);
  // Test cases are set against training and test cases together: 100 training and 20 test cases
  // need 120 * 20 = 2400 cells.
  if (proximity && p.value("hasTest")) p.need("testProximity", (nCases + nTest) * nTest);
  p.need("oobCount", nCases);
  if (p.value("keepFlags", 1)) p.need("inBag", nCases * nTrees);
  if (method == 1) p.need("varWeight", nVars);
  if (method == 2) {
    p.need("groupSize", nVars);
    p.need("groupStart", nVars);
  }
  // Must cover the same nTrees * nSets * nCases cells that interfaceExtras clears when options[2]
  // is set.
  if (p.value("options", 2)) p.need("inBagCount", nTrees * nSets * nCases);
  p.need("sampleSize", nSets);
}

// The same for the single-data-set drivers.
void needSingleLengths(const Positions& p) {
  // Read before the rest for the same reason as in needJointLengths; options has three cells here,
  // not five.
  p.need("dims", 2);
  p.need("keepFlags", 2);
  p.need("impFlags", 2);
  p.need("options", 3);
  const double nCases = atLeastZero(p.value("dims", 0));
  const double nVars = atLeastZero(p.value("dims", 1));
  const double nTrees = atLeastZero(p.value("nTrees"));
  const double maxNodes = atLeastZero(p.value("maxNodes"));
  const double nTest = atLeastZero(p.value("nTest"));
  const bool proximity = p.value("proximityFlag") != 0;
  // As in the joint case, one tree's room is enough unless keepFlags[0] is set; there is no factor
  // for data sets.
  const double trees = p.value("keepFlags", 0) ? nTrees : 1;
  p.need("xData", nCases * nVars);
  p.need("yData", nCases);
  p.need("catCount", nVars);
  p.need("varWeight", nVars);
  p.need("casePrediction", nCases);
  p.need("importance", p.value("impFlags", 0) ? 2 * nVars : nVars);
  if (p.value("impFlags", 0) && p.value("impFlags", 1)) p.need("caseImportance", nCases * nVars);
  if (proximity) p.need("proximity", nCases * nCases);
  p.need("treeSize", nTrees);
  for (const char* tree : {"nodeStatus", "leftChild", "rightChild", "nodeMean", "splitVar",
                           "splitPoint"})
    p.need(tree, trees * maxNodes);
  if (p.value("hasTestLabels")) p.need("testPrediction", nTest);
  if (proximity && p.value("hasTest")) p.need("testProximity", (nCases + nTest) * nTest);
  p.need("oobCount", nCases);
  // Either flag calls for the full case-by-tree matrix, as no separate inBagCount is measured
  // here.
  if (p.value("keepFlags", 1) || p.value("options", 2)) p.need("inBag", nCases * nTrees);
}

// The macros are applied to a whole argument list. This one turns the argument's name into the
// string that needJointLengths and needSingleLengths look up, so renaming an argument in the list
// means renaming it there too.
#define TALVO_TAKE(type, name) p.take(#name, cellOf<type>());
// Relies on running through the same list in the same order as TALVO_TAKE, so that k meets each
// pointer at its own field; the cast fits because take checked the cell type derived from the same
// type.
#define TALVO_FILL(type, name) f.name = static_cast<type>(p.pointer[k++]);
// The two forms place the commas of a call: the first argument gives f.a, the later ones ", f.b",
// ", f.c".
#define TALVO_FIELD_FIRST(type, name) f.name
#define TALVO_FIELD_NEXT(type, name) , f.name

// Typed fields between the untyped pointers of Positions and the grower's parameters, one per
// argument of the list.
struct JointPositions {
  TALVO_ARG_FIELDS(TALVO_IFACE_JOINT_ARGS)
};
struct SinglePositions {
  TALVO_ARG_FIELDS(TALVO_IFACE_SINGLE_ARGS)
};

// The joint options of the positional growers (see interface_entry_points.h):
// method (0 joint, 1 weighted, 2 grouped), fill nodeValue, keep bootstrap
// counts, raw sums, threads; sampleSize: cases drawn per data set.
joint::JointExtras interfaceExtras(const int* options, int* inBagCount,
                                   const int* sampleSize, int nTrees, int nSets,
                                   int nCases) {
  joint::JointExtras extra;
  extra.fillNodeValue = options[1] != 0;
  extra.rawSums = options[3] != 0;
  // A thread count of zero or less becomes one.
  extra.threads = options[4] > 1 ? options[4] : 1;
  extra.sampleSize = sampleSize;
  extra.withMissing = true;
  if (options[2]) {
    // Set only on request; otherwise the field keeps its default and the vector, which may then
    // have a single cell, is not touched. The cast on the first factor makes the whole product run
    // in Index rather than int.
    extra.inBagCount = inBagCount;
    clearInts(inBagCount, static_cast<Index>(nTrees) * nSets * nCases);
  }
  return extra;
}

// The growth behind Test_growJoint and Test_growSingle, once the lengths of
// the arguments are checked: the drivers' value checks, then the drivers'
// growth on R's stream.
void growJointPositional(TALVO_PARAMS(TALVO_IFACE_JOINT_ARGS)) {
  // Picks by name the parameters that belong to the forest proper; options, sampleSize and the
  // other interface arguments travel separately.
  const joint::JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  // Comes before the growth because options[0] selects the method and the counts size the clearing
  // in interfaceExtras.
  stopIfBad(checkInterfaceJoint("Test_growJoint", args, options, groupSize,
                                groupStart, sampleSize));
  guardedCall([&] {
    const joint::JointExtras extra = interfaceExtras(options, inBagCount, sampleSize,
                                                     *nTrees, *nSets, dims[0]);
    // The lambda is generic because the types of rows and draw depend on the method, so runForest
    // is compiled for the types it is handed.
    joint::withJointMethod(options[0], dims, *nSets, varWeight, groupSize, groupStart,
                           [&](const auto& rows, const auto& draw) {
                             joint::runForest(args, rows, draw, extra);
                           });
  });
}

// The options are laid out differently from the joint ones: options[1] is the value raised to at
// least 1 here, where the joint list has it at options[4]. options[2] is the flag for which
// needSingleLengths asks for a full inBag.
void growSinglePositional(TALVO_PARAMS(TALVO_IFACE_SINGLE_ARGS)) {
  const single::SingleForestArgs args{TALVO_ARG_NAMES(TALVO_SINGLE_FOREST_ARGS)};
  stopIfBad(checkSingleForest("Test_growSingle", args, true));
  guardedCall([&] {
    single::runForest(
        args, options[0] != 0, options[1] > 1 ? options[1] : 1, options[2] != 0,
        true);
  });
}

}  // namespace

extern "C" {

// The three arguments are checked before sortedScanControl is called, so a bad one stops the
// routine with no setting changed. The three doubles of the result are written by that call.
SEXP Test_sortedScanControl(SEXP mode, SEXP counting, SEXP reset) {
  const Arguments a{"Test_sortedScanControl"};
  const int m = a.count(mode, "mode", -1, 2);
  const int c = a.count(counting, "counting", -1, 1);
  const bool r = a.flag(reset, "reset");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  sortedScanControl(m, c, r, REAL(out));
  UNPROTECT(1);
  return out;
}

SEXP Test_candidateDrawControl(SEXP mode) {
  const Arguments a{"Test_candidateDrawControl"};
  return Rf_ScalarLogical(candidateDrawControl(a.count(mode, "mode", -1, 1)));
}

SEXP Test_missingnessSplit(SEXP mode) {
  const Arguments a{"Test_missingnessSplit"};
  return Rf_ScalarLogical(missingnessSplitControl(a.count(mode, "mode", -1, 1)));
}

// The results are sized here and filled by candidateDraws: drawn has a cell per uniform, var and
// weight one per variable, state six.
SEXP Test_candidateDraws(SEXP weight, SEXP u, SEXP first) {
  const Arguments a{"Test_candidateDraws"};
  const double* w = a.doubles(weight, "weight");
  const double* draws = a.doubles(u, "u");
  const bool stopAtFirst = a.flag(first, "first");
  const R_xlen_t nVars = Rf_xlength(weight), nDraws = Rf_xlength(u);
  // Both lengths are cast to int below, hence the upper limits. An empty u is allowed and gives an
  // empty drawn; an empty weight is not.
  if (nVars < 1 || nVars > INT_MAX || nDraws > INT_MAX)
    Rf_error("Test_candidateDraws: 'weight' must hold from 1 to %d weights and 'u' "
             "at most %d uniforms", INT_MAX, INT_MAX);
  static const char* const names[] = {"drawn", "var", "weight", "state"};
  SEXP out = PROTECT(namedList(names, 4));
  // Each new vector goes straight into the protected list, so none needs a PROTECT of its own.
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, nDraws));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, nVars));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, nVars));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, 6));
  candidateDraws(static_cast<int>(nVars), w, static_cast<int>(nDraws), draws, stopAtFirst,
                 INTEGER(VECTOR_ELT(out, 0)), INTEGER(VECTOR_ELT(out, 1)),
                 REAL(VECTOR_ELT(out, 2)), INTEGER(VECTOR_ELT(out, 3)));
  UNPROTECT(1);
  return out;
}

SEXP Test_classScan(SEXP x, SEXP y, SEXP nClasses, SEXP plain) {
  const Arguments a{"Test_classScan"};
  const double* values = a.doubles(x, "x");
  const R_xlen_t n = Rf_xlength(x);
  if (n > INT_MAX) Rf_error("Test_classScan: 'x' must hold at most %d values", INT_MAX);
  const double* codes = a.doubles(y, "y", n);
  const int k = a.count(nClasses, "nClasses", 1, MaxClasses);
  const bool plainSort = a.flag(plain, "plain");
  // Written as a negated condition so that NaN, for which every comparison is false, is refused
  // too. With k = 3 the codes 0, 1 and 2 pass, while 2.5, 3 and -1 stop the routine. The message
  // counts elements from 1, as R does.
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(codes[i] >= 0.0 && codes[i] < k && codes[i] == std::floor(codes[i])))
      Rf_error("Test_classScan: 'y' element %lld is not a class code from 0 to %d",
               static_cast<long long>(i) + 1, k - 1);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  classScanOfNode(values, codes, static_cast<int>(n), k, plainSort, REAL(out));
  UNPROTECT(1);
  return out;
}

// The stream has the layout of .Random.seed: the kind code, copied through unchanged, then the six
// state words that feed the generator. R's own random state is not used.
SEXP Test_streamUniforms(SEXP stream, SEXP n) {
  const Arguments a{"Test_streamUniforms"};
  const int* state = a.ints(stream, "stream", 7);
  const int count = a.count(n, "n", 0);
  static const char* const names[] = {"stream", "uniforms"};
  SEXP out = PROTECT(namedList(names, 2));
  SEXP after = Rf_allocVector(INTSXP, 7);
  // Stored in the list before the next allocation, which could otherwise collect it.
  SET_VECTOR_ELT(out, 0, after);
  SEXP u = Rf_allocVector(REALSXP, count);
  SET_VECTOR_ELT(out, 1, u);
  INTEGER(after)[0] = state[0];
  LecuyerUniforms uniforms(state + 1);
  for (int i = 0; i < count; ++i) REAL(u)[i] = uniforms();
  // Must follow the draws: the stream handed back is then the state after the last uniform, and a
  // second call given it carries on from there.
  uniforms.store(INTEGER(after) + 1);
  UNPROTECT(1);
  return out;
}

// Both indices count from 0, and their upper limits come from nVars and nSets, so the counts are
// checked first.
SEXP Test_permuteOOB(SEXP varIndex, SEXP xData, SEXP inBag, SEXP nCases, SEXP nVars,
                     SEXP setIndex, SEXP nSets) {
  const Arguments a{"Test_permuteOOB"};
  const int cases = a.count(nCases, "nCases", 0);
  const int vars = a.count(nVars, "nVars", 1);
  const int sets = a.count(nSets, "nSets", 1);
  const int v = a.count(varIndex, "varIndex", 0, vars - 1);
  const int s = a.count(setIndex, "setIndex", 0, sets - 1);
  // Multiplied as doubles, since 50000 cases * 1000 variables * 100 sets = 5e9 is beyond int; the
  // limit is tested before the cast to R_xlen_t.
  const double cells = static_cast<double>(cases) * vars * sets;
  if (cells > static_cast<double>(R_XLEN_T_MAX))
    Rf_error("Test_permuteOOB: nCases * nVars * nSets is beyond R's longest vector");
  // Called for its checks alone; the values are reached through the duplicate below.
  a.doubles(xData, "xData", static_cast<R_xlen_t>(cells));
  const int* flags = a.ints(inBag, "inBag", cases);
  // The shuffle works in place, so it is given a copy and the caller's xData keeps its order.
  SEXP out = PROTECT(Rf_duplicate(xData));
  // At least one cell, so that zero cases do not ask for an empty buffer.
  double* scratch = host::transient<double>(cases > 0 ? cases : 1);
  guardedCall([&] {
    // Declared ahead of the shuffle and alive until the lambda ends, so the draws fall within its
    // lifetime.
    const host::RandomState random;
    shuffleOutOfBag(v, REAL(out), flags, cases, vars, s, sets, scratch);
  });
  UNPROTECT(1);
  return out;
}

// The body of a positional grower: the list copied, every element checked
// for its type and the lengths needLengths asks for, then grown into.
#define TALVO_POSITIONAL_GROWER(entry, arglist, needLengths, Fields, grow)      \
  SEXP entry(SEXP arguments) {                                                  \
    const int count = TALVO_ARG_COUNT(arglist);                                 \
    SEXP copy = PROTECT(                                                        \
        Rf_shallow_duplicate(positionsOf(arguments, #entry, count).list));      \
    Positions p{#entry, copy};                                                  \
    arglist(TALVO_TAKE, TALVO_TAKE)                                             \
    needLengths(p);                                                             \
    Fields f;                                                                   \
    int k = 0;                                                                  \
    arglist(TALVO_FILL, TALVO_FILL)                                             \
    grow(arglist(TALVO_FIELD_FIRST, TALVO_FIELD_NEXT));                         \
    UNPROTECT(1);                                                               \
    return copy;                                                                \
  }

// The order inside the macro matters: the positions are taken before needLengths looks them up by
// name, and the pointers are used only after the lengths have passed. The list returned has the
// caller's length and order, with the grown results in the copied vectors.
TALVO_POSITIONAL_GROWER(Test_growJoint, TALVO_IFACE_JOINT_ARGS, needJointLengths,
                        JointPositions, growJointPositional)
TALVO_POSITIONAL_GROWER(Test_growSingle, TALVO_IFACE_SINGLE_ARGS, needSingleLengths,
                        SinglePositions, growSinglePositional)

}  // extern "C"
