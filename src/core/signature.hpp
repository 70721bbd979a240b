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
#include <array>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace mv {
namespace nb = nanobind;

// An interned str of the text, made once for the process and kept for it (a
// borrowed reference). `text` is a literal: the cache is keyed by its address.
PyObject* intern(const char* text);

// An attribute name as an interned str made once per use site, as the host's
// own compiled code holds its names: obj.attr(MV_ID("strip")) costs one
// lookup, where obj.attr("strip") first builds a new str.
#define MV_ID(text) \
  ([]() -> ::nanobind::handle { static PyObject* const interned_name = ::mv::intern(text); return interned_name; }())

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

// A default written as a literal, so that a declaration holds no Python object
// and can stand as a constant right above its body; the object is made once,
// when the function is.
class Default {
 public:
  constexpr Default() = default;  // no default: the parameter is required
  constexpr Default(bool v) : kind_(Kind::Bool), int_(v) {}            // NOLINT: implicit on purpose
  constexpr Default(int v) : kind_(Kind::Int), int_(v) {}              // NOLINT
  constexpr Default(long long v) : kind_(Kind::Int), int_(v) {}        // NOLINT
  constexpr Default(double v) : kind_(Kind::Float), real_(v) {}        // NOLINT
  constexpr Default(const char* v) : kind_(Kind::Text), text_(v) {}    // NOLINT
  Default(const nb::none&) : kind_(Kind::None) {}                      // NOLINT
  static constexpr Default none() { return Default(Kind::None); }

  bool required() const { return kind_ == Kind::Required; }
  // The default's object; a null object for a required parameter.
  nb::object make() const;

 private:
  enum class Kind : std::uint8_t { Required, None, Bool, Int, Float, Text };
  constexpr explicit Default(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Required;
  long long int_ = 0;
  double real_ = 0;
  const char* text_ = nullptr;
};

struct Param {
  const char* name;
  Type type = Type::Any;
  Default fallback = {};
};

constexpr Param arg(const char* name, Type type = Type::Any, Default fallback = {}) {
  return {name, type, fallback};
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

// name in the module namespace `globals`, then among the built-ins; NameError
// as the host words it when neither has it. `name` is a literal.
nb::object global(nb::handle globals, const char* name);

// How a body reads a parameter: the C++ type of a body parameter says which
// check the argument passed, so the body never re-checks or casts.
//   nb::handle, nb::object   Type::Any
//   nb::str                  Type::Str
//   std::optional<nb::str>   Type::OptStr (None: absent)
//   nb::list, nb::dict       Type::List, Type::Dict
//   nb::int_                 Type::Int
//   double, nb::float_       Type::Float (after the float() conversion)
template <typename T>
struct Read;

template <>
struct Read<nb::handle> {
  static constexpr Type kind = Type::Any;
  static nb::handle from(nb::handle v) { return v; }
};
template <>
struct Read<nb::object> {
  static constexpr Type kind = Type::Any;
  static nb::object from(nb::handle v) { return nb::borrow(v); }
};
template <typename T, Type K>
struct ReadAs {
  static constexpr Type kind = K;
  static T from(nb::handle v) { return nb::borrow<T>(v); }
};
template <>
struct Read<nb::str> : ReadAs<nb::str, Type::Str> {};
template <>
struct Read<nb::list> : ReadAs<nb::list, Type::List> {};
template <>
struct Read<nb::dict> : ReadAs<nb::dict, Type::Dict> {};
template <>
struct Read<nb::int_> : ReadAs<nb::int_, Type::Int> {};
template <>
struct Read<nb::float_> : ReadAs<nb::float_, Type::Float> {};
template <>
struct Read<std::optional<nb::str>> {
  static constexpr Type kind = Type::OptStr;
  static std::optional<nb::str> from(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    return nb::borrow<nb::str>(v);
  }
};
template <>
struct Read<double> {
  static constexpr Type kind = Type::Float;
  static double from(nb::handle v) { return PyFloat_AS_DOUBLE(v.ptr()); }
};

// The body of a declared function. A plain Body reads its arguments as a[i];
// bind<f>() makes the body of a function `f(Args&, P1 name1, P2 name2, ...)`,
// which receives each declared parameter under its own name, typed by its
// check (see Read). When the function is made, the declaration and the body's
// parameters are held against each other, so a mismatch fails at import.
struct Binding {
  Body body;
  bool typed = false;           // false: a plain Body, nothing to hold against the declaration
  const Type* kinds = nullptr;  // what each body parameter reads
  std::size_t count = 0;

  Binding(Body b) : body(b) {}  // NOLINT: implicit on purpose
  constexpr Binding(Body b, const Type* k, std::size_t n) : body(b), typed(true), kinds(k), count(n) {}
};

namespace detail {
template <typename... P>
constexpr std::array<Type, sizeof...(P)> kinds_of(nb::object (*)(Args&, P...)) {
  return {Read<std::decay_t<P>>::kind...};
}

template <typename... P>
inline nb::object invoke(nb::object (*f)(Args&, P...), Args& a) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return f(a, Read<std::decay_t<P>>::from(a[I])...);
  }(std::index_sequence_for<P...>{});
}

template <auto F>
nb::object bound(Args& a) {
  return invoke(F, a);
}

template <auto F>
inline constexpr auto bound_kinds = kinds_of(F);
}  // namespace detail

template <auto F>
Binding bind() {
  return {detail::bound<F>, detail::bound_kinds<F>.data(), detail::bound_kinds<F>.size()};
}

// Builds the function object; `scope` is the module whose globals it uses.
nb::object function(nb::handle scope, Decl decl, Binding body);

// Builds the function and binds it in the module under its name.
void def(nb::module_& m, Decl decl, Binding body);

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
