// The text form of values (what str() gives: a text unchanged, numbers in the
// host's shortest form, None as "None", lists in their printed form), and
// small helpers for building texts from pieces.
#pragma once

#include "core/signature.hpp"

#include <string_view>

namespace mv {

// str(value)
nb::str text(nb::handle value);

// repr(value)
nb::str repr(nb::handle value);

// Concatenation of texts (each piece a str or a C string).
nb::str concat(std::initializer_list<nb::handle> pieces);

// A Python str from UTF-8 bytes.
nb::str str_of(std::string_view utf8);

}  // namespace mv
