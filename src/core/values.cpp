// Helpers on values; see values.hpp.
#include "core/values.hpp"

namespace mv {

// Returns an owned reference that the caller must keep: MV_ID holds it in a static and does not
// release it.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) rethrow();
  return s;
}

bool truthy(nb::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

nb::object checked(PyObject* result) {
  if (!result) rethrow();
  return nb::steal(result);
}

namespace {
// PyObject_RichCompareBool treats identical objects as equal before asking __eq__, so equal(x, x)
// holds even for a NaN. The -1 it gives on failure must be caught before the result is read as a
// bool.
bool compare(nb::handle a, nb::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) rethrow();
  return r == 1;
}
}  // namespace

bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

bool contains(nb::handle container, nb::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

Py_ssize_t length(nb::handle value) {
  const Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) rethrow();
  return n;
}

// A dict keeps insertion order, so the pairs show up in __annotations__ as listed.
void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types) {
  nb::dict annotations;
  for (const auto& [name, type] : types) annotations[name] = type;
  fn.attr("__annotations__") = annotations;
}

}  // namespace mv
