// Classes built from C++ callables through their own metaclass, the way a
// class statement builds them: the metaclass is the most derived one of the
// bases (or the one given), its __prepare__ makes the namespace, the members
// go in in order, and the metaclass is called with name, bases and namespace.
// So a class can derive from Enum, ABC or any host class, its instances keep a
// __dict__, and its methods (our function objects) bind like Python functions.
#pragma once

#include "core/signature.hpp"

#include <utility>
#include <vector>

namespace mv {

struct Member {
  const char* name;
  nb::object value;
};

struct ClassDecl {
  const char* name;
  std::vector<nb::object> bases;      // empty: object
  std::vector<Member> members;        // in the order of the class body
  const char* doc = nullptr;          // nullptr: no documentation text
  nb::object annotations = {};        // a dict, or null for none
  nb::object metaclass = {};          // null: derived from the bases
};

// Builds the class in the scope of module `m` (its __module__ and globals).
nb::object make_class(nb::handle m, ClassDecl decl);

// A method: a declared function whose qualified name is Class.name.
nb::object method(nb::handle m, const char* cls, Decl decl, Binding body);

// A read-only property whose getter is a declared function.
nb::object property(nb::handle m, const char* cls, Decl getter, Binding body);

// The abstract-method marker of abc applied to a declared function.
nb::object abstract(nb::object fn);

}  // namespace mv
