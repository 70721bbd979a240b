// Imports for module bodies; see module.hpp.
#include "core/module.hpp"

#include <string>

namespace mv {

namespace {

nb::object import_level(nb::module_& m, const char* dotted, nb::handle fromlist, int level) {
  nb::dict globals;
  if (level > 0) {
    // The package the relative import starts from, as the host derives it
    // from the importing module's name.
    // (Done on the str itself: the module has no caster for std::string.)
    nb::object name = m.attr("__name__");
    // For a module named "a.b.c" this gives "a.b", so level 1 looks in a.b and level 2 in a.
    globals["__package__"] = name.attr("rpartition")(".")[0];
    globals["__name__"] = name;
  }
  // The name list decides what comes back: for "a.b" with None it is the top package a, with a
  // non-empty list it is a.b itself.
  PyObject* mod = PyImport_ImportModuleLevel(dotted, globals.ptr(), nullptr, fromlist.ptr(), level);
  if (!mod) rethrow();
  return nb::steal(mod);
}

}  // namespace

nb::object import_module(nb::module_& m, const char* dotted, const char* as) {
  if (as) {
    nb::object mod = nb::module_::import_(dotted);
    m.attr(as) = mod;
    return mod;
  }
  nb::object top = import_level(m, dotted, nb::none(), 0);
  std::string d(dotted);
  // Importing "os.path" binds "os". Without a dot, find() returns npos and substr() takes the
  // whole name.
  m.attr(d.substr(0, d.find('.')).c_str()) = top;
  return top;
}

void from_import(nb::module_& m, const char* dotted, std::initializer_list<Name> names, int level) {
  nb::list fromlist;
  for (const Name& n : names) fromlist.append(nb::str(n.name));
  nb::object mod = import_level(m, dotted, fromlist, level);
  for (const Name& n : names) {
    PyObject* v = PyObject_GetAttrString(mod.ptr(), n.name);
    if (!v) {
      // Only a missing attribute becomes an ImportError; another error raised by the lookup passes
      // through unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
      PyErr_Clear();
      nb::object modname = nb::getattr(mod, "__name__", nb::str(dotted));
      raise_format(PyExc_ImportError, "cannot import name '%s' from '%U'", n.name, modname.ptr());
    }
    // Names are bound one by one, so those before a failing name stay bound in the module.
    m.attr(n.as ? n.as : n.name) = nb::steal(v);
  }
}

int run_module_body(PyObject* m, void (*body)(nb::module_)) {
  try {
    body(nb::borrow<nb::module_>(m));
    return 0;
  } catch (...) {
    // Python errors pass through; a C++ exception of another kind becomes an ImportError, or a
    // MemoryError for a failed allocation.
    restore_error(std::current_exception(), PyExc_ImportError);
  }
  return -1;
}

void exit_with_error(nb::handle manager, nb::handle exit, std::exception_ptr error) {
  // The error __exit__ sees is the one the caller would get at the function's
  // edge, so what propagates from here is that same Python error.
  restore_error(error, PyExc_RuntimeError);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object t = nb::steal(type), v = nb::steal(value), tb = nb::steal(traceback);
  if (tb.is_valid() && PyException_SetTraceback(v.ptr(), tb.ptr()) < 0) rethrow();
  nb::object suppress = nb::steal(PyObject_CallFunctionObjArgs(exit.ptr(), manager.ptr(), t.ptr(), v.ptr(),
                                                               tb.is_valid() ? tb.ptr() : Py_None, nullptr));
  if (!suppress.is_valid()) rethrow();
  const int truth = PyObject_IsTrue(suppress.ptr());
  if (truth < 0) rethrow();
  if (truth) return;
  PyErr_Restore(t.release().ptr(), v.release().ptr(), tb.release().ptr());
  rethrow();
}

nb::object builtin(const char* name) {
  // The built-ins alone, looked up as global() looks a name up among them.
  PyObject* v = PyDict_GetItemWithError(PyEval_GetBuiltins(), intern(name));
  if (!v) {
    if (PyErr_Occurred()) rethrow();
    raise_format(PyExc_NameError, "name '%s' is not defined", name);
  }
  return nb::borrow(v);
}

}  // namespace mv
