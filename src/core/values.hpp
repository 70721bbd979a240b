// Small helpers on values that several module bodies need: the truth value
// of an object as `if` sees it, and the declared types of a function.
#pragma once

#include "core/signature.hpp"

#include <initializer_list>
#include <utility>

namespace mv {

// bool(value), raising what __bool__ or __len__ raises.
bool truthy(nb::handle value);

// Sets fn.__annotations__ to {name: type, ...} in the given order ("return"
// names the declared result), as a def statement with annotations does.
void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types);

}  // namespace mv
