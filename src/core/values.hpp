// Small helpers on values that several module bodies need: the truth value
// of an object as `if` sees it, unpacking into exactly n values, and the
// declared types of a function.
#pragma once

#include "core/signature.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace mv {

// bool(value), raising what __bool__ or __len__ raises.
bool truthy(nb::handle value);

// The new reference a C API call returned, or the error it set, thrown.
template <typename T = nb::object>
T checked(PyObject* result) {
  if (!result) rethrow();
  return nb::steal<T>(result);
}

// a == b and a > b as the host compares them.
bool equal(nb::handle a, nb::handle b);
bool greater(nb::handle a, nb::handle b);

// item in container.
bool contains(nb::handle container, nb::handle item);

// len(value).
Py_ssize_t length(nb::handle value);

// How an unpacking into exactly n values that got fewer says so. Both are the
// host's: the first is what its own unpacking says today; some interfaces
// keep the wording of older hosts.
enum class TooFew : std::uint8_t {
  NotEnough,  // "not enough values to unpack (expected 2, got 1)"
  NeedMore,   // "need more than 1 value to unpack"
};

// `x, y, ... = value`: a tuple or list must hold exactly n items; anything
// else is iterated for n values and one more to see that it is done (so an
// endless iterable is refused rather than drained). More values give
// "too many values to unpack (expected n)"; a value that cannot be iterated
// "cannot unpack non-iterable T object".
void unpack_into(nb::handle value, nb::object* out, Py_ssize_t n, TooFew wording);

template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value, TooFew wording) {
  std::array<nb::object, N> out;
  unpack_into(value, out.data(), static_cast<Py_ssize_t>(N), wording);
  return out;
}

// A new dict of the named values, in the given order: {"name": value, ...}.
nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items);

// Sets fn.__annotations__ to {name: type, ...} in the given order ("return"
// names the declared result), as a def statement with annotations does; gives
// fn back.
nb::object annotate(nb::object fn, std::initializer_list<std::pair<const char*, nb::handle>> types);

}  // namespace mv
