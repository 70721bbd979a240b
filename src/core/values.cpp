// Helpers on values; see values.hpp.
#include "core/values.hpp"

namespace mv {

bool truthy(nb::handle value) {
  // The C API rather than nb::bool_: bodies test truth in their inner loops,
  // and this makes no bool object.
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

bool equal(nb::handle a, nb::handle b) { return a.equal(b); }
bool greater(nb::handle a, nb::handle b) { return a > b; }

bool contains(nb::handle container, nb::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

Py_ssize_t length(nb::handle value) { return static_cast<Py_ssize_t>(nb::len(value)); }

namespace {

[[noreturn]] void too_few(Py_ssize_t expected, Py_ssize_t got, TooFew wording) {
  if (wording == TooFew::NotEnough)
    raise_format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, got);
  raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

[[noreturn]] void too_many(Py_ssize_t expected) {
  raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

}  // namespace

void unpack_into(nb::handle value, nb::object* out, Py_ssize_t n, TooFew wording) {
  PyObject* v = value.ptr();
  // An exact tuple or list is read in place, as the host's own unpacking does.
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size > n) too_many(n);
    if (size < n) too_few(n, size, wording);
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = nb::borrow(items[i]);
    return;
  }
  if (Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v))
    raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
  nb::object it = checked(PyObject_GetIter(v));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyIter_Next(it.ptr());
    if (!x) {
      if (PyErr_Occurred()) rethrow();
      too_few(n, i, wording);
    }
    out[i] = nb::steal(x);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    too_many(n);
  }
  if (PyErr_Occurred()) rethrow();
}

nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items) {
  nb::dict d;
  for (const auto& [name, value] : items) d[name] = value;
  return d;
}

nb::object annotate(nb::object fn, std::initializer_list<std::pair<const char*, nb::handle>> types) {
  fn.attr(MV_ID("__annotations__")) = dict_of(types);
  return fn;
}

}  // namespace mv
