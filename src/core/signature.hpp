// Functions callable from Python, declared once: parameter names, declared
// types, defaults, documentation and declared result. The binding of a call to
// the parameters, the type checks and the result check live here and nowhere
// else, so every module refuses a bad call with the same words.
//
// A declared function becomes an object of our own function type. Like a
// Python function it binds to an instance when it is found on a class (self is
// then the first positional parameter and counts in every number of the
// messages), carries __name__, __qualname__, __module__, __doc__ and a
// __dict__, and reaches module-level objects through its module's globals at
// call time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <vector>

namespace mv {
namespace nb = nanobind;

// What the argument check demands of a parameter.
enum class Type : std::uint8_t {
  Any,     // not checked
  Str,     // exactly str
  OptStr,  // exactly str, or None
  List,    // exactly list
  Dict,    // exactly dict
  Int,     // exactly int (bool is refused)
  Float,   // converted like float(); the body sees a float
};

// What the result check demands of the body's result (None always passes).
enum class Result : std::uint8_t { Any, Str, Int };

struct Param {
  const char* name;
  Type type = Type::Any;
  nb::object fallback = {};  // the default; a null object marks a required parameter
};

inline Param arg(const char* name, Type type = Type::Any) { return {name, type, nb::object()}; }

template <typename T>
Param arg(const char* name, Type type, T&& fallback) {
  return {name, type, nb::cast(std::forward<T>(fallback))};
}

class Args;
using Body = nb::object (*)(Args&);

struct Decl {
  const char* name;
  std::vector<Param> params;
  const char* doc = nullptr;   // nullptr: no documentation text (__doc__ is None)
  Result result = Result::Any;
  const char* qualname = nullptr;  // defaults to name; "Class.method" for methods
};

// The arguments of one call, bound to the declared parameters in order.
class Args {
 public:
  // The most parameters a declared function may have.
  static constexpr std::size_t capacity = 12;

  nb::handle operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return size_; }
  // A module-level object, looked up now so that hosts and tests can replace it.
  nb::object global(const char* name) const;
  nb::handle globals() const { return globals_; }

 private:
  friend struct FunctionAccess;
  // Bound in place: a call allocates nothing for its arguments.
  nb::object values_[capacity];
  std::size_t size_ = 0;
  nb::handle globals_;
};

// Builds the function object; `scope` is the module whose globals it uses.
nb::object function(nb::handle scope, Decl decl, Body body);

// Builds the function and binds it in the module under its name.
void def(nb::module_& m, Decl decl, Body body);

// Raise a Python exception from C++: sets the error and throws nb::python_error.
[[noreturn]] void raise(nb::handle type, const char* message);
[[noreturn]] void raise_format(nb::handle type, const char* format, ...);
// Throw the Python error that is already set.
[[noreturn]] void rethrow();

// Sets the Python error for a C++ exception that ended a body: a Python error
// is restored as it was, an allocation failure becomes MemoryError, anything
// else `other` with the exception's text.
void restore_error(std::exception_ptr error, PyObject* other);

}  // namespace mv
