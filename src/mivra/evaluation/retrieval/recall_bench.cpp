// The retrieval benchmark: graded ground truth with precision, recall and F1
// at k, the retriever interface, the embedding retriever ranked by cosine
// similarity with its two .npy files, and the timed benchmark run.
//
// The observable behaviour is that of plain list lookups and numpy calls; the
// work over the data is done here so that ground truths of a few hundred
// thousand triples and retrievers of tens of thousands of documents stay fast:
// - positions in the query and document lists come from a hash index kept
//   beside each list (the lists stay the public, real lists; the index is
//   rebuilt whenever the list object, its length or one of its entries
//   changes);
// - the embedding matrix that index builds lives in a store with spare rows,
//   which only this module writes and which numpy sees read-only, and the
//   attribute is a view of exactly the indexed rows (a matrix set from
//   outside or read by load is used as it is until the next index);
// - recall's per-query best totals are computed from the score matrix without
//   copying and sorting all of it, whenever every score is a plain float.
#include "core/core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

// Row norms must round exactly as numpy's do: no fused multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace mv {
namespace {

constexpr const char* evaluate_doc =
    "\n"
    "        Computes precision, recall and f1 metrics of a retrieval.\n"
    "        Retrieval is a dictionary of query -> list of documents.\n"
    "        ";

constexpr const char* embedding_retriever_doc =
    "\n"
    "    A retriever that uses an embedding model (which implements langchain's Embeddings interface) "
    "to index and search documents.\n"
    "    Uses cosine similarity between query and document embeddings to rank documents.\n"
    "    ";

constexpr const char* cosine_similarity_doc =
    "\n"
    "        Compute the cosine similarity between a query and each document.\n"
    "        ";

constexpr const char* run_recall_benchmark_doc =
    "\n"
    "    Run a recall benchmark on a given ground truth and retriever.\n"
    "    ";

constexpr const char* evaluation_report_doc =
    "\n"
    "    Generate a report on the performance of a given retriever.\n"
    "    ";

constexpr const char* docs_suffix = "_docs.npy";
constexpr const char* embeddings_suffix = "_doc_embeddings.npy";

// --- small helpers -----------------------------------------------------------

bool assertions_enabled() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  if (!flags) return true;
  nb::object level = nb::handle(flags).attr(MV_ID("optimize"));
  const long optimize = PyLong_AsLong(level.ptr());
  if (optimize == -1 && PyErr_Occurred()) rethrow();
  return optimize == 0;
}

// A new list of the given values, in order.
nb::list list_of(const std::vector<nb::object>& values) {
  nb::list out;
  for (const nb::object& v : values) out.append(v);
  return out;
}

// numpy's own array type, for the buffers that hold object references: only
// its export of an object array really holds them.
PyTypeObject* numpy_array_type() {
  static PyObject* type =
      nb::object(nb::module_::import_("numpy").attr(MV_ID("ndarray"))).release().ptr();
  return reinterpret_cast<PyTypeObject*>(type);
}

// A buffer export of a numpy array of doubles or of objects.
class View {
 public:
  // Exports `array` when it is an ndarray of exactly that kind ('d' or 'O',
  // in the machine's byte order), of `ndim` dimensions and C-contiguous (and
  // writable when asked); ok() tells whether it is.
  View(nb::handle array, nb::handle ndarray, char kind, int ndim, bool writable) {
    if (!array.type().is(ndarray)) return;
    if (kind == 'O' && Py_TYPE(array.ptr()) != numpy_array_type()) return;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array.ptr(), &view_, flags) < 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    const char* f = view_.format ? view_.format : "B";
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    if (*f == native || *f == '=' || *f == '@') ++f;
    ok_ = view_.ndim == ndim && view_.shape && f[0] == kind && f[1] == '\0' &&
          view_.itemsize == 8 && (!writable || !view_.readonly);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool ok() const { return ok_; }
  // ok() with exactly these dimensions (the second for a matrix).
  bool ok(Py_ssize_t d0, Py_ssize_t d1 = -1) const {
    return ok_ && view_.shape[0] == d0 && (view_.ndim < 2 || view_.shape[1] == d1);
  }
  Py_ssize_t dim(int i) const { return view_.shape[i]; }
  double* doubles() const { return static_cast<double*>(view_.buf); }
  PyObject** objects() const { return static_cast<PyObject**>(view_.buf); }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool ok_ = false;
};

// Puts the new reference `value` in a cell of an object array and releases
// what the cell held (last: that may run arbitrary code).
void replace_cell(PyObject** cell, PyObject* value) {
  PyObject* old = *cell;
  *cell = value;
  Py_XDECREF(old);
}

// --- hash index beside a list ---------------------------------------------------

// Compares like str: equality by value, hash of the text. A str subclass that
// defines its own comparison is not one of these and is compared the way the
// list does it.
bool str_like(PyObject* o) {
  return PyUnicode_Check(o) && Py_TYPE(o)->tp_richcompare == PyUnicode_Type.tp_richcompare;
}

nb::object exact_text(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return nb::borrow(o);
  return checked(PyUnicode_FromObject(o));
}

// Positions of the entries of one list, giving what the list's own lookup
// gives (the first equal entry) for a fraction of its cost.
class ListIndex {
 public:
  // A watching index also keeps the entries it has seen, so that it notices
  // an entry replaced in place, at the cost of one comparison of the list's
  // item pointers per sync.
  explicit ListIndex(bool watching = false) : watching_(watching) {}

  // Rebuilds the index when `list` is not the list it describes, or changed.
  // Without `verify` an entry replaced in place goes unnoticed: for callers
  // that have just verified the same list.
  void sync(PyObject* list, bool verify = true) {
    if (list_.ptr() == list && size_ == PyList_GET_SIZE(list) &&
        (!watching_ || !verify || size_ == 0 ||  // an empty list has no item array to compare
         std::memcmp(PySequence_Fast_ITEMS(list), PySequence_Fast_ITEMS(seen_.ptr()),
                     static_cast<std::size_t>(size_) * sizeof(PyObject*)) == 0))
      return;
    rebuild(list);
  }

  void rebuild(PyObject* list) {
    list_ = nb::borrow(list);
    first_ = nb::dict();
    odd_.clear();
    seen_ = nb::list();
    size_ = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
      add(nb::borrow(PyList_GET_ITEM(list, i)));
  }

  // Records that `entry` is now the last element of the list.
  void add(nb::handle entry) {
    const Py_ssize_t pos = size_++;
    if (watching_) seen_.append(entry);
    if (!str_like(entry.ptr())) {
      odd_.push_back(pos);
      return;
    }
    nb::object key = exact_text(entry.ptr());
    nb::int_ p(pos);
    if (!PyDict_SetDefault(first_.ptr(), key.ptr(), p.ptr())) rethrow();
  }

  // Position of the first entry equal to `probe`, or -1.
  Py_ssize_t find(nb::handle probe) {
    PyObject* list = list_.ptr();
    if (!str_like(probe.ptr())) return scan(probe, PY_SSIZE_T_MAX);
    nb::object key = exact_text(probe.ptr());
    Py_ssize_t hit = PY_SSIZE_T_MAX;
    PyObject* found = PyDict_GetItemWithError(first_.ptr(), key.ptr());
    if (found) {
      hit = PyLong_AsSsize_t(found);
      PyObject* at = hit < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, hit) : nullptr;
      if (!at || !str_like(at) || PyUnicode_Compare(at, key.ptr()) != 0) {
        // The list was changed in place behind the index.
        if (PyErr_Occurred()) rethrow();
        nb::object hold = list_;
        rebuild(hold.ptr());
        return scan(probe, PY_SSIZE_T_MAX);
      }
    } else if (PyErr_Occurred()) {
      rethrow();
    }
    // An entry's own comparison may run code that changes the list or
    // rebuilds this index: the list is held and odd_ re-read at every step.
    nb::object hold = list_;
    for (std::size_t n = 0; n < odd_.size(); ++n) {
      const Py_ssize_t p = odd_[n];
      if (p >= hit || p >= PyList_GET_SIZE(hold.ptr())) break;
      nb::object entry = nb::borrow(PyList_GET_ITEM(hold.ptr(), p));
      if (equal(entry, probe)) return p;
    }
    return hit == PY_SSIZE_T_MAX ? -1 : hit;
  }

  bool describes(PyObject* list, Py_ssize_t size) const {
    return list_.ptr() == list && size_ == size;
  }

 private:
  // The list's own comparison, entry first, over the positions below `stop`.
  Py_ssize_t scan(nb::handle probe, Py_ssize_t stop) {
    nb::object hold = list_;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hold.ptr()) && i < stop; ++i) {
      nb::object entry = nb::borrow(PyList_GET_ITEM(hold.ptr(), i));
      if (equal(entry, probe)) return i;
    }
    return -1;
  }

  bool watching_;
  nb::object list_;
  Py_ssize_t size_ = -1;
  nb::dict first_;
  std::vector<Py_ssize_t> odd_;
  nb::list seen_;
};

// What an instance keeps besides its attributes: the indexes of its lists and,
// for a retriever, the row buffer behind its embedding matrix. Held in a table
// keyed by the instance and dropped when the instance goes away, so that the
// instances keep exactly their documented attributes (and copy and pickle as
// such: a copy simply builds its own state on first use).
struct State {
  nb::object weak;  // weak reference to the instance; its callback drops the entry
  ListIndex first{true}, second{true};  // a ground truth's queries and docs
  int trusted = 0;  // > 0 while a retrieval matrix is built over verified lists
  ListIndex known{true};    // a retriever's docs
  nb::object store;   // the RowStore behind the matrix last set as doc_embeddings
  nb::object view;    // that matrix: the first norms.size() rows of the store
  std::vector<double> norms;  // the Euclidean norm of each row of that view
};

std::unordered_map<PyObject*, State>& states() {
  static auto* table = new std::unordered_map<PyObject*, State>();  // lives as long as the process
  return *table;
}

// The state of `self`, made on first use; nullptr for an object that cannot
// be referenced weakly (the caller then works without one).
State* state_of(nb::handle self) {
  auto& table = states();
  auto it = table.find(self.ptr());
  if (it != table.end()) return &it->second;
  PyObject* key = self.ptr();
  nb::object forget = nb::cpp_function([key](nb::handle) {
    auto& t = states();
    auto at = t.find(key);
    if (at == t.end()) return;
    // Moved out first: dropping it may run arbitrary deallocations.
    State gone = std::move(at->second);
    t.erase(at);
  });
  PyObject* weak = PyWeakref_NewRef(self.ptr(), forget.ptr());
  if (!weak) {
    PyErr_Clear();
    return nullptr;
  }
  State& s = table[key];
  s.weak = nb::steal(weak);
  return &s;
}

// Position of `probe` in the list attribute `name` of `self` as list.index
// gives it, with the index kept in `pick(state)`.
template <typename Pick>
nb::object position(nb::handle self, nb::handle name, nb::handle probe, Pick pick) {
  nb::object list = self.attr(name);
  State* st = PyList_CheckExact(list.ptr()) ? state_of(self) : nullptr;
  if (!st) return list.attr(MV_ID("index"))(probe);
  ListIndex& ix = pick(*st);
  ix.sync(list.ptr(), st->trusted == 0);
  const Py_ssize_t pos = ix.find(probe);
  // A miss is reported by the list itself, with its own message.
  if (pos < 0) return list.attr(MV_ID("index"))(probe);
  return nb::int_(pos);
}

// --- Retriever ----------------------------------------------------------------

const Decl index_decl = {"index", {arg("self"), arg("docs", Type::List)}};
const Decl search_decl = {"search", {arg("self"), arg("query", Type::Str), arg("k", Type::Int, 5)}};

nb::object abstract_index(Args&, nb::handle, nb::list) { return nb::none(); }
nb::object abstract_search(Args&, nb::handle, nb::str, nb::int_) { return nb::none(); }

// --- GroundTruth ----------------------------------------------------------------

// A ground-truth triple, its query and document by their positions.
struct Triple {
  Py_ssize_t qi, di;
  nb::object s;
};

// The distinct texts of one side of the triples, each once, in the order of
// its first appearance.
struct Distinct {
  nb::list list;
  ListIndex ix{true};

  Distinct() { ix.rebuild(list.ptr()); }

  // The position of the first entry equal to `text`; a new text is appended.
  Py_ssize_t place(nb::handle text) {
    const Py_ssize_t found = ix.find(text);
    if (found >= 0) return found;
    const Py_ssize_t pos = PyList_GET_SIZE(list.ptr());
    list.append(text);
    ix.add(text);
    return pos;
  }

  Py_ssize_t size() const { return PyList_GET_SIZE(list.ptr()); }
};

// `assert isinstance(value, type)`: a bare AssertionError.
void assert_instance(nb::handle value, PyTypeObject* type) {
  const int r = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(type));
  if (r < 0) rethrow();
  if (!r) {
    PyErr_SetNone(PyExc_AssertionError);
    rethrow();
  }
}

// Unpacks and checks each triple of `scores`, placing its query and document.
std::vector<Triple> read_triples(nb::handle scores, Distinct& queries, Distinct& docs) {
  const bool asserting = assertions_enabled();
  std::vector<Triple> triples;
  for (nb::handle element : scores) {
    auto [q, d, s] = unpack<3>(element, TooFew::NeedMore);
    if (asserting) {
      assert_instance(q, &PyUnicode_Type);
      assert_instance(d, &PyUnicode_Type);
      assert_instance(s, &PyFloat_Type);
    }
    const Py_ssize_t qi = queries.place(q);
    const Py_ssize_t di = docs.place(d);
    triples.push_back({qi, di, s});
  }
  return triples;
}

// The score matrix with every cell absent. An object array comes None-filled
// from numpy: the same array that full with None gives, built in one pass.
nb::object absent_scores(nb::handle np, Py_ssize_t nq, Py_ssize_t nd) {
  return np.attr(MV_ID("empty"))(nb::make_tuple(nq, nd), nb::arg("dtype") = builtin("object"));
}

// Sets each triple's cell of `matrix` in order, the last of a pair winning;
// gives the largest score seen, never below 0.0.
nb::object fill_scores(nb::handle np, nb::handle matrix, const std::vector<Triple>& triples,
                       Py_ssize_t nq, Py_ssize_t nd) {
  nb::object max_score = nb::float_(0.0);
  // Written directly only when it is the plain object matrix asked for;
  // anything else is filled cell by cell as by item assignment.
  View cells(matrix, np.attr(MV_ID("ndarray")), 'O', 2, true);
  const bool direct = cells.ok(nq, nd);
  for (const Triple& t : triples) {
    if (greater(t.s, max_score)) max_score = t.s;
    if (!direct) {
      matrix[nb::make_tuple(t.qi, t.di)] = t.s;
      continue;
    }
    replace_cell(cells.objects() + t.qi * nd + t.di, Py_NewRef(t.s.ptr()));
  }
  return max_score;
}

const Decl gt_init_decl = {"__init__", {arg("self"), arg("scores")}};

nb::object gt_init(Args& a, nb::handle self, nb::handle scores) {
  nb::object np = a.global("np");
  Distinct queries, docs;
  const std::vector<Triple> triples = read_triples(scores, queries, docs);
  const Py_ssize_t nq = queries.size(), nd = docs.size();
  nb::object matrix = absent_scores(np, nq, nd);
  nb::object max_score = fill_scores(np, matrix, triples, nq, nd);

  self.attr(MV_ID("queries")) = queries.list;
  self.attr(MV_ID("docs")) = docs.list;
  self.attr(MV_ID("scores")) = matrix;
  self.attr(MV_ID("max_score")) = max_score;
  if (State* st = state_of(self)) {
    st->first = std::move(queries.ix);
    st->second = std::move(docs.ix);
  }
  return nb::none();
}

const Decl gt_query_index_decl = {"query_index", {arg("self"), arg("query", Type::Str)}};

nb::object gt_query_index(Args&, nb::handle self, nb::str query) {
  return position(self, MV_ID("queries"), query, [](State& s) -> ListIndex& { return s.first; });
}

const Decl gt_doc_index_decl = {"doc_index", {arg("self"), arg("doc", Type::Str)}};

nb::object gt_doc_index(Args&, nb::handle self, nb::str doc) {
  return position(self, MV_ID("docs"), doc, [](State& s) -> ListIndex& { return s.second; });
}

const Decl gt_evaluate_decl = {
    "evaluate", {arg("self"), arg("retrieval", Type::Dict), arg("k", Type::Int, 5)}, evaluate_doc};

nb::object gt_evaluate(Args&, nb::handle self, nb::dict retrieval, nb::int_ k) {
  nb::object matrix = self.attr(MV_ID("_compute_retrieval_scores"))(retrieval, k);
  nb::object precision = self.attr(MV_ID("_precision"))(matrix);
  nb::object recall = self.attr(MV_ID("_recall"))(matrix);
  nb::object f1 = self.attr(MV_ID("_f1"))(precision, recall);
  return nb::make_tuple(precision, recall, f1);
}

// The number of columns of a retrieval matrix: `_, k = scores.shape`.
nb::object columns(nb::handle scores) {
  return unpack<2>(scores.attr(MV_ID("shape")), TooFew::NeedMore)[1];
}

const Decl gt_precision_decl = {"_precision", {arg("self"), arg("scores")}};

nb::object gt_precision(Args& a, nb::handle self, nb::handle scores) {
  nb::object np = a.global("np");
  nb::object k = columns(scores);
  nb::object max_score = self.attr(MV_ID("max_score"));
  nb::object denominator = max_score * k;
  nb::object sums = np.attr(MV_ID("sum"))(scores, nb::arg("axis") = 1);
  return np.attr(MV_ID("average"))(sums / denominator);
}

// Sum of the k highest cells of each row of the score matrix (absent cells
// counting as the integer 0), added in ascending order as numpy adds an
// object row: what `np.sum(np.sort(filled, axis=1)[:, -k:], axis=1)` gives.
// Returns a null object when some cell is not None or a plain non-NaN float;
// the caller then takes numpy's own path.
nb::object best_totals(nb::handle matrix, nb::handle np, Py_ssize_t k) {
  View cells(matrix, np.attr(MV_ID("ndarray")), 'O', 2, false);
  if (!cells.ok()) return nb::object();
  const Py_ssize_t nq = cells.dim(0), nd = cells.dim(1);
  PyObject** data = cells.objects();
  for (Py_ssize_t i = 0; i < nq * nd; ++i) {
    PyObject* c = data[i];
    if (c != Py_None && !(PyFloat_CheckExact(c) && !std::isnan(PyFloat_AS_DOUBLE(c))))
      return nb::object();
  }
  const Py_ssize_t take = (k == 0 || k >= nd) ? nd : k;
  // All cells are read before anything can run Python code that might change
  // them: a row's total is the integer 0 or this float.
  std::vector<double> sums(static_cast<std::size_t>(nq));
  std::vector<char> integral(static_cast<std::size_t>(nq));
  std::vector<double> values;
  for (Py_ssize_t q = 0; q < nq; ++q) {
    values.clear();
    PyObject** row = data + q * nd;
    for (Py_ssize_t j = 0; j < nd; ++j)
      if (row[j] != Py_None) values.push_back(PyFloat_AS_DOUBLE(row[j]));
    const Py_ssize_t zeros = nd - static_cast<Py_ssize_t>(values.size());
    // Highest first: positives, then the zeros of the absent cells and any
    // 0.0 scores (which of them is picked changes no sum), then negatives.
    std::sort(values.begin(), values.end(), std::greater<double>());
    std::vector<double> picked;  // highest first
    Py_ssize_t absent_picked = 0;
    std::size_t v = 0;
    while (static_cast<Py_ssize_t>(picked.size()) + absent_picked < take) {
      if (v < values.size() && (values[v] > 0.0 || absent_picked == zeros)) {
        picked.push_back(values[v++]);
      } else {
        ++absent_picked;
      }
    }
    // The ascending row: negatives, the absent cells' integer zeros, then the
    // rest. numpy adds an object row from its first element on; a zero adds
    // nothing to a float sum, and only zeros make the integer 0.
    bool is_int = false, started = false;
    double acc = 0.0;
    auto add = [&](bool x_int, double x) {
      if (!started) {
        started = true;
        is_int = x_int;
        acc = x_int ? 0.0 : x;
      } else if (is_int && x_int) {
      } else if (is_int) {
        is_int = false;
        acc = 0.0 + x;
      } else {
        acc = acc + (x_int ? 0.0 : x);
      }
    };
    auto p = picked.rbegin();
    for (; p != picked.rend() && *p < 0.0; ++p) add(false, *p);
    for (Py_ssize_t z = 0; z < absent_picked; ++z) add(true, 0.0);
    for (; p != picked.rend(); ++p) add(false, *p);
    sums[static_cast<std::size_t>(q)] = acc;
    integral[static_cast<std::size_t>(q)] = !started || is_int;
  }
  nb::object totals = np.attr(MV_ID("empty"))(nq, nb::arg("dtype") = builtin("object"));
  View out(totals, np.attr(MV_ID("ndarray")), 'O', 1, true);
  if (!out.ok(nq)) return nb::object();
  nb::int_ zero(0);
  for (Py_ssize_t q = 0; q < nq; ++q) {
    const auto at = static_cast<std::size_t>(q);
    PyObject* total = integral[at] ? Py_NewRef(zero.ptr()) : PyFloat_FromDouble(sums[at]);
    if (!total) rethrow();
    replace_cell(out.objects() + q, total);
  }
  return totals;
}

const Decl gt_recall_decl = {"_recall", {arg("self"), arg("scores")}};

nb::object gt_recall(Args& a, nb::handle self, nb::handle scores) {
  nb::object np = a.global("np");
  nb::object k = columns(scores);
  nb::object matrix = self.attr(MV_ID("scores"));
  nb::object totals;
  if (PyLong_CheckExact(k.ptr())) {
    const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
    if (kv >= 0) totals = best_totals(matrix, np, kv);
    else if (PyErr_Occurred()) PyErr_Clear();
  }
  if (!totals.is_valid()) {
    nb::object filled = matrix.attr(MV_ID("copy"))();
    // The C API: numpy's == gives an array of cells, where nanobind's
    // comparisons give one truth value.
    nb::object absent = checked(PyObject_RichCompare(filled.ptr(), Py_None, Py_EQ));
    filled[absent] = nb::int_(0);
    nb::object sorted = np.attr(MV_ID("sort"))(filled, nb::arg("axis") = 1);
    nb::object from = -k;
    nb::object cut = nb::slice(from, nb::none(), nb::none());
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object perfect = sorted[nb::make_tuple(all, cut)];
    totals = np.attr(MV_ID("sum"))(perfect, nb::arg("axis") = 1);
  }
  nb::object sums = np.attr(MV_ID("sum"))(scores, nb::arg("axis") = 1);
  nb::object recalls = sums / totals;
  return nb::float_(np.attr(MV_ID("average"))(recalls));
}

const Decl gt_f1_decl = {
    "_f1", {arg("self"), arg("precision", Type::Float), arg("recall", Type::Float)}};

nb::object gt_f1(Args&, nb::handle, double precision, double recall) {
  if (precision + recall == 0.0) raise(PyExc_ZeroDivisionError, "float division");
  return nb::float_((precision + precision) * recall / (precision + recall));
}

// Marks the ground truth's lists as verified while a retrieval matrix is
// built: the lookups of the loop then skip comparing each list with what its
// index saw.
class Trust {
 public:
  explicit Trust(State* st) : st_(st) {
    if (st_) ++st_->trusted;
  }
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
  ~Trust() {
    if (st_) --st_->trusted;
  }

 private:
  State* st_;
};

// The retrieval matrix row of one query: the score of each of its first k
// documents (0 where the pair has none) at that document's position.
void score_row(nb::handle self, nb::handle matrix, const View& cells, nb::handle result,
               const View& out, nb::handle query, nb::handle documents) {
  nb::object qi = self.attr(MV_ID("query_index"))(query);
  Py_ssize_t i = 0;
  for (nb::handle document : documents) {
    nb::object di = self.attr(MV_ID("doc_index"))(document);
    // The score cell, straight from the matrix when the positions are plain.
    nb::object score;
    Py_ssize_t r = -1, c = -1;
    if (PyLong_CheckExact(qi.ptr()) && PyLong_CheckExact(di.ptr())) {
      r = PyLong_AsSsize_t(qi.ptr());
      c = PyLong_AsSsize_t(di.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();
        r = c = -1;
      }
    }
    if (cells.ok() && r >= 0 && c >= 0 && r < cells.dim(0) && c < cells.dim(1))
      score = nb::borrow(cells.objects()[r * cells.dim(1) + c]);
    else
      score = matrix[nb::make_tuple(qi, di)];
    if (score.is_none()) score = nb::int_(0);
    if (out.ok() && PyFloat_CheckExact(score.ptr()) && r >= 0 && r < out.dim(0) && i < out.dim(1))
      out.doubles()[r * out.dim(1) + i] = PyFloat_AS_DOUBLE(score.ptr());
    else
      result[nb::make_tuple(qi, i)] = score;
    ++i;
  }
}

const Decl gt_compute_retrieval_scores_decl = {
    "_compute_retrieval_scores", {arg("self"), arg("retrieval", Type::Dict), arg("k", Type::Int, 5)}};

nb::object gt_compute_retrieval_scores(Args& a, nb::handle self, nb::dict retrieval, nb::int_ k) {
  nb::object np = a.global("np");
  const Py_ssize_t nq = length(self.attr(MV_ID("queries")));
  nb::object result = np.attr(MV_ID("zeros"))(nb::make_tuple(nq, k));
  const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
  if (kv == -1 && PyErr_Occurred()) rethrow();
  nb::object matrix = self.attr(MV_ID("scores"));
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  View cells(matrix, ndarray, 'O', 2, false);
  View out(result, ndarray, 'd', 2, true);

  // The lists are compared with what their indexes saw once here, not at
  // every lookup of the loop.
  State* st = state_of(self);
  if (st) {
    nb::object queries = self.attr(MV_ID("queries")), docs = self.attr(MV_ID("docs"));
    if (PyList_CheckExact(queries.ptr())) st->first.sync(queries.ptr());
    if (PyList_CheckExact(docs.ptr())) st->second.sync(docs.ptr());
  }
  Trust trust(st);

  for (nb::handle pair : retrieval.attr(MV_ID("items"))()) {
    nb::object query = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
    nb::object documents = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
    if (length(documents) > kv) documents = documents[nb::slice(Py_ssize_t(0), kv)];
    if (length(documents) < kv) {
      nb::str message = concat({nb::str("Retrieval result for query "), text(query),
                                nb::str(" has less than "), text(k), nb::str(" documents.")});
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      rethrow();
    }
    score_row(self, matrix, cells, result, out, query, documents);
  }
  return result;
}

// --- EmbeddingRetriever ----------------------------------------------------------

// The memory behind a retriever's matrix: rows of doubles that only this
// module writes, and only once each (a row is appended to the free rows past
// `filled`, never rewritten). It exports its memory read-only, so no array
// over it, the doc_embeddings view included, can be made writable: every view
// shows fixed numbers, and the kept norms of its rows stay true.
struct RowStore {
  PyObject_HEAD
  double* data;
  Py_ssize_t capacity;  // rows
  Py_ssize_t cols;
  Py_ssize_t filled;  // rows written so far
};

int store_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* s = reinterpret_cast<RowStore*>(self);
  const Py_ssize_t bytes = s->capacity * s->cols * static_cast<Py_ssize_t>(sizeof(double));
  return PyBuffer_FillInfo(view, self, s->data, bytes, 1, flags);  // refuses a writable request
}

void store_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyMem_Free(reinterpret_cast<RowStore*>(self)->data);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* store_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
        {Py_bf_getbuffer, reinterpret_cast<void*>(store_getbuffer)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"mivra.embedding_rows", sizeof(RowStore), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) rethrow();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

RowStore* as_store(nb::handle store) { return reinterpret_cast<RowStore*>(store.ptr()); }

// A new store of `capacity` rows of `cols` doubles, all zero.
nb::object new_store(Py_ssize_t capacity, Py_ssize_t cols) {
  PyTypeObject* tp = store_type();
  const Py_ssize_t limit = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(double));
  if (cols > 0 && capacity > limit / cols) {
    PyErr_NoMemory();
    rethrow();
  }
  nb::object store = checked(tp->tp_alloc(tp, 0));
  RowStore* s = as_store(store);
  const auto cells = static_cast<std::size_t>(std::max<Py_ssize_t>(capacity * cols, 1));
  s->data = static_cast<double*>(PyMem_Calloc(cells, sizeof(double)));
  if (!s->data) {
    PyErr_NoMemory();
    rethrow();
  }
  s->capacity = capacity;
  s->cols = cols;
  s->filled = 0;
  return store;
}

// Appends the rows of `from` to the store (which has room for them).
void append_rows(RowStore* to, const double* from, Py_ssize_t rows) {
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(to->cols);
  if (count) std::memcpy(to->data + to->filled * to->cols, from, count * sizeof(double));
  to->filled += rows;
}

// The matrix of the first `rows` rows of `store`, as numpy shows it: a
// read-only array that cannot be made writable.
nb::object rows_view(nb::handle np, nb::handle store, Py_ssize_t rows) {
  const Py_ssize_t cols = as_store(store)->cols;
  nb::object flat = np.attr(MV_ID("frombuffer"))(
      store, nb::arg("dtype") = np.attr(MV_ID("float64")), nb::arg("count") = rows * cols);
  return flat.attr(MV_ID("reshape"))(rows, cols);
}

// Whether `matrix` is still the view of the store that `st` keeps, as it was
// set: the same object over the same memory with the same shape (numpy lets
// an array's shape, strides and dtype be reassigned in place).
bool own_matrix(const State& st, nb::handle matrix, nb::handle ndarray) {
  if (!st.store.is_valid() || !st.view.is(matrix)) return false;
  RowStore* s = as_store(st.store);
  View v(matrix, ndarray, 'd', 2, false);
  return v.ok(static_cast<Py_ssize_t>(st.norms.size()), s->cols) && v.doubles() == s->data;
}

// Records the store behind the view just set as doc_embeddings, with the
// norms of its rows.
void keep_matrix(State& st, nb::object store, nb::object view, std::vector<double> norms) {
  st.store = store;
  st.view = store.is_valid() ? view : nb::object();
  st.norms = store.is_valid() ? std::move(norms) : std::vector<double>();
}

const Decl er_init_decl = {"__init__", {arg("self"), arg("embeddings")}};

nb::object er_init(Args&, nb::handle self, nb::handle embeddings) {
  self.attr(MV_ID("embeddings")) = embeddings;
  self.attr(MV_ID("docs")) = nb::list();
  self.attr(MV_ID("doc_embeddings")) = nb::none();
  auto& table = states();
  auto it = table.find(self.ptr());
  if (it != table.end()) keep_matrix(it->second, nb::object(), nb::object(), {});
  return nb::none();
}

[[noreturn]] void columns_differ(Py_ssize_t have, Py_ssize_t got) {
  raise_format(PyExc_ValueError,
               "all the input array dimensions except for the concatenation axis must match exactly, but along "
               "dimension 1, the array at index 0 has size %zd and the array at index 1 has size %zd",
               have, got);
}

// numpy's pairwise summation of n doubles (the float64 add reduction), so
// that a row norm here is bit for bit the one np.linalg.norm(axis=1) gives.
double pairwise_sum(const double* a, Py_ssize_t n) {
  if (n < 8) {
    double res = -0.0;
    for (Py_ssize_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    Py_ssize_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  Py_ssize_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// The Euclidean norm of each of `n` rows of `cols` doubles, as
// np.linalg.norm(rows, axis=1) gives it: squares, then the add reduction from 0.0.
void row_norms(const double* rows, Py_ssize_t n, Py_ssize_t cols, std::vector<double>& out) {
  std::vector<double> squares(static_cast<std::size_t>(cols));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double* row = rows + i * cols;
    for (Py_ssize_t j = 0; j < cols; ++j) squares[j] = row[j] * row[j];
    out.push_back(std::sqrt(0.0 + pairwise_sum(squares.data(), cols)));
  }
}

// The texts of `given` not indexed before this call (equal ones within the
// call all stay): looked up in `ix` when docs is a plain list, else by `in`.
std::vector<nb::object> unindexed(nb::handle docs, ListIndex* ix, nb::list given) {
  std::vector<nb::object> fresh;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) {
    nb::object text_i = nb::borrow(PyList_GET_ITEM(given.ptr(), i));
    const bool known = ix ? ix->find(text_i) >= 0 : contains(docs, text_i);
    if (!known) fresh.push_back(text_i);
  }
  return fresh;
}

// The vectors of the fresh texts from one request to the model, as a matrix
// of doubles (not yet checked to be one).
nb::object embed_fresh(nb::handle np, nb::handle self, const std::vector<nb::object>& fresh) {
  nb::object model = self.attr(MV_ID("embeddings"));
  nb::object vectors = model.attr(MV_ID("embed_documents"))(list_of(fresh));
  return np.attr(MV_ID("ascontiguousarray"))(vectors, nb::arg("dtype") = np.attr(MV_ID("float64")));
}

[[noreturn]] void not_one_vector_per_text(nb::handle rows, Py_ssize_t texts) {
  nb::object shape = rows.attr(MV_ID("shape"));
  raise_format(PyExc_ValueError,
               "embed_documents must return one vector per text: got shape %S for %zd texts",
               shape.ptr(), texts);
}

// The matrix that index is about to set: the first rows of a store (the
// fresh rows not yet in it) or, in the last case, a matrix numpy joined.
struct NextMatrix {
  nb::object store, view;
  Py_ssize_t kept = 0;  // rows taken over from the current matrix
  // Of the rows of the new matrix, the kept ones too unless `extend`.
  std::vector<double> norms;
  // The kept rows are those of the retriever's own matrix, whose norms it keeps.
  bool extend = false;
};

// Nothing indexed yet: a new store.
NextMatrix first_store(Py_ssize_t m, Py_ssize_t cols) {
  NextMatrix next;
  next.store = new_store(std::max<Py_ssize_t>(m, 64), cols);
  return next;
}

// The retriever's own matrix: the new rows go into its store's free rows, or
// the rows move to a store twice the size.
NextMatrix grown_store(const State& st, Py_ssize_t m, Py_ssize_t cols) {
  RowStore* s = as_store(st.store);
  if (s->cols != cols) columns_differ(s->cols, cols);
  NextMatrix next;
  next.kept = static_cast<Py_ssize_t>(st.norms.size());
  next.extend = true;
  if (s->filled == next.kept && next.kept + m <= s->capacity) {
    next.store = st.store;
  } else {
    next.store = new_store(std::max(2 * s->capacity, next.kept + m), cols);
    append_rows(as_store(next.store), s->data, next.kept);
  }
  return next;
}

// Whether `current` is a matrix set from outside (or read by load) that numpy
// would join with the new rows as doubles.
bool joins_as_doubles(nb::handle np, nb::handle ndarray, nb::handle current, nb::handle rows) {
  if (!current.type().is(ndarray) || length(current.attr(MV_ID("shape"))) != 2) return false;
  nb::object dtype = rows.attr(MV_ID("dtype"));
  return equal(np.attr(MV_ID("result_type"))(current.attr(MV_ID("dtype")), dtype), dtype);
}

// Such a matrix is moved into a store once, its rows' norms computed.
NextMatrix taken_over(nb::handle np, nb::handle ndarray, nb::handle current, Py_ssize_t m,
                      Py_ssize_t cols) {
  nb::object width = current.attr(MV_ID("shape"))[nb::int_(1)];
  const Py_ssize_t have = PyLong_AsSsize_t(width.ptr());
  if (have == -1 && PyErr_Occurred()) rethrow();
  if (have != cols) columns_differ(have, cols);
  nb::object old =
      np.attr(MV_ID("ascontiguousarray"))(current, nb::arg("dtype") = np.attr(MV_ID("float64")));
  View old_rows(old, ndarray, 'd', 2, false);
  if (!old_rows.ok() || old_rows.dim(1) != cols)
    raise(PyExc_SystemError, "numpy did not give a matrix of doubles");
  NextMatrix next;
  next.kept = old_rows.dim(0);
  next.store = new_store(std::max<Py_ssize_t>(2 * (next.kept + m), 64), cols);
  append_rows(as_store(next.store), old_rows.doubles(), next.kept);
  row_norms(old_rows.doubles(), next.kept, cols, next.norms);
  return next;
}

// Anything else is joined by numpy, with its own errors, and kept in no store.
NextMatrix joined(nb::handle np, nb::handle current, nb::handle rows) {
  NextMatrix next;
  next.view = np.attr(MV_ID("concatenate"))(nb::make_tuple(current, rows), nb::arg("axis") = 0);
  return next;
}

// The matrix of the current rows and the `fresh` ones, in one of the four
// cases above. Everything is checked and built before the retriever changes,
// so that unusable vectors leave it as it was.
NextMatrix next_matrix(nb::handle np, nb::handle ndarray, const State* st, nb::handle current,
                       nb::handle rows, const View& fresh) {
  const Py_ssize_t m = fresh.dim(0), cols = fresh.dim(1);
  NextMatrix next;
  if (current.is_none())
    next = first_store(m, cols);
  else if (st && own_matrix(*st, current, ndarray))
    next = grown_store(*st, m, cols);
  else if (joins_as_doubles(np, ndarray, current, rows))
    next = taken_over(np, ndarray, current, m, cols);
  else
    return joined(np, current, rows);
  // Written with no call into Python since the store was found free past
  // `kept`, so no other call can have claimed those rows: a row once written
  // never changes. Unused if index fails from here on.
  append_rows(as_store(next.store), fresh.doubles(), m);
  row_norms(fresh.doubles(), m, cols, next.norms);
  next.view = rows_view(np, next.store, next.kept + m);
  return next;
}

// Appends the fresh texts to docs and sets the new matrix; when setting it
// fails, a plain list loses the texts again. Gives the length docs had.
Py_ssize_t add_documents(nb::handle self, nb::handle docs, bool plain,
                         const std::vector<nb::object>& fresh, nb::handle view) {
  const Py_ssize_t before = plain ? PyList_GET_SIZE(docs.ptr()) : 0;
  if (plain) {
    if (PyList_SetSlice(docs.ptr(), before, before, list_of(fresh).ptr()) < 0) rethrow();
  } else {
    for (const nb::object& t : fresh) docs.attr(MV_ID("append"))(t);
  }
  try {
    self.attr(MV_ID("doc_embeddings")) = view;
  } catch (nb::python_error&) {
    if (plain) {
      nb::error_scope keep;
      PyList_SetSlice(docs.ptr(), before, before + static_cast<Py_ssize_t>(fresh.size()), nullptr);
    }
    throw;
  }
  return before;
}

// Records the new matrix of `rows` rows with the norms of all of them.
void keep_next(State& st, NextMatrix& next, nb::handle current, Py_ssize_t rows) {
  const bool unchanged = st.norms.size() == static_cast<std::size_t>(next.kept) && st.view.is(current);
  if (next.extend && unchanged) {
    st.norms.insert(st.norms.end(), next.norms.begin(), next.norms.end());
    next.norms = std::move(st.norms);
  } else if (next.extend) {
    // Another call changed the matrix meanwhile: the kept norms are not
    // those of the rows taken over.
    RowStore* s = as_store(next.store);
    next.norms.clear();
    row_norms(s->data, rows, s->cols, next.norms);
  }
  keep_matrix(st, next.store, next.view, std::move(next.norms));
}

// Declared as Retriever.index (index_decl).
nb::object er_index(Args& a, nb::handle self, nb::list given) {
  nb::object np = a.global("np");
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  nb::object docs = self.attr(MV_ID("docs"));
  const bool plain = PyList_CheckExact(docs.ptr());
  State* st = plain ? state_of(self) : nullptr;
  ListIndex local(true);
  ListIndex* ix = st ? &st->known : &local;
  if (plain) ix->sync(docs.ptr());

  const std::vector<nb::object> fresh = unindexed(docs, plain ? ix : nullptr, given);
  if (fresh.empty()) return nb::none();
  const auto m = static_cast<Py_ssize_t>(fresh.size());
  nb::object rows = embed_fresh(np, self, fresh);
  View fresh_rows(rows, ndarray, 'd', 2, false);
  if (!fresh_rows.ok() || fresh_rows.dim(0) != m) not_one_vector_per_text(rows, m);

  nb::object current = self.attr(MV_ID("doc_embeddings"));
  NextMatrix next = next_matrix(np, ndarray, st, current, rows, fresh_rows);
  const Py_ssize_t before = add_documents(self, docs, plain, fresh, next.view);
  // The index learns the new entries, unless the list changed behind it
  // meanwhile (the next sync then rebuilds it).
  if (plain && ix->describes(docs.ptr(), before))
    for (const nb::object& t : fresh) ix->add(t);
  if (st) keep_next(*st, next, current, next.kept + m);
  return nb::none();
}

const Decl er_cosine_similarity_decl = {
    "cosine_similarity", {arg("self"), arg("query")}, cosine_similarity_doc};

nb::object er_cosine_similarity(Args& a, nb::handle self, nb::handle query) {
  nb::object matrix = self.attr(MV_ID("doc_embeddings"));
  if (matrix.is_none()) return nb::float_(0.0);
  nb::object np = a.global("np");
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  nb::object d = np.attr(MV_ID("dot"))(query, matrix.attr(MV_ID("T")));
  nb::object query_norm = np.attr(MV_ID("linalg")).attr(MV_ID("norm"))(query);
  View rows(matrix, ndarray, 'd', 2, false);
  View q(query, ndarray, 'd', 1, false);
  if (rows.ok() && q.ok() && PyFloat_Check(query_norm.ptr())) {
    const double qn = PyFloat_AS_DOUBLE(query_norm.ptr());
    const Py_ssize_t n = rows.dim(0);
    nb::object norms = np.attr(MV_ID("empty"))(n);
    View out(norms, ndarray, 'd', 1, true);
    if (out.ok(n)) {
      // The row norms are kept for the retriever's own matrix, else computed
      // now (looked up after the last call into Python).
      auto found = states().find(self.ptr());
      std::vector<double> computed;
      const std::vector<double>* row_norm = &computed;
      if (found != states().end() && own_matrix(found->second, matrix, ndarray) &&
          static_cast<Py_ssize_t>(found->second.norms.size()) == n)
        row_norm = &found->second.norms;
      else
        row_norms(rows.doubles(), n, rows.dim(1), computed);
      for (Py_ssize_t i = 0; i < n; ++i) out.doubles()[i] = qn * (*row_norm)[i];
      return d / norms;
    }
  }
  nb::object doc_norms = np.attr(MV_ID("linalg")).attr(MV_ID("norm"))(matrix, nb::arg("axis") = 1);
  nb::object n = query_norm * doc_norms;
  return d / n;
}

// How many documents a search for the top `k` of `n` returns, as the slice
// [-k:] of n positions keeps them.
Py_ssize_t result_count(nb::int_ k, Py_ssize_t n) {
  const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
  if (kv == -1 && PyErr_Occurred()) {
    // Beyond any size: a huge k keeps every document, a huge -k none.
    PyErr_Clear();
    return _PyLong_Sign(k.ptr()) > 0 ? n : 0;
  }
  if (kv == 0 || kv >= n) return n;
  if (kv > 0) return kv;
  return std::max<Py_ssize_t>(0, n + kv);
}

// The positions of the `count` most similar of `n` similarities, most similar
// first; a non-number ranks above every number, as in numpy's ascending sort.
std::vector<Py_ssize_t> most_similar(const double* s, Py_ssize_t n, Py_ssize_t count) {
  auto before = [s](Py_ssize_t x, Py_ssize_t y) {
    const bool nx = std::isnan(s[x]), ny = std::isnan(s[y]);
    if (nx || ny) return nx && !ny;
    return s[x] > s[y];
  };
  std::vector<Py_ssize_t> order;
  if (count < n / 16) {
    // A few of many: one pass keeping the best `count` in a heap whose top
    // is the worst of them.
    order.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < n && count > 0; ++i) {
      if (static_cast<Py_ssize_t>(order.size()) < count) {
        order.push_back(i);
        std::push_heap(order.begin(), order.end(), before);
      } else if (before(i, order.front())) {
        std::pop_heap(order.begin(), order.end(), before);
        order.back() = i;
        std::push_heap(order.begin(), order.end(), before);
      }
    }
  } else {
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    if (count < n) {
      std::nth_element(order.begin(), order.begin() + count, order.end(), before);
      order.resize(static_cast<std::size_t>(count));
    }
  }
  std::sort(order.begin(), order.end(), before);
  return order;
}

// Declared as Retriever.search (search_decl).
nb::object er_search(Args& a, nb::handle self, nb::str query, nb::int_ k) {
  nb::object np = a.global("np");
  nb::object vector = self.attr(MV_ID("embeddings")).attr(MV_ID("embed_query"))(query);
  nb::object query_embedding = np.attr(MV_ID("array"))(vector);
  nb::object similarity = self.attr(MV_ID("cosine_similarity"))(query_embedding);
  nb::object docs = self.attr(MV_ID("docs"));

  View sim(similarity, np.attr(MV_ID("ndarray")), 'd', 1, false);
  if (sim.ok() && PyList_CheckExact(docs.ptr())) {
    const Py_ssize_t n = sim.dim(0);
    nb::list result;
    for (Py_ssize_t p : most_similar(sim.doubles(), n, result_count(k, n))) {
      if (p >= PyList_GET_SIZE(docs.ptr())) raise(PyExc_IndexError, "list index out of range");
      result.append(nb::borrow(PyList_GET_ITEM(docs.ptr(), p)));
    }
    return result;
  }
  nb::object ascending = np.attr(MV_ID("argsort"))(similarity);
  nb::object last = ascending[nb::slice(-k, nb::none(), nb::none())];
  nb::object top_k = last[nb::slice(nb::none(), nb::none(), nb::int_(-1))];
  nb::list result;
  for (nb::handle p : top_k) result.append(nb::object(docs[p]));
  return result;
}

nb::object file_name(nb::handle path, const char* suffix) { return concat({text(path), nb::str(suffix)}); }

// Writes `array` as an NPY file at `name`, replacing a previous file only
// once the new one is complete.
void write_npy(Args& a, nb::handle array, nb::handle name) {
  nb::object np = a.global("np");
  write_file(name, "wb", builtin("open"),
             [&](nb::handle file) { np.attr(MV_ID("save"))(file, array, nb::arg("allow_pickle") = false); });
}

const Decl er_save_decl = {"save", {arg("self"), arg("path")}};

nb::object er_save(Args& a, nb::handle self, nb::handle path) {
  nb::object np = a.global("np");
  nb::object docs_array = np.attr(MV_ID("array"))(self.attr(MV_ID("docs")));
  nb::object matrix = self.attr(MV_ID("doc_embeddings"));
  if (!matrix.is_none()) matrix = np.attr(MV_ID("asarray"))(matrix);
  // Nothing indexed yet: an empty matrix, which load reads back as no matrix.
  if (matrix.is_none()) matrix = np.attr(MV_ID("zeros"))(nb::make_tuple(0, 0));
  for (nb::handle array : {nb::handle(docs_array), nb::handle(matrix)})
    if (truthy(array.attr(MV_ID("dtype")).attr(MV_ID("hasobject"))))
      raise(PyExc_ValueError, "cannot save: the documents and embeddings must be texts and numbers");
  write_npy(a, docs_array, file_name(path, docs_suffix));
  write_npy(a, matrix, file_name(path, embeddings_suffix));
  return nb::none();
}

// Reads one whole NPY file, refusing anything else with a clear error.
nb::object read_npy(Args& a, nb::handle name) {
  nb::object np = a.global("np");
  nb::object array;
  // A device or a pipe at either name would be read without end or waited on.
  with(open_regular(a.global("open"), name, "rb"), [&](nb::handle file) {
    nb::object magic = file.attr(MV_ID("read"))(6);
    if (!equal(magic, nb::bytes("\x93NUMPY", 6)))
      raise_format(PyExc_ValueError, "%U is not an NPY file", name.ptr());
    file.attr(MV_ID("seek"))(0);
    try {
      array = np.attr(MV_ID("load"))(file, nb::arg("allow_pickle") = false);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_EOFError)) throw;
      nb::str message = concat({nb::str("cannot read "), text(name), nb::str(": "), text(e.value())});
      nb::raise_from(e, PyExc_ValueError, "%U", message.ptr());
    }
  });
  return array;
}

// The element kind of an array, one letter as numpy's dtype.kind gives it.
nb::object kind_of(nb::handle array) { return array.attr(MV_ID("dtype")).attr(MV_ID("kind")); }

const Decl er_load_decl = {"load", {arg("self"), arg("path")}};

nb::object er_load(Args& a, nb::handle self, nb::handle path) {
  nb::object docs_name = file_name(path, docs_suffix);
  nb::object matrix_name = file_name(path, embeddings_suffix);
  nb::object texts = read_npy(a, docs_name);
  nb::object matrix = read_npy(a, matrix_name);

  const auto count = nb::cast<Py_ssize_t>(texts.attr(MV_ID("size")));
  nb::object kind = kind_of(texts);
  const auto ndim = nb::cast<Py_ssize_t>(texts.attr(MV_ID("ndim")));
  if (ndim != 1 || (count > 0 && !equals_text(kind, "U")))
    raise_format(PyExc_ValueError, "%U does not hold a list of texts", docs_name.ptr());
  nb::object docs = count > 0 ? texts.attr(MV_ID("tolist"))() : nb::list();

  nb::object mkind = kind_of(matrix);
  const bool numeric = equals_text(mkind, "f") || equals_text(mkind, "i") ||
                       equals_text(mkind, "u") || equals_text(mkind, "b");
  if (nb::cast<Py_ssize_t>(matrix.attr(MV_ID("ndim"))) != 2 || !numeric)
    raise_format(PyExc_ValueError, "%U does not hold a matrix of numbers", matrix_name.ptr());
  // The matrix as read, of whatever element type the file holds; without
  // rows it stands for the absent matrix.
  nb::object embeddings = length(matrix) > 0 ? matrix : nb::none();

  self.attr(MV_ID("docs")) = docs;
  self.attr(MV_ID("doc_embeddings")) = embeddings;
  if (State* st = state_of(self)) keep_matrix(*st, nb::object(), nb::object(), {});
  return nb::none();
}

// --- the benchmark run -------------------------------------------------------------

// Seconds spent on `count` items as whole milliseconds per item, truncated.
nb::object per_item_ms(nb::handle seconds, Py_ssize_t count) {
  nb::object per = seconds / nb::int_(count);
  return nb::int_(per * nb::int_(1000));
}

// The run and its report take the same parameters.
const std::vector<Param> benchmark_params = {arg("ground_truth"), arg("retriever"), arg("k", Type::Int, 5),
                                             arg("batch_size", Type::Int, 5)};

const Decl run_recall_benchmark_decl = {"run_recall_benchmark", benchmark_params, run_recall_benchmark_doc};

nb::object run_recall_benchmark(Args& a, nb::handle ground_truth, nb::handle retriever, nb::int_ k,
                                nb::int_ batch_size) {
  nb::object clock = a.global("time").attr(MV_ID("time"));
  nb::object tqdm = a.global("tqdm");
  nb::object queries = ground_truth.attr(MV_ID("queries"));
  nb::object docs = ground_truth.attr(MV_ID("docs"));

  nb::object start = clock();
  nb::object starts = builtin("range")(0, length(docs), batch_size);
  nb::object steps = tqdm(starts, nb::arg("desc") = "Indexing documents");
  for (nb::handle i : steps) {
    nb::object bounds = nb::slice(i, i + batch_size, nb::none());
    nb::object part = docs[bounds];
    nb::object batch = PyList_CheckExact(docs.ptr()) ? part : builtin("list")(part);
    retriever.attr(MV_ID("index"))(batch);
  }
  nb::object end = clock();
  nb::object indexing_time = end - start;

  nb::dict retrieval;
  nb::object retrieval_time = nb::float_(0.0);
  nb::str description = concat({nb::str("Fetching top-"), text(k), nb::str(" documents")});
  nb::object described = tqdm(queries, description);
  for (nb::handle query : described) {
    nb::object t0 = clock();
    nb::object top_docs = retriever.attr(MV_ID("search"))(query, k);
    nb::object t1 = clock();
    retrieval_time = retrieval_time + (t1 - t0);
    retrieval[query] = top_docs;
  }

  auto [precision, recall, f1] =
      unpack<3>(ground_truth.attr(MV_ID("evaluate"))(retrieval, k), TooFew::NeedMore);
  nb::object round = builtin("round");
  return dict_of({{"Precision", round(precision, 2)},
                  {"Recall", round(recall, 2)},
                  {"F1", round(f1, 2)},
                  {"Indexing time per doc (ms)", per_item_ms(indexing_time, length(docs))},
                  {"Retrieval time per query (ms)", per_item_ms(retrieval_time, length(queries))}});
}

const Decl evaluation_report_decl = {"evaluation_report", benchmark_params, evaluation_report_doc};

nb::object evaluation_report(Args& a, nb::handle ground_truth, nb::handle retriever, nb::int_ k,
                             nb::int_ batch_size) {
  nb::object metrics = a.global("run_recall_benchmark")(ground_truth, retriever, k, batch_size);
  nb::object print = a.global("print");
  print("Evaluation report:");
  for (nb::handle pair : metrics.attr(MV_ID("items"))()) {
    auto [key, value] = unpack<2>(pair, TooFew::NeedMore);
    print(concat({nb::str("- "), formatted(key), nb::str(": "), formatted(value)}));
  }
  return nb::none();
}

}  // namespace
}  // namespace mv

MV_MODULE(recall_bench, m) {
  using namespace mv;
  import_module(m, "time");
  from_import(m, "abc", {"ABC", "abstractmethod"});
  from_import(m, "typing", {"Iterable", "List", "Optional"});
  import_module(m, "numpy", "np");
  from_import(m, "langchain.embeddings.base", {"Embeddings"});
  from_import(m, "tqdm", {"tqdm"});

  const char* base = "Retriever";
  m.attr(MV_ID("Retriever")) = make_class(
      m, {base,
          {m.attr(MV_ID("ABC"))},
          {{"index", abstract(method(m, base, index_decl, bind<abstract_index>()))},
           {"search", abstract(method(m, base, search_decl, bind<abstract_search>()))}}});

  const char* gt = "GroundTruth";
  m.attr(MV_ID("GroundTruth")) = make_class(
      m, {gt,
          {},
          {{"__init__", method(m, gt, gt_init_decl, bind<gt_init>())},
           {"query_index", method(m, gt, gt_query_index_decl, bind<gt_query_index>())},
           {"doc_index", method(m, gt, gt_doc_index_decl, bind<gt_doc_index>())},
           {"evaluate", method(m, gt, gt_evaluate_decl, bind<gt_evaluate>())},
           {"_precision", method(m, gt, gt_precision_decl, bind<gt_precision>())},
           {"_recall", method(m, gt, gt_recall_decl, bind<gt_recall>())},
           {"_f1", method(m, gt, gt_f1_decl, bind<gt_f1>())},
           {"_compute_retrieval_scores",
            method(m, gt, gt_compute_retrieval_scores_decl, bind<gt_compute_retrieval_scores>())}}});

  const char* er = "EmbeddingRetriever";
  m.attr(MV_ID("EmbeddingRetriever")) = make_class(
      m, {er,
          {m.attr(MV_ID("Retriever"))},
          {{"__init__", method(m, er, er_init_decl, bind<er_init>())},
           {"index", method(m, er, index_decl, bind<er_index>())},
           {"search", method(m, er, search_decl, bind<er_search>())},
           {"cosine_similarity",
            method(m, er, er_cosine_similarity_decl, bind<er_cosine_similarity>())},
           {"save", method(m, er, er_save_decl, bind<er_save>())},
           {"load", method(m, er, er_load_decl, bind<er_load>())}},
          embedding_retriever_doc});

  def(m, evaluation_report_decl, bind<evaluation_report>());
  def(m, run_recall_benchmark_decl, bind<run_recall_benchmark>());
}
