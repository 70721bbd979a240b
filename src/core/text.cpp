// Text forms; see text.hpp.
#include "core/text.hpp"

#include "core/values.hpp"

namespace mv {

nb::str text(nb::handle value) { return nb::str(value); }

nb::str repr(nb::handle value) { return nb::repr(value); }

nb::str formatted(nb::handle value) {
  // A null format spec is the empty one; the host skips the __format__ call
  // for an exact str or int, as it does here.
  return checked<nb::str>(PyObject_Format(value.ptr(), nullptr));
}

nb::str joined(nb::handle pieces) {
  return checked<nb::str>(PyUnicode_Join(MV_ID("").ptr(), pieces.ptr()));
}

nb::str concat(std::initializer_list<nb::handle> pieces) {
  nb::list parts;
  for (nb::handle p : pieces) parts.append(p);
  return joined(parts);
}

nb::list texts(std::initializer_list<const char*> items) {
  nb::list l;
  for (const char* s : items) l.append(nb::str(s));
  return l;
}


bool same_text(nb::handle str, const char* ascii) { return PyUnicode_CompareWithASCIIString(str.ptr(), ascii) == 0; }

nb::object compare_text(nb::handle value, const char* literal) {
  return checked(PyObject_RichCompare(value.ptr(), nb::str(literal).ptr(), Py_EQ));
}

bool equals_text(nb::handle value, const char* literal) { return truthy(compare_text(value, literal)); }

}  // namespace mv
