// Small helpers on values that several module bodies need: the truth value
// of an object as `if` sees it, and the declared types of a function.
#pragma once

#include "core/signature.hpp"

#include <initializer_list>
#include <utility>

namespace mv {

// An interned str of the text, made once for the process.
PyObject* intern(const char* text);

// An attribute name as an interned str made once per use site, as the host's
// own compiled code holds its names: obj.attr(MV_ID("strip")) costs one
// lookup, where obj.attr("strip") first builds a new str.
#define MV_ID(text) \
  ([]() -> ::nanobind::handle { static PyObject* const interned_name = ::mv::intern(text); return interned_name; }())

// bool(value), raising what __bool__ or __len__ raises.
bool truthy(nb::handle value);

// The new reference a C API call returned, or the error it set, thrown.
nb::object checked(PyObject* result);

// a == b and a > b as the host compares them.
bool equal(nb::handle a, nb::handle b);
bool greater(nb::handle a, nb::handle b);

// item in container.
bool contains(nb::handle container, nb::handle item);

// len(value).
Py_ssize_t length(nb::handle value);

// Sets fn.__annotations__ to {name: type, ...} in the given order ("return"
// names the declared result), as a def statement with annotations does.
void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types);

}  // namespace mv
