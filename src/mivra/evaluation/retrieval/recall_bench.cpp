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
    "    A retriever that uses an embedding model (which implements langchain's Embeddings interface) to index and "
    "search documents.\n"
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

// --- small helpers over the C API --------------------------------------------

nb::object get(nb::handle obj, const char* name) { return checked(PyObject_GetAttrString(obj.ptr(), name)); }

void set(nb::handle obj, const char* name, nb::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) rethrow();
}

// obj.name(args...), found through the object as a Python call would find it.
template <typename... A>
nb::object call_method(nb::handle obj, const char* name, A... args) {
  nb::str n(name);
  PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return checked(PyObject_VectorcallMethod(n.ptr(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object item(nb::handle obj, nb::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

nb::object slice(Py_ssize_t start, Py_ssize_t stop) {
  return checked(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
}

nb::object int_of(Py_ssize_t v) { return checked(PyLong_FromSsize_t(v)); }

bool assertions_enabled() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  if (!flags) return true;
  nb::object level = get(flags, "optimize");
  return PyLong_AsLong(level.ptr()) == 0;
}

// The module's own unpacking of a value into exactly n values.
std::vector<nb::object> unpack(nb::handle value, Py_ssize_t n) {
  std::vector<nb::object> out;
  auto too_few = [](Py_ssize_t got) {
    raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
  };
  PyObject* v = value.ptr();
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const Py_ssize_t size = PyTuple_CheckExact(v) ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
    if (size > n) raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (size < n) too_few(size);
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(nb::borrow(PyTuple_CheckExact(v) ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i)));
    return out;
  }
  if (Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v))
    raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
  nb::object it = checked(PyObject_GetIter(v));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyIter_Next(it.ptr());
    if (!x) {
      if (PyErr_Occurred()) rethrow();
      too_few(i);
    }
    out.push_back(nb::steal(x));
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  }
  if (PyErr_Occurred()) rethrow();
  return out;
}

// numpy's own array type, for the buffers that hold object references: only
// its export of an object array really holds them.
PyTypeObject* numpy_array_type() {
  static PyObject* type = nb::object(nb::module_::import_("numpy").attr(MV_ID("ndarray"))).release().ptr();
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
    ok_ = view_.ndim == ndim && view_.shape && f[0] == kind && f[1] == '\0' && view_.itemsize == 8 &&
          (!writable || !view_.readonly);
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) add(nb::borrow(PyList_GET_ITEM(list, i)));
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
    nb::object p = int_of(pos);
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

  bool describes(PyObject* list, Py_ssize_t size) const { return list_.ptr() == list && size_ == size; }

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
nb::object position(nb::handle self, const char* name, nb::handle probe, Pick pick) {
  nb::object list = get(self, name);
  State* st = PyList_CheckExact(list.ptr()) ? state_of(self) : nullptr;
  if (!st) return call_method(list, "index", probe);
  ListIndex& ix = pick(*st);
  ix.sync(list.ptr(), st->trusted == 0);
  const Py_ssize_t pos = ix.find(probe);
  // A miss is reported by the list itself, with its own message.
  if (pos < 0) return call_method(list, "index", probe);
  return int_of(pos);
}

// --- Retriever ----------------------------------------------------------------

nb::object abstract_index(Args&) { return nb::none(); }
nb::object abstract_search(Args&) { return nb::none(); }

// --- GroundTruth ----------------------------------------------------------------

nb::object gt_init(Args& a) {
  nb::handle self = a[0];
  nb::object np = a.global("np");
  const bool asserting = assertions_enabled();
  nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
  auto assert_instance = [](nb::handle v, nb::handle type) {
    const int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) rethrow();
    if (!r) {
      PyErr_SetNone(PyExc_AssertionError);
      rethrow();
    }
  };

  nb::list queries, docs;
  ListIndex qix(true), dix(true);
  qix.rebuild(queries.ptr());
  dix.rebuild(docs.ptr());
  struct Triple {
    Py_ssize_t qi, di;
    nb::object s;
  };
  std::vector<Triple> triples;

  auto place = [](nb::list& list, ListIndex& ix, nb::handle v) {
    const Py_ssize_t found = ix.find(v);
    if (found >= 0) return found;
    const Py_ssize_t pos = PyList_GET_SIZE(list.ptr());
    list.append(v);
    ix.add(v);
    return pos;
  };

  nb::object it = checked(PyObject_GetIter(a[1].ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object element = nb::steal(raw);
    std::vector<nb::object> t = unpack(element, 3);
    if (asserting) {
      assert_instance(t[0], str_type);
      assert_instance(t[1], str_type);
      assert_instance(t[2], float_type);
    }
    const Py_ssize_t qi = place(queries, qix, t[0]);
    const Py_ssize_t di = place(docs, dix, t[1]);
    triples.push_back({qi, di, t[2]});
  }
  if (PyErr_Occurred()) rethrow();

  const Py_ssize_t nq = PyList_GET_SIZE(queries.ptr()), nd = PyList_GET_SIZE(docs.ptr());
  // An object array comes None-filled from numpy: the same array that full
  // with None gives, built in one pass.
  nb::object matrix = np.attr(MV_ID("empty"))(nb::make_tuple(nq, nd), nb::arg("dtype") = builtin("object"));
  nb::object max_score = nb::float_(0.0);
  {
    // Written directly only when it is the plain object matrix asked for;
    // anything else is filled cell by cell as by item assignment.
    View cells(matrix, np.attr(MV_ID("ndarray")), 'O', 2, true);
    const bool direct = cells.ok(nq, nd);
    for (const Triple& t : triples) {
      const int greater = PyObject_RichCompareBool(t.s.ptr(), max_score.ptr(), Py_GT);
      if (greater < 0) rethrow();
      if (greater) max_score = t.s;
      if (!direct) {
        nb::object at = nb::make_tuple(int_of(t.qi), int_of(t.di));
        if (PyObject_SetItem(matrix.ptr(), at.ptr(), t.s.ptr()) < 0) rethrow();
        continue;
      }
      PyObject** cell = cells.objects() + t.qi * nd + t.di;
      PyObject* old = *cell;
      *cell = Py_NewRef(t.s.ptr());
      Py_XDECREF(old);
    }
  }

  set(self, "queries", queries);
  set(self, "docs", docs);
  set(self, "scores", matrix);
  set(self, "max_score", max_score);
  if (State* st = state_of(self)) {
    st->first = std::move(qix);
    st->second = std::move(dix);
  }
  return nb::none();
}

nb::object gt_query_index(Args& a) {
  return position(a[0], "queries", a[1], [](State& s) -> ListIndex& { return s.first; });
}

nb::object gt_doc_index(Args& a) {
  return position(a[0], "docs", a[1], [](State& s) -> ListIndex& { return s.second; });
}

nb::object gt_evaluate(Args& a) {
  nb::handle self = a[0];
  nb::object matrix = call_method(self, "_compute_retrieval_scores", a[1], a[2]);
  nb::object precision = call_method(self, "_precision", matrix);
  nb::object recall = call_method(self, "_recall", matrix);
  nb::object f1 = call_method(self, "_f1", precision, recall);
  return nb::make_tuple(precision, recall, f1);
}

// The number of columns of a retrieval matrix: `_, k = scores.shape`.
nb::object columns(nb::handle scores) { return unpack(get(scores, "shape"), 2)[1]; }

nb::object gt_precision(Args& a) {
  nb::handle self = a[0], scores = a[1];
  nb::object np = a.global("np");
  nb::object k = columns(scores);
  nb::object denominator = checked(PyNumber_Multiply(get(self, "max_score").ptr(), k.ptr()));
  nb::object sums = np.attr(MV_ID("sum"))(scores, nb::arg("axis") = 1);
  return np.attr(MV_ID("average"))(checked(PyNumber_TrueDivide(sums.ptr(), denominator.ptr())));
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
    if (c != Py_None && !(PyFloat_CheckExact(c) && !std::isnan(PyFloat_AS_DOUBLE(c)))) return nb::object();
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
  nb::object zero = int_of(0);
  for (Py_ssize_t q = 0; q < nq; ++q) {
    const auto at = static_cast<std::size_t>(q);
    PyObject* total = integral[at] ? Py_NewRef(zero.ptr()) : PyFloat_FromDouble(sums[at]);
    if (!total) rethrow();
    PyObject* old = out.objects()[q];
    out.objects()[q] = total;
    Py_XDECREF(old);
  }
  return totals;
}

nb::object gt_recall(Args& a) {
  nb::handle self = a[0], scores = a[1];
  nb::object np = a.global("np");
  nb::object k = columns(scores);
  nb::object matrix = get(self, "scores");
  nb::object totals;
  if (PyLong_CheckExact(k.ptr())) {
    const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
    if (kv >= 0) totals = best_totals(matrix, np, kv);
    else if (PyErr_Occurred()) PyErr_Clear();
  }
  if (!totals.is_valid()) {
    nb::object filled = matrix.attr(MV_ID("copy"))();
    nb::object absent = checked(PyObject_RichCompare(filled.ptr(), Py_None, Py_EQ));
    if (PyObject_SetItem(filled.ptr(), absent.ptr(), int_of(0).ptr()) < 0) rethrow();
    nb::object sorted = np.attr(MV_ID("sort"))(filled, nb::arg("axis") = 1);
    nb::object from = checked(PyNumber_Negative(k.ptr()));
    nb::object cut = checked(PySlice_New(from.ptr(), nullptr, nullptr));
    nb::object all = checked(PySlice_New(nullptr, nullptr, nullptr));
    nb::object perfect = item(sorted, nb::make_tuple(all, cut));
    totals = np.attr(MV_ID("sum"))(perfect, nb::arg("axis") = 1);
  }
  nb::object sums = np.attr(MV_ID("sum"))(scores, nb::arg("axis") = 1);
  nb::object recalls = checked(PyNumber_TrueDivide(sums.ptr(), totals.ptr()));
  return checked(PyNumber_Float(np.attr(MV_ID("average"))(recalls).ptr()));
}

nb::object gt_f1(Args& a) {
  const double precision = PyFloat_AS_DOUBLE(a[1].ptr());
  const double recall = PyFloat_AS_DOUBLE(a[2].ptr());
  if (precision + recall == 0.0) raise(PyExc_ZeroDivisionError, "float division");
  return nb::float_((precision + precision) * recall / (precision + recall));
}

nb::object gt_compute_retrieval_scores(Args& a) {
  nb::handle self = a[0], retrieval = a[1], k = a[2];
  nb::object np = a.global("np");
  const Py_ssize_t nq = length(get(self, "queries"));
  nb::object result = np.attr(MV_ID("zeros"))(nb::make_tuple(nq, k));
  const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
  if (kv == -1 && PyErr_Occurred()) rethrow();
  nb::object matrix = get(self, "scores");
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  View cells(matrix, ndarray, 'O', 2, false);
  View out(result, ndarray, 'd', 2, true);

  // The lists are compared with what their indexes saw once here, not at
  // every lookup of the loop.
  State* st = state_of(self);
  if (st) {
    nb::object queries = get(self, "queries"), docs = get(self, "docs");
    if (PyList_CheckExact(queries.ptr())) st->first.sync(queries.ptr());
    if (PyList_CheckExact(docs.ptr())) st->second.sync(docs.ptr());
  }
  struct Trust {
    State* st;
    explicit Trust(State* s) : st(s) {
      if (st) ++st->trusted;
    }
    ~Trust() {
      if (st) --st->trusted;
    }
  } trust(st);

  nb::object items = checked(PyObject_GetIter(nb::object(retrieval.attr(MV_ID("items"))()).ptr()));
  while (PyObject* raw = PyIter_Next(items.ptr())) {
    nb::object pair = nb::steal(raw);
    nb::object query = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
    nb::object documents = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
    if (length(documents) > kv) documents = item(documents, slice(0, kv));
    if (length(documents) < kv) {
      nb::str message = concat({nb::str("Retrieval result for query "), text(query), nb::str(" has less than "),
                                text(k), nb::str(" documents.")});
      PyErr_SetObject(PyExc_ValueError, message.ptr());
      rethrow();
    }
    nb::object qi = call_method(self, "query_index", query);
    nb::object docs_iter = checked(PyObject_GetIter(documents.ptr()));
    Py_ssize_t i = 0;
    while (PyObject* draw = PyIter_Next(docs_iter.ptr())) {
      nb::object document = nb::steal(draw);
      nb::object di = call_method(self, "doc_index", document);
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
        score = item(matrix, nb::make_tuple(qi, di));
      if (score.is_none()) score = int_of(0);
      if (out.ok() && PyFloat_CheckExact(score.ptr()) && r >= 0 && r < out.dim(0) && i < out.dim(1))
        out.doubles()[r * out.dim(1) + i] = PyFloat_AS_DOUBLE(score.ptr());
      else if (PyObject_SetItem(result.ptr(), nb::make_tuple(qi, int_of(i)).ptr(), score.ptr()) < 0)
        rethrow();
      ++i;
    }
    if (PyErr_Occurred()) rethrow();
  }
  if (PyErr_Occurred()) rethrow();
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
  s->data = static_cast<double*>(PyMem_Calloc(static_cast<std::size_t>(std::max<Py_ssize_t>(capacity * cols, 1)),
                                              sizeof(double)));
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
  nb::object flat = np.attr(MV_ID("frombuffer"))(store, nb::arg("dtype") = np.attr(MV_ID("float64")),
                                                 nb::arg("count") = rows * cols);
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

nb::object er_init(Args& a) {
  nb::handle self = a[0];
  set(self, "embeddings", a[1]);
  set(self, "docs", nb::list());
  set(self, "doc_embeddings", nb::none());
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

nb::object er_index(Args& a) {
  nb::handle self = a[0], given = a[1];
  nb::object np = a.global("np");
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  nb::object docs = get(self, "docs");
  const bool plain = PyList_CheckExact(docs.ptr());
  State* st = plain ? state_of(self) : nullptr;
  ListIndex local(true);
  ListIndex* ix = st ? &st->known : &local;
  if (plain) ix->sync(docs.ptr());

  // Texts not indexed before this call; equal ones within the call all stay.
  std::vector<nb::object> fresh;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) {
    nb::object text_i = nb::borrow(PyList_GET_ITEM(given.ptr(), i));
    bool known;
    if (plain) {
      known = ix->find(text_i) >= 0;
    } else {
      const int r = PySequence_Contains(docs.ptr(), text_i.ptr());
      if (r < 0) rethrow();
      known = r == 1;
    }
    if (!known) fresh.push_back(text_i);
  }
  if (fresh.empty()) return nb::none();

  const Py_ssize_t m = static_cast<Py_ssize_t>(fresh.size());
  nb::list request;
  for (auto& t : fresh) request.append(t);
  nb::object vectors = call_method(get(self, "embeddings"), "embed_documents", request);

  // Everything is checked and built before the retriever changes, so that a
  // failing model or unusable vectors leave it as it was.
  nb::object rows = np.attr(MV_ID("ascontiguousarray"))(vectors, nb::arg("dtype") = np.attr(MV_ID("float64")));
  View fresh_rows(rows, ndarray, 'd', 2, false);
  if (!fresh_rows.ok() || fresh_rows.dim(0) != m) {
    nb::object shape = get(rows, "shape");
    raise_format(PyExc_ValueError, "embed_documents must return one vector per text: got shape %S for %zd texts",
                 shape.ptr(), m);
  }
  const Py_ssize_t cols = fresh_rows.dim(1);

  nb::object current = get(self, "doc_embeddings");
  nb::object store, view;
  Py_ssize_t kept = 0;  // rows taken over from the current matrix
  std::vector<double> norms;  // of the rows of the new matrix, the kept ones too unless `extend`
  bool extend = false;
  if (current.is_none()) {
    store = new_store(std::max<Py_ssize_t>(m, 64), cols);
  } else if (st && own_matrix(*st, current, ndarray)) {
    RowStore* s = as_store(st->store);
    if (s->cols != cols) columns_differ(s->cols, cols);
    kept = static_cast<Py_ssize_t>(st->norms.size());
    extend = true;
    if (s->filled == kept && kept + m <= s->capacity) {
      store = st->store;  // the new rows go into its free rows
    } else {
      store = new_store(std::max(2 * s->capacity, kept + m), cols);
      append_rows(as_store(store), s->data, kept);
    }
  } else if (current.type().is(ndarray) && length(get(current, "shape")) == 2 &&
             equal(np.attr(MV_ID("result_type"))(get(current, "dtype"), get(rows, "dtype")), get(rows, "dtype"))) {
    // A matrix set from outside (or read by load) that numpy would join
    // with the new rows as doubles: moved into a store once.
    const Py_ssize_t have = PyLong_AsSsize_t(item(get(current, "shape"), int_of(1)).ptr());
    if (have == -1 && PyErr_Occurred()) rethrow();
    if (have != cols) columns_differ(have, cols);
    nb::object old = np.attr(MV_ID("ascontiguousarray"))(current, nb::arg("dtype") = np.attr(MV_ID("float64")));
    View old_rows(old, ndarray, 'd', 2, false);
    if (!old_rows.ok() || old_rows.dim(1) != cols) raise(PyExc_SystemError, "numpy did not give a matrix of doubles");
    kept = old_rows.dim(0);
    store = new_store(std::max<Py_ssize_t>(2 * (kept + m), 64), cols);
    append_rows(as_store(store), old_rows.doubles(), kept);
    row_norms(old_rows.doubles(), kept, cols, norms);
  } else {
    view = np.attr(MV_ID("concatenate"))(nb::make_tuple(current, rows), nb::arg("axis") = 0);
  }
  if (store.is_valid()) {
    // Written with no call into Python since the store was found free past
    // `kept`, so no other call can have claimed those rows: a row once
    // written never changes. Unused if this call fails from here on.
    append_rows(as_store(store), fresh_rows.doubles(), m);
    row_norms(fresh_rows.doubles(), m, cols, norms);
    view = rows_view(np, store, kept + m);
  }

  const Py_ssize_t before = plain ? PyList_GET_SIZE(docs.ptr()) : 0;
  if (plain) {
    nb::list added;
    for (auto& t : fresh) added.append(t);
    if (PyList_SetSlice(docs.ptr(), before, before, added.ptr()) < 0) rethrow();
  } else {
    for (auto& t : fresh) call_method(docs, "append", t);
  }
  try {
    set(self, "doc_embeddings", view);
  } catch (nb::python_error&) {
    if (plain) {
      nb::error_scope keep;
      PyList_SetSlice(docs.ptr(), before, before + m, nullptr);
    }
    throw;
  }
  // The index learns the new entries, unless the list changed behind it
  // meanwhile (the next sync then rebuilds it).
  if (plain && ix->describes(docs.ptr(), before))
    for (auto& t : fresh) ix->add(t);
  if (st) {
    if (extend && st->norms.size() == static_cast<std::size_t>(kept) && st->view.is(current)) {
      st->norms.insert(st->norms.end(), norms.begin(), norms.end());
      norms = std::move(st->norms);
    } else if (extend) {
      // Another call changed the matrix meanwhile: the kept norms are not
      // those of the rows taken over.
      norms.clear();
      row_norms(as_store(store)->data, kept + m, cols, norms);
    }
    keep_matrix(*st, store, view, std::move(norms));
  }
  return nb::none();
}

nb::object er_cosine_similarity(Args& a) {
  nb::handle self = a[0], query = a[1];
  nb::object matrix = get(self, "doc_embeddings");
  if (matrix.is_none()) return nb::float_(0.0);
  nb::object np = a.global("np");
  nb::object ndarray = np.attr(MV_ID("ndarray"));
  nb::object d = np.attr(MV_ID("dot"))(query, get(matrix, "T"));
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
      return checked(PyNumber_TrueDivide(d.ptr(), norms.ptr()));
    }
  }
  nb::object row_norms = np.attr(MV_ID("linalg")).attr(MV_ID("norm"))(matrix, nb::arg("axis") = 1);
  nb::object n = checked(PyNumber_Multiply(query_norm.ptr(), row_norms.ptr()));
  return checked(PyNumber_TrueDivide(d.ptr(), n.ptr()));
}

nb::object er_search(Args& a) {
  nb::handle self = a[0], query = a[1], k = a[2];
  nb::object np = a.global("np");
  nb::object vector = call_method(get(self, "embeddings"), "embed_query", query);
  nb::object query_embedding = np.attr(MV_ID("array"))(vector);
  nb::object similarity = call_method(self, "cosine_similarity", query_embedding);
  nb::object docs = get(self, "docs");

  View sim(similarity, np.attr(MV_ID("ndarray")), 'd', 1, false);
  if (sim.ok() && PyList_CheckExact(docs.ptr())) {
    const Py_ssize_t n = sim.dim(0);
    const Py_ssize_t kv = PyLong_AsSsize_t(k.ptr());
    Py_ssize_t count;
    if (kv == -1 && PyErr_Occurred()) {
      // Beyond any size: a huge k keeps every document, a huge -k none.
      PyErr_Clear();
      count = _PyLong_Sign(k.ptr()) > 0 ? n : 0;
    } else if (kv == 0 || kv >= n) {
      count = n;
    } else if (kv > 0) {
      count = kv;
    } else {
      count = std::max<Py_ssize_t>(0, n + kv);
    }
    const double* s = sim.doubles();
    // Most similar first; a non-number ranks above every number, as in
    // numpy's ascending sort.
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
    nb::list result;
    for (Py_ssize_t p : order) {
      if (p >= PyList_GET_SIZE(docs.ptr())) raise(PyExc_IndexError, "list index out of range");
      result.append(nb::borrow(PyList_GET_ITEM(docs.ptr(), p)));
    }
    return result;
  }
  nb::object ascending = np.attr(MV_ID("argsort"))(similarity);
  nb::object from = checked(PyNumber_Negative(k.ptr()));
  nb::object last = item(ascending, checked(PySlice_New(from.ptr(), nullptr, nullptr)));
  nb::object top_k = item(last, checked(PySlice_New(nullptr, nullptr, int_of(-1).ptr())));
  nb::list result;
  nb::object positions = checked(PyObject_GetIter(top_k.ptr()));
  while (PyObject* raw = PyIter_Next(positions.ptr())) {
    nb::object p = nb::steal(raw);
    result.append(item(docs, p));
  }
  if (PyErr_Occurred()) rethrow();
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

nb::object er_save(Args& a) {
  nb::handle self = a[0], path = a[1];
  nb::object np = a.global("np");
  nb::object docs_array = np.attr(MV_ID("array"))(get(self, "docs"));
  nb::object matrix = get(self, "doc_embeddings");
  if (!matrix.is_none()) matrix = np.attr(MV_ID("asarray"))(matrix);
  // Nothing indexed yet: an empty matrix, which load reads back as no matrix.
  if (matrix.is_none()) matrix = np.attr(MV_ID("zeros"))(nb::make_tuple(0, 0));
  for (nb::handle array : {nb::handle(docs_array), nb::handle(matrix)})
    if (truthy(get(get(array, "dtype"), "hasobject")))
      raise(PyExc_ValueError, "cannot save: the documents and embeddings must be texts and numbers");
  write_npy(a, docs_array, file_name(path, docs_suffix));
  write_npy(a, matrix, file_name(path, embeddings_suffix));
  return nb::none();
}

// Reads one whole NPY file, refusing anything else with a clear error.
nb::object read_npy(Args& a, nb::handle name) {
  nb::object np = a.global("np");
  nb::object array;
  with(builtin("open")(name, "rb"), [&](nb::handle file) {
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

nb::object er_load(Args& a) {
  nb::handle self = a[0], path = a[1];
  nb::object docs_name = file_name(path, docs_suffix), matrix_name = file_name(path, embeddings_suffix);
  nb::object texts = read_npy(a, docs_name);
  nb::object matrix = read_npy(a, matrix_name);

  const Py_ssize_t count = nb::cast<Py_ssize_t>(get(texts, "size"));
  nb::object kind = get(get(texts, "dtype"), "kind");
  if (nb::cast<Py_ssize_t>(get(texts, "ndim")) != 1 || (count > 0 && !equal(kind, nb::str("U"))))
    raise_format(PyExc_ValueError, "%U does not hold a list of texts", docs_name.ptr());
  nb::object docs = count > 0 ? texts.attr(MV_ID("tolist"))() : nb::list();

  nb::object mkind = get(get(matrix, "dtype"), "kind");
  const bool numeric = equal(mkind, nb::str("f")) || equal(mkind, nb::str("i")) || equal(mkind, nb::str("u")) ||
                       equal(mkind, nb::str("b"));
  if (nb::cast<Py_ssize_t>(get(matrix, "ndim")) != 2 || !numeric)
    raise_format(PyExc_ValueError, "%U does not hold a matrix of numbers", matrix_name.ptr());
  // The matrix as read, of whatever element type the file holds; without
  // rows it stands for the absent matrix.
  nb::object embeddings = length(matrix) > 0 ? matrix : nb::none();

  set(self, "docs", docs);
  set(self, "doc_embeddings", embeddings);
  if (State* st = state_of(self)) keep_matrix(*st, nb::object(), nb::object(), {});
  return nb::none();
}

// --- the benchmark run -------------------------------------------------------------

nb::object run_recall_benchmark(Args& a) {
  nb::handle ground_truth = a[0], retriever = a[1], k = a[2], batch_size = a[3];
  nb::object clock = a.global("time").attr(MV_ID("time"));
  nb::object tqdm = a.global("tqdm");
  nb::object queries = get(ground_truth, "queries");
  nb::object docs = get(ground_truth, "docs");

  nb::object start = clock();
  nb::object starts = builtin("range")(0, length(docs), batch_size);
  nb::object bar = tqdm(starts, nb::arg("desc") = "Indexing documents");
  nb::object steps = checked(PyObject_GetIter(bar.ptr()));
  while (PyObject* raw = PyIter_Next(steps.ptr())) {
    nb::object i = nb::steal(raw);
    nb::object stop = checked(PyNumber_Add(i.ptr(), batch_size.ptr()));
    nb::object bounds = checked(PySlice_New(i.ptr(), stop.ptr(), nullptr));
    nb::object batch = PyList_CheckExact(docs.ptr()) ? item(docs, bounds) : builtin("list")(item(docs, bounds));
    call_method(retriever, "index", batch);
  }
  if (PyErr_Occurred()) rethrow();
  steps = nb::object();
  nb::object end = clock();
  nb::object indexing_time = checked(PyNumber_Subtract(end.ptr(), start.ptr()));

  nb::dict retrieval;
  nb::object retrieval_time = nb::float_(0.0);
  nb::object described = tqdm(queries, concat({nb::str("Fetching top-"), text(k), nb::str(" documents")}));
  nb::object each = checked(PyObject_GetIter(described.ptr()));
  while (PyObject* raw = PyIter_Next(each.ptr())) {
    nb::object query = nb::steal(raw);
    nb::object t0 = clock();
    nb::object top_docs = call_method(retriever, "search", query, k);
    nb::object t1 = clock();
    nb::object spent = checked(PyNumber_Subtract(t1.ptr(), t0.ptr()));
    retrieval_time = checked(PyNumber_Add(retrieval_time.ptr(), spent.ptr()));
    retrieval[query] = top_docs;
  }
  if (PyErr_Occurred()) rethrow();
  each = nb::object();

  std::vector<nb::object> result = unpack(call_method(ground_truth, "evaluate", retrieval, k), 3);
  nb::object round = builtin("round");
  auto per_item_ms = [](nb::handle seconds, Py_ssize_t count) {
    nb::object per = checked(PyNumber_TrueDivide(seconds.ptr(), int_of(count).ptr()));
    nb::object ms = checked(PyNumber_Multiply(per.ptr(), int_of(1000).ptr()));
    return checked(PyNumber_Long(ms.ptr()));
  };
  nb::dict metrics;
  metrics["Precision"] = round(result[0], 2);
  metrics["Recall"] = round(result[1], 2);
  metrics["F1"] = round(result[2], 2);
  metrics["Indexing time per doc (ms)"] = per_item_ms(indexing_time, length(docs));
  metrics["Retrieval time per query (ms)"] = per_item_ms(retrieval_time, length(queries));
  return metrics;
}

nb::object evaluation_report(Args& a) {
  nb::object metrics = a.global("run_recall_benchmark")(a[0], a[1], a[2], a[3]);
  nb::object print = a.global("print");
  print("Evaluation report:");
  nb::object entries = checked(PyObject_GetIter(nb::object(metrics.attr(MV_ID("items"))()).ptr()));
  nb::str empty("");
  while (PyObject* raw = PyIter_Next(entries.ptr())) {
    nb::object pair = nb::steal(raw);
    std::vector<nb::object> kv = unpack(pair, 2);
    nb::object key = checked(PyObject_Format(kv[0].ptr(), empty.ptr()));
    nb::object value = checked(PyObject_Format(kv[1].ptr(), empty.ptr()));
    print(concat({nb::str("- "), key, nb::str(": "), value}));
  }
  if (PyErr_Occurred()) rethrow();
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

  auto self = [] { return arg("self"); };
  auto index_decl = [&] { return Decl{"index", {self(), arg("docs", Type::List)}}; };
  auto search_decl = [&] { return Decl{"search", {self(), arg("query", Type::Str), arg("k", Type::Int, 5)}}; };

  m.attr(MV_ID("Retriever")) =
      make_class(m, {"Retriever",
                     {m.attr(MV_ID("ABC"))},
                     {{"index", abstract(method(m, "Retriever", index_decl(), abstract_index))},
                      {"search", abstract(method(m, "Retriever", search_decl(), abstract_search))}}});

  const char* gt = "GroundTruth";
  m.attr(MV_ID("GroundTruth")) = make_class(
      m, {gt,
          {},
          {{"__init__", method(m, gt, {"__init__", {self(), arg("scores")}}, gt_init)},
           {"query_index", method(m, gt, {"query_index", {self(), arg("query", Type::Str)}}, gt_query_index)},
           {"doc_index", method(m, gt, {"doc_index", {self(), arg("doc", Type::Str)}}, gt_doc_index)},
           {"evaluate",
            method(m, gt, {"evaluate", {self(), arg("retrieval", Type::Dict), arg("k", Type::Int, 5)}, evaluate_doc},
                   gt_evaluate)},
           {"_precision", method(m, gt, {"_precision", {self(), arg("scores")}}, gt_precision)},
           {"_recall", method(m, gt, {"_recall", {self(), arg("scores")}}, gt_recall)},
           {"_f1", method(m, gt, {"_f1", {self(), arg("precision", Type::Float), arg("recall", Type::Float)}}, gt_f1)},
           {"_compute_retrieval_scores",
            method(m, gt,
                   {"_compute_retrieval_scores", {self(), arg("retrieval", Type::Dict), arg("k", Type::Int, 5)}},
                   gt_compute_retrieval_scores)}}});

  const char* er = "EmbeddingRetriever";
  m.attr(MV_ID("EmbeddingRetriever")) = make_class(
      m, {er,
          {m.attr(MV_ID("Retriever"))},
          {{"__init__", method(m, er, {"__init__", {self(), arg("embeddings")}}, er_init)},
           {"index", method(m, er, index_decl(), er_index)},
           {"search", method(m, er, search_decl(), er_search)},
           {"cosine_similarity",
            method(m, er, {"cosine_similarity", {self(), arg("query")}, cosine_similarity_doc}, er_cosine_similarity)},
           {"save", method(m, er, {"save", {self(), arg("path")}}, er_save)},
           {"load", method(m, er, {"load", {self(), arg("path")}}, er_load)}},
          embedding_retriever_doc});

  def(m,
      {"evaluation_report",
       {arg("ground_truth"), arg("retriever"), arg("k", Type::Int, 5), arg("batch_size", Type::Int, 5)},
       evaluation_report_doc},
      evaluation_report);
  def(m,
      {"run_recall_benchmark",
       {arg("ground_truth"), arg("retriever"), arg("k", Type::Int, 5), arg("batch_size", Type::Int, 5)},
       run_recall_benchmark_doc},
      run_recall_benchmark);
}
