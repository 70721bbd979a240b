// The text form of values (what str() gives: a text unchanged, numbers in the
// host's shortest form, None as "None", lists in their printed form), small
// helpers for building texts from pieces, and the three ways a value is held
// against a text literal.
#pragma once

#include "core/signature.hpp"

#include <initializer_list>
#include <string_view>

namespace mv {

// str(value)
nb::str text(nb::handle value);

// repr(value)
nb::str repr(nb::handle value);

// format(value, ""): how a formatted string literal renders `{value}`.
nb::str formatted(nb::handle value);

// "".join(pieces) for a list of texts.
nb::str joined(nb::handle pieces);

// Concatenation of texts (each piece a str or a C string).
nb::str concat(std::initializer_list<nb::handle> pieces);

// A new list of texts, e.g. a prompt template's input variables.
nb::list texts(std::initializer_list<const char*> items);

// A str holds exactly the code points of an ASCII literal: for a value the
// argument check (or the host) has already made a str; no __eq__ is called.
bool same_text(nb::handle str, const char* ascii);

// `value == literal` as an if statement tests it: the value's own __eq__ (a
// new text is never the value itself), then the truth of its result.
bool equals_text(nb::handle value, const char* literal);

// The result of `value == literal` as a value: whatever __eq__ gives, not
// made a bool.
nb::object compare_text(nb::handle value, const char* literal);

}  // namespace mv
