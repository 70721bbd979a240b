// Text forms; see text.hpp.
#include "core/text.hpp"

namespace mv {

// The new reference from PyObject_Str passes to the returned nb::str, so nothing is released by
// hand; a null result means the error is already set.
nb::str text(nb::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) rethrow();
  return nb::steal<nb::str>(s);
}

nb::str repr(nb::handle value) {
  PyObject* s = PyObject_Repr(value.ptr());
  if (!s) rethrow();
  return nb::steal<nb::str>(s);
}

nb::str concat(std::initializer_list<nb::handle> pieces) {
  nb::list parts;
  for (nb::handle p : pieces) parts.append(p);
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (!empty) rethrow();
  // The join accepts str items only and raises TypeError for others, so callers put numbers or
  // None through text() first.
  PyObject* s = PyUnicode_Join(empty, parts.ptr());
  Py_DECREF(empty);
  if (!s) rethrow();
  return nb::steal<nb::str>(s);
}

nb::str str_of(std::string_view utf8) {
  PyObject* s = PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
  if (!s) rethrow();
  return nb::steal<nb::str>(s);
}

}  // namespace mv
