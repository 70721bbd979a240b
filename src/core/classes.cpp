// Class construction through metaclasses; see classes.hpp.
#include "core/classes.hpp"

#include <string>

namespace mv {

namespace {

// The metaclass a class statement would pick: the most derived of the
// metaclasses of the bases, refusing a conflict as the host does.
nb::object winner(nb::object meta, const std::vector<nb::object>& bases) {
  // The search starts from the metaclass passed in, so one given explicitly competes with those of
  // the bases. Starting at type with bases whose metaclasses are type and ABCMeta, the first base
  // changes nothing and the second moves the result to ABCMeta.
  PyTypeObject* w = reinterpret_cast<PyTypeObject*>(meta.ptr());
  for (const auto& b : bases) {
    PyTypeObject* t = Py_TYPE(b.ptr());
    // A type counts as a subtype of itself, so equal metaclasses end here too.
    if (PyType_IsSubtype(w, t)) continue;
    if (PyType_IsSubtype(t, w)) {
      w = t;
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the metaclasses "
          "of all its bases");
  }
  return nb::borrow(reinterpret_cast<PyObject*>(w));
}

}  // namespace

nb::object make_class(nb::handle m, ClassDecl decl) {
  nb::list base_list;
  for (const auto& b : decl.bases) base_list.append(b);
  nb::tuple bases = nb::tuple(base_list);

  nb::object meta =
      decl.metaclass.is_valid() ? decl.metaclass : nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  if (PyType_Check(meta.ptr())) meta = winner(meta, decl.bases);

  nb::object ns;
  if (nb::hasattr(meta, "__prepare__"))
    ns = meta.attr("__prepare__")(decl.name, bases);
  else
    ns = nb::dict();

  nb::object modname = nb::borrow(m).attr("__name__");
  ns[nb::str("__module__")] = modname;
  ns[nb::str("__qualname__")] = nb::str(decl.name);
  if (decl.doc) ns[nb::str("__doc__")] = nb::str(decl.doc);
  if (decl.annotations.is_valid()) ns[nb::str("__annotations__")] = decl.annotations;
  for (auto& member : decl.members) ns[nb::str(member.name)] = member.value;
  return meta(nb::str(decl.name), bases, ns);
}

nb::object method(nb::handle m, const char* cls, Decl decl, Binding body) {
  // The qualified name must outlive the declaration; keep it with the function.
  std::string qual = std::string(cls) + "." + decl.name;
  decl.qualname = nullptr;
  nb::object fn = function(m, std::move(decl), body);
  fn.attr("__qualname__") = nb::str(qual.c_str());
  return fn;
}

nb::object property(nb::handle m, const char* cls, Decl getter, Binding body) {
  nb::object fget = method(m, cls, std::move(getter), body);
  nb::object builtins = nb::module_::import_("builtins");
  return builtins.attr("property")(fget);
}

nb::object abstract(nb::object fn) {
  nb::object abc = nb::module_::import_("abc");
  // abstractmethod marks the function by setting an attribute on it, which works because function
  // objects carry a __dict__.
  return abc.attr("abstractmethod")(fn);
}

}  // namespace mv
