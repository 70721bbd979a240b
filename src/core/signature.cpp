// The function type behind every declared function: binding, checks, result
// check, and the descriptor protocol that makes it a method on classes.
#include "core/signature.hpp"

#include "core/text.hpp"

#include <structmember.h>

#include <cstdarg>
#include <exception>
#include <memory>
#include <unordered_map>

namespace mv {

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  Decl* decl;
  Body body;
  Py_ssize_t required;  // number of leading parameters without a default
  // Per parameter, made when the function is: the name as an interned str
  // (borrowed from the process-wide cache), so that a keyword is matched by
  // identity first, and the default's object (owned; null when required).
  PyObject* names[Args::capacity];
  PyObject* defaults[Args::capacity];
};

PyTypeObject* function_type();

// The type name shown in argument errors. An optional string is reported as plain str, without
// mention of None.
const char* expected_name(Type t) {
  switch (t) {
    case Type::Str:
    case Type::OptStr: return "str";
    case Type::List: return "list";
    case Type::Dict: return "dict";
    case Type::Int: return "int";
    default: return "object";
  }
}

// The checks are exact, so subclasses are refused: True does not pass as Int, although bool
// derives from int. Types not listed here accept anything; Float is converted in the call itself
// and does not get this far.
bool type_ok(Type t, PyObject* v) {
  switch (t) {
    case Type::Str: return PyUnicode_CheckExact(v);
    case Type::OptStr: return v == Py_None || PyUnicode_CheckExact(v);
    case Type::List: return PyList_CheckExact(v);
    case Type::Dict: return PyDict_CheckExact(v);
    case Type::Int: return PyLong_CheckExact(v);
    default: return true;
  }
}

// The wording follows from the parameters. With three of them, the last having a default, one
// argument gives "at least 2 positional arguments (1 given)" and four give "at most 3 positional
// arguments (4 given)". Without defaults it says "exactly". The plural s is dropped when the
// expected number is 1.
void positional_count_error(FunctionObject* f, Py_ssize_t given) {
  const Py_ssize_t total = static_cast<Py_ssize_t>(f->decl->params.size());
  const bool exact = f->required == total;
  const char* bound;
  Py_ssize_t expected;
  if (exact) {
    bound = "exactly";
    expected = f->required;
  } else if (given < f->required) {
    bound = "at least";
    expected = f->required;
  } else {
    bound = "at most";
    expected = total;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               f->decl->name, bound, expected, expected == 1 ? "" : "s", given);
}

// Keywords written in a call are interned by the compiler, as are our
// parameter names, so nearly every keyword is found by identity; one built at
// run time (**kwargs of a dict made from computed texts) is found by its text.

// Position of the keyword `key` among the parameter names, or -1.
Py_ssize_t param_index(FunctionObject* f, PyObject* key) {
  const auto& ps = f->decl->params;
  const Py_ssize_t n = static_cast<Py_ssize_t>(ps.size());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (f->names[i] == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (same_text(key, ps[i].name)) return i;
  return -1;
}

// The value given by keyword for parameter i, or nullptr.
PyObject* keyword_value(FunctionObject* f, Py_ssize_t i, PyObject* const* args, Py_ssize_t npos,
                        PyObject* kwnames) {
  if (!kwnames) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n; ++k)
    if (PyTuple_GET_ITEM(kwnames, k) == f->names[i]) return args[npos + k];
  for (Py_ssize_t k = 0; k < n; ++k)
    if (same_text(PyTuple_GET_ITEM(kwnames, k), f->decl->params[i].name)) return args[npos + k];
  return nullptr;
}

// None is accepted whatever result type is declared. Otherwise Str and Int need the exact type; a
// false return means that the TypeError is already set.
bool check_result(FunctionObject* f, PyObject* r) {
  if (r == Py_None) return true;
  switch (f->decl->result) {
    case Result::Str:
      if (PyUnicode_CheckExact(r)) return true;
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode", Py_TYPE(r)->tp_name);
      return false;
    case Result::Int:
      if (PyLong_CheckExact(r)) return true;
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(r)->tp_name);
      return false;
    default: return true;
  }
}

}  // namespace

struct FunctionAccess {
  static PyObject* call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto& ps = f->decl->params;
    const Py_ssize_t total = static_cast<Py_ssize_t>(ps.size());
    const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    // 1. Too many positional arguments.
    if (npos > total) {
      positional_count_error(f, npos);
      return nullptr;
    }
    Args a;
    a.globals_ = f->globals;
    a.size_ = ps.size();
    for (Py_ssize_t i = 0; i < npos; ++i) a.values_[i] = nb::borrow(args[i]);

    // 2. Required parameters not given by position must come by keyword; the
    //    first one missing is reported with its position as the number given.
    for (Py_ssize_t i = npos; i < f->required; ++i) {
      PyObject* v = keyword_value(f, i, args, npos, kwnames);
      if (!v) {
        positional_count_error(f, i);
        return nullptr;
      }
      a.values_[i] = nb::borrow(v);
    }

    // 3. Keywords in call order: unknown names, then names already given by position.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const Py_ssize_t i = param_index(f, key);
      if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->decl->name, key);
        return nullptr;
      }
      if (i < npos) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->decl->name, key);
        return nullptr;
      }
      a.values_[i] = nb::borrow(args[npos + k]);
    }
    for (Py_ssize_t i = 0; i < total; ++i)
      if (!a.values_[i].is_valid()) a.values_[i] = nb::borrow(f->defaults[i]);

    // 4. Type checks and conversions, in parameter order.
    for (Py_ssize_t i = 0; i < total; ++i) {
      const Param& p = ps[i];
      PyObject* v = a.values_[i].ptr();
      if (p.type == Type::Float) {
        if (PyFloat_CheckExact(v)) continue;
        const double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        a.values_[i] = nb::steal(PyFloat_FromDouble(d));
        if (!a.values_[i].is_valid()) return nullptr;
      } else if (!type_ok(p.type, v)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                     expected_name(p.type), Py_TYPE(v)->tp_name);
        return nullptr;
      }
    }

    // 5. The body, then the result check.
    nb::object result;
    try {
      result = f->body(a);
    } catch (...) {
      restore_error(std::current_exception(), PyExc_RuntimeError);
      return nullptr;
    }
    if (!result.is_valid()) result = nb::none();
    if (!check_result(f, result.ptr())) return nullptr;
    return result.release().ptr();
  }
};

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return FunctionAccess::call(reinterpret_cast<FunctionObject*>(self), args, nargsf, kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  for (PyObject* d : f->defaults) Py_VISIT(d);
  return 0;
}

// Shared by the collector and the deallocator. Py_CLEAR sets each field to null before it drops
// the reference, so code run by the release does not see a stale pointer, and a second call finds
// nothing to do.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  for (PyObject*& d : f->defaults) Py_CLEAR(d);
  delete f->decl;
  f->decl = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Found on an instance, the function becomes a bound method, as Python functions do.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class, obj is null and the function itself is returned, so
  // Class.name(instance) works with the instance passed by hand.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->doc); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module); }

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // A null value means that the attribute is being deleted, which is refused like a non-string. So
  // both names stay strings, as the %U in the repr requires.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // The new value is stored before the old one is released, so code triggered by the release
  // already sees the new one.
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
// Deleting the attribute stores None instead of emptying the field, so the getters have an object
// to return.
int set_any(PyObject** slot, PyObject* v) {
  Py_XSETREF(*slot, Py_NewRef(v ? v : Py_None));
  return 0;
}
int set_doc(PyObject* self, PyObject* v, void*) { return set_any(&reinterpret_cast<FunctionObject*>(self)->doc, v); }
int set_module(PyObject* self, PyObject* v, void*) {
  return set_any(&reinterpret_cast<FunctionObject*>(self)->module, v);
}

// inspect.signature() of a declared function: its parameters, all positional
// or keyword, with their defaults and the annotations set on the function.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object annotations = nb::none();
    if (f->dict) {
      nb::dict attrs = nb::borrow<nb::dict>(f->dict);
      if (attrs.contains(MV_ID("__annotations__"))) annotations = attrs[MV_ID("__annotations__")];
    }
    // A name annotated on the function, or nothing.
    auto annotation_of = [&](nb::handle name) -> nb::object {
      if (!nb::isinstance<nb::dict>(annotations)) return {};
      nb::dict d = nb::borrow<nb::dict>(annotations);
      return d.contains(name) ? nb::object(d[name]) : nb::object();
    };
    nb::list params;
    const std::size_t n = f->decl->params.size();
    for (std::size_t i = 0; i < n; ++i) {
      nb::dict kw;
      if (f->defaults[i]) kw["default"] = nb::borrow(f->defaults[i]);
      nb::handle name = f->names[i];
      if (nb::object a = annotation_of(name); a.is_valid()) kw["annotation"] = a;
      params.append(Parameter(name, kind, **kw));
    }
    nb::dict kw;
    if (nb::object r = annotation_of(MV_ID("return")); r.is_valid()) kw["return_annotation"] = r;
    return inspect.attr("Signature")(params, **kw).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

// inspect.signature() reads __signature__ when an object has it. It has no setter and is built
// anew on each access, so it follows later changes to the annotations.
PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and copies the offsets into the type. They tell
// the interpreter where to find the call pointer, the attribute dictionary and the weak reference
// list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // The method descriptor flag lets the interpreter call obj.name(x) as function(obj, x) without
    // creating a bound method. That holds only while function_get() binds by putting the object
    // first, so the two must change together.
    PyType_Spec spec = {"mivra.function", sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

PyObject* intern(const char* text) {
  // Every text is a literal, so its address names it; a lookup costs one probe.
  static std::unordered_map<const char*, PyObject*> names;
  auto it = names.find(text);
  if (it != names.end()) return it->second;
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) rethrow();
  names.emplace(text, s);
  return s;
}

nb::object global(nb::handle globals, const char* name) {
  // The C API on purpose: bodies look names up on every call, and this costs
  // two dictionary probes with no object made.
  PyObject* key = intern(name);
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), key);
  if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
  if (!v) {
    if (PyErr_Occurred()) rethrow();
    raise_format(PyExc_NameError, "name '%s' is not defined", name);
  }
  return nb::borrow(v);
}

nb::object Args::global(const char* name) const { return mv::global(globals_, name); }

nb::object Default::make() const {
  switch (kind_) {
    case Kind::Required: return {};
    case Kind::None: return nb::none();
    case Kind::Bool: return nb::bool_(int_ != 0);
    case Kind::Int: return nb::int_(int_);
    case Kind::Float: return nb::float_(real_);
    case Kind::Text: return nb::str(text_);
  }
  return {};
}

namespace {

const char* kind_name(Type t) {
  switch (t) {
    case Type::Any: return "object";
    case Type::Str: return "str";
    case Type::OptStr: return "str or None";
    case Type::List: return "list";
    case Type::Dict: return "dict";
    case Type::Int: return "int";
    case Type::Float: return "float";
  }
  return "object";
}

// A typed body must read exactly the declared parameters, each as its check
// leaves it; a mismatch is a fault of the module, reported when it is imported.
void check_binding(const Decl& decl, const Binding& body) {
  if (!body.typed) return;
  if (body.count != decl.params.size())
    raise_format(PyExc_SystemError, "%s() declares %zu parameters, its body reads %zu", decl.name,
                 decl.params.size(), body.count);
  for (std::size_t i = 0; i < body.count; ++i)
    if (body.kinds[i] != decl.params[i].type)
      raise_format(PyExc_SystemError, "%s(): parameter '%s' is checked as %s, its body reads it as %s", decl.name,
                   decl.params[i].name, kind_name(decl.params[i].type), kind_name(body.kinds[i]));
}

}  // namespace

nb::object function(nb::handle scope, Decl decl, Binding body) {
  const std::size_t n = decl.params.size();
  if (n > Args::capacity)
    raise_format(PyExc_SystemError, "%s() declares more than %zu parameters", decl.name, Args::capacity);
  check_binding(decl, body);
  // Everything that can fail is made before the object, which then only takes it over.
  nb::str name(decl.name);
  nb::str qualname(decl.qualname ? decl.qualname : decl.name);
  nb::object doc = decl.doc ? nb::object(nb::str(decl.doc)) : nb::none();
  nb::object defaults[Args::capacity];
  PyObject* names[Args::capacity] = {};
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = intern(decl.params[i].name);
    defaults[i] = decl.params[i].fallback.make();
  }
  nb::handle globals = PyModule_Check(scope.ptr()) ? nb::handle(PyModule_GetDict(scope.ptr())) : scope;
  nb::dict namespace_ = nb::borrow<nb::dict>(globals);
  nb::object modname =
      namespace_.contains(MV_ID("__name__")) ? nb::object(namespace_[MV_ID("__name__")]) : nb::none();
  Py_ssize_t required = 0;
  while (required < static_cast<Py_ssize_t>(n) && !defaults[required].is_valid()) ++required;
  auto kept = std::make_unique<Decl>(std::move(decl));

  auto* f = PyObject_GC_New(FunctionObject, function_type());
  if (!f) rethrow();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->doc = doc.release().ptr();
  f->globals = Py_NewRef(globals.ptr());
  f->module = modname.release().ptr();
  f->body = body.body;
  f->required = required;
  for (std::size_t i = 0; i < Args::capacity; ++i) {
    f->names[i] = names[i];
    f->defaults[i] = defaults[i].release().ptr();
  }
  f->decl = kept.release();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return nb::steal(reinterpret_cast<PyObject*>(f));
}

void def(nb::module_& m, Decl decl, Binding body) {
  const char* name = decl.name;
  m.attr(name) = function(m, std::move(decl), body);
}

void raise(nb::handle type, const char* message) {
  PyErr_SetString(type.ptr(), message);
  // The exception object takes over the error just set. The same pairing is used by raise_format()
  // and rethrow(), and restore_error() reverses it.
  throw nb::python_error();
}

void raise_format(nb::handle type, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PyErr_FormatV(type.ptr(), format, ap);
  // Has to come before the throw, which would skip it.
  va_end(ap);
  throw nb::python_error();
}

// Rethrowing is the way to find the type of a stored exception. The order of the handlers matters:
// the Python error and bad_alloc both derive from std::exception, so placed after it they would be
// reduced to a message. The parameter other is the Python type used for the remaining C++
// exceptions.
void restore_error(std::exception_ptr error, PyObject* other) {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(other, e.what());
  } catch (...) {
    PyErr_SetString(other, "unknown C++ exception");
  }
}

void rethrow() {
  // A Python exception object needs an error to carry. If a call failed without setting one, a
  // SystemError is set in its place.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

}  // namespace mv
