// The evaluable over the plain question-answer chain: it builds the chain on
// first use over the stored collection of a repository (and a code index of
// its directory, once one is set) and reports the files the answer drew on.
#include "core/core.hpp"

namespace mv {
namespace {

// Opens no store and builds no chain: `_qa` stays None until the first read of the qa property.
nb::object init(Args& a) {
  nb::handle self = a[0];
  self.attr(MV_ID("source_name")) = a[1];
  self.attr(MV_ID("embedding_cls")) = a[2];
  self.attr(MV_ID("_qa")) = nb::none();
  self.attr(MV_ID("_repo_dir")) = nb::none();
  return nb::none();
}

// Only records the directory. qa() reads it while building, so it has to be set before the first
// predict to take effect; a chain already stored is kept as it is.
nb::object set_repo_dir(Args& a) {
  a[0].attr(MV_ID("_repo_dir")) = a[1];
  return nb::none();
}

// The chain is stored only once every step has succeeded, so a failed build
// leaves `_qa` as it was and the next read starts over.
nb::object qa(Args& a) {
  nb::handle self = a[0];
  nb::object current = self.attr(MV_ID("_qa"));
  // Tests the truth value and not just None, so a stored chain that counts as false would be built
  // again on each read.
  if (truthy(current)) return current;

  nb::object store = a.global("Q").attr(MV_ID("reuse"))(nb::arg("source_name") = self.attr(MV_ID("source_name")),
                                                  nb::arg("embedding_cls") = self.attr(MV_ID("embedding_cls")));
  nb::object code_index = nb::none();
  nb::object repo_dir = self.attr(MV_ID("_repo_dir"));
  // An empty directory text is false like None, so in both cases the chain is built with
  // code_index None.
  if (truthy(repo_dir)) code_index = a.global("CodeIndex").attr(MV_ID("from_repo"))(repo_dir);
  nb::object chain = a.global("PlainAsk")(store, nb::arg("code_index") = code_index);
  self.attr(MV_ID("_qa")) = chain;
  return self.attr(MV_ID("_qa"));
}

[[noreturn]] void too_few(Py_ssize_t got) {
  // The precision .1 prints at most one character of the suffix: got 1 gives "1 value", got 0
  // gives "0 values".
  raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

// The count is typed Py_ssize_t because %zd reads that width from the variable arguments; a plain
// int would not match it.
[[noreturn]] void too_many() { raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2}); }

// answer, docs = result
std::pair<nb::object, nb::object> unpack_pair(nb::handle result) {
  // Exact tuples and lists have a known size, so they are checked without iterating. Subclasses
  // may define their own __iter__ and take the iterator path below.
  if (PyTuple_CheckExact(result.ptr()) || PyList_CheckExact(result.ptr())) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(result.ptr());
    if (n > 2) too_many();
    if (n < 2) too_few(n);
    PyObject** items = PySequence_Fast_ITEMS(result.ptr());
    // The items belong to the container, which may be a temporary in the caller, so each gets its
    // own reference before the container is released.
    return {nb::borrow(items[0]), nb::borrow(items[1])};
  }
  // Checked before PyObject_GetIter so that this message is the one raised. An object with only
  // __getitem__ has no tp_iter but passes as a sequence.
  if (Py_TYPE(result.ptr())->tp_iter == nullptr && !PySequence_Check(result.ptr()))
    raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(result.ptr())->tp_name);
  nb::object it = nb::steal(PyObject_GetIter(result.ptr()));
  if (!it.is_valid()) rethrow();
  nb::object items[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
      // A null from PyIter_Next means either the end or an error, and only the error indicator
      // tells them apart. At the end, i equals the number of values received: one item stops at i
      // = 1 and reports "need more than 1 value".
      if (PyErr_Occurred()) rethrow();
      too_few(i);
    }
    items[i] = nb::steal(v);
  }
  // A third fetch is needed to prove that the iterator ends after two values. An extra item is
  // released before the throw, since no owner holds it.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    too_many();
  }
  if (PyErr_Occurred()) rethrow();
  return {items[0], items[1]};
}

nb::object predict(Args& a) {
  // Read through the attribute, so the property builds the chain on the first question and returns
  // the stored one afterwards.
  nb::object chain = a[0].attr(MV_ID("qa"));
  auto [answer, docs] = unpack_pair(chain.attr(MV_ID("run"))(a[1]));
  nb::list reference_files;
  nb::str filepath("filepath");
  // One entry per document in the order returned, repeats included. The lookup is a subscript, so
  // a failure for a missing filepath ends the call instead of leaving a gap.
  for (nb::handle doc : docs) reference_files.append(doc.attr(MV_ID("metadata"))[filepath]);
  nb::dict info;
  info["reference_files"] = reference_files;
  return nb::make_tuple(answer, info);
}

}  // namespace
}  // namespace mv

MV_MODULE(plain_ask, m) {
  using namespace mv;
  from_import(m, "typing", {"Dict", "Tuple", "Type"});
  from_import(m, "langchain.embeddings.base", {"Embeddings"});
  from_import(m, "mivra.lorekeep.chains.plain_ask", {"PlainAsk"});
  from_import(m, "mivra.lorekeep.indexing.codesearch", {"CodeIndex"});
  // Bound as Q because qa() looks up that name in the module's globals at call time; the alias and
  // the lookup must change together.
  from_import(m, "mivra.lorekeep.store.qdrant", {{"QdrantWrapper", "Q"}});
  from_import(m, "mivra.evaluation.qa.evaluable.base", {"EvaluableQA"});

  nb::object str = builtin("str");
  const char* cls = "EvaluablePlainAsk";
  nb::object init_fn =
      method(m, cls, {"__init__", {arg("self"), arg("source_name", Type::Str), arg("embedding_cls")}}, init);
  annotate(init_fn, {{"source_name", str}, {"embedding_cls", m.attr(MV_ID("Type"))[m.attr(MV_ID("Embeddings"))]}, {"return", nb::none()}});
  nb::object set_repo_dir_fn = method(m, cls, {"set_repo_dir", {arg("self"), arg("repo_dir", Type::Str)}}, set_repo_dir);
  annotate(set_repo_dir_fn, {{"repo_dir", str}});
  nb::object predict_fn = method(m, cls, {"predict", {arg("self"), arg("question", Type::Str)}}, predict);
  annotate(predict_fn, {{"question", str}, {"return", m.attr(MV_ID("Tuple"))[nb::make_tuple(str, m.attr(MV_ID("Dict")))]}});

  m.attr(cls) = make_class(m, {cls,
                               {m.attr(MV_ID("EvaluableQA"))},
                               {{"__init__", init_fn},
                                {"set_repo_dir", set_repo_dir_fn},
                                {"qa", property(m, cls, {"qa", {arg("self")}}, qa)},
                                {"predict", predict_fn}},
                               nullptr});
}
