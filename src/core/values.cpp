// Helpers on values; see values.hpp.
#include "core/values.hpp"

namespace mv {

bool truthy(nb::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> types) {
  nb::dict annotations;
  for (const auto& [name, type] : types) annotations[name] = type;
  fn.attr("__annotations__") = annotations;
}

}  // namespace mv
