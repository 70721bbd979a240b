// What a module body does besides defining functions: its imports, bound
// under their names in the module as the host's import statements bind them.
#pragma once

#include "core/signature.hpp"

#include <exception>
#include <initializer_list>

namespace mv {

// Runs a module body; an exception it raises ends the import as that same
// exception (nanobind's own module macro would wrap it in an ImportError).
int run_module_body(PyObject* m, void (*body)(nb::module_));

// MV_MODULE(name, m) { ...body... }: the module's initialisation entry, as
// NB_MODULE, with errors of the body passed on unchanged.
//
// It is nanobind 3.1.0's NB_MODULE_IMPL2 (nb_defs.h) with only the body's
// error handling changed, so it leans on nanobind internals that no public
// interface promises: the extension's hidden backend pointer
// nanobind::detail::internals (what NB_CTX reads), which the exec slot sets
// from NB_CALL(nb_module_init)(NB_DOMAIN_STR, m); nanobind::detail::
// init_singletons() and nanobind::detail::nb_backend_init(name) (a no-op in
// our NB_STATIC builds), called in that order before anything else; and
// NB_CALL(module_new) with NB_ABI_MINOR_TAG, which builds the multi-phase
// module definition and tags it with the headers' ABI minor. Their names,
// signatures, order and the tag change between nanobind releases, and only
// the nanobind==3.1.0 pin in requirements.txt keeps the headers matching this
// copy: whoever moves the pin compares this macro with that release's
// NB_MODULE_IMPL2 and updates it in the same change, since a mismatch breaks
// the build at best and at worst every import.
#define MV_MODULE(name, variable) MV_MODULE_IMPL(name, variable)
#define MV_MODULE_IMPL(name, variable)                                                          \
  static void mivra_##name##_body(nanobind::module_);                                           \
  static int mivra_##name##_exec(PyObject* m) {                                                 \
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                    \
    if (!nanobind::detail::internals) return -1;                                                \
    return ::mv::run_module_body(m, mivra_##name##_body);                                       \
  }                                                                                             \
  static PyObject* mivra_##name##_def = nullptr;                                                \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                          \
  extern "C" PyObject* PyInit_##name(void) {                                                    \
    nanobind::detail::init_singletons();                                                        \
    if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                              \
    if (!mivra_##name##_def)                                                                    \
      mivra_##name##_def =                                                                      \
          NB_CALL(module_new)(#name, nullptr, (void*)mivra_##name##_exec, NB_ABI_MINOR_TAG);    \
    return mivra_##name##_def;                                                                  \
  }                                                                                             \
  void mivra_##name##_body(nanobind::module_ variable)

// One name of a from-import, optionally bound under another name.
struct Name {
  const char* name;
  const char* as = nullptr;
  Name(const char* n) : name(n) {}  // NOLINT: implicit on purpose
  Name(const char* n, const char* a) : name(n), as(a) {}
};

// import dotted [as alias]: binds the top package, or the module itself under `as`.
nb::object import_module(nb::module_& m, const char* dotted, const char* as = nullptr);

// from dotted import names; `level` > 0 makes it relative to the module's package.
void from_import(nb::module_& m, const char* dotted, std::initializer_list<Name> names, int level = 0);

// The built-in of that name (open, print, ...), looked up when called.
nb::object builtin(const char* name);

// An ordinary exception: one of the Exception family (not an interrupt or an
// exit request), which is what "except Exception" catches.
inline bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Hands the error that is leaving a with block (any C++ exception, as the
// Python error it becomes) to __exit__. Returns when __exit__ suppresses it;
// otherwise raises it, or the error of __exit__ or of its result's truth.
void exit_with_error(nb::handle manager, nb::handle exit, std::exception_ptr error);

// The with statement: enters `manager`, runs `body` with what __enter__ gave,
// and calls __exit__ once on every way out of the block.
template <typename F>
void with(nb::handle manager, F&& body) {
  nb::object type = nb::borrow(manager.type());
  nb::object exit = type.attr("__exit__");
  nb::object value = type.attr("__enter__")(manager);
  try {
    body(value);
  } catch (...) {
    exit_with_error(manager, exit, std::current_exception());
    return;
  }
  exit(manager, nb::none(), nb::none(), nb::none());
}

}  // namespace mv
