// A small module built only for the core's own tests: one object of each
// kind that the core builds, so each convention can be tested on its own.
#include "core/core.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace mv {
namespace {

nb::object echo(Args& a) {
  nb::list out;
  for (std::size_t i = 0; i < a.size(); ++i) out.append(a[i]);
  return nb::tuple(out);
}

nb::object give_back(Args& a) { return nb::borrow(a[0]); }

nb::object call_hook(Args& a) { return a.global("hook")(); }

// count(n, log): yields 0 .. n-1, appending "start" and each step to log;
// fails with ValueError at the step named by the module's `fail_at`.
Walk count_walk(nb::object n, nb::object log) {
  log.attr("append")("start");
  const long limit = nb::cast<long>(n);
  for (long i = 0; i < limit; ++i) {
    nb::module_ m = nb::module_::import_("_mivra_coretest");
    if (nb::cast<long>(m.attr("fail_at")) == i) raise(PyExc_ValueError, "step failed");
    log.attr("append")(i);
    co_yield nb::int_(i);
    log.attr("append")(nb::str("after"));
  }
  log.attr("append")("end");
}

nb::object count(Args& a) { return lazy(count_walk(nb::borrow(a[0]), nb::borrow(a[1])), "count"); }

nb::object none_then(nb::object target) { return nb::make_tuple(nb::none(), target); }

// keep(target, where): an endless sequence of None whose frame keeps
// `target` in one place only: its parameter, a Held local, or the iterator
// of the loop it stands in (over the pair (None, target)).
Walk keep_walk(nb::object target, nb::object where) {
  const std::string place = nb::borrow<nb::str>(where).c_str();
  if (place == "parameter") {
    for (;;) co_yield nb::none();
  } else if (place == "local") {
    Held local = std::move(target);
    for (;;) co_yield nb::none();
  } else {
    for (nb::handle item : Each(none_then(std::move(target))))
      for (;;) co_yield nb::borrow(item);
  }
}

nb::object keep(Args& a) { return lazy(keep_walk(nb::borrow(a[0]), nb::borrow(a[1])), "keep"); }

// within(manager, action): runs action(entered) inside `with manager`; what
// action returns may ask for a C++ exception to leave the block instead.
nb::object within(Args& a) {
  nb::object result = nb::none();
  with(a[0], [&](nb::handle entered) {
    nb::object how = a[1](entered);
    const std::string what = nb::isinstance<nb::str>(how) ? nb::borrow<nb::str>(how).c_str() : "";
    if (what == "runtime") throw std::runtime_error("runtime failure");
    if (what == "memory") throw std::bad_alloc();
    if (what == "unknown") throw 7;
    result = how;
  });
  return result;
}

nb::object thing_init(Args& a) {
  a[0].attr("value") = a[1];
  return nb::none();
}
nb::object thing_get(Args& a) { return a[0].attr("value"); }
nb::object thing_twice(Args& a) { return a[0].attr("value") * nb::int_(2); }
nb::object shape_area(Args&) { return nb::none(); }

// The same parameters as echo, read by name with their checked kinds.
const Decl typed_echo_decl = {
    "typed_echo",
    {arg("s", Type::Str), arg("o", Type::OptStr), arg("l", Type::List), arg("d", Type::Dict), arg("i", Type::Int, 3),
     arg("f", Type::Float, 0.5), arg("x", Type::Any, Default::none())}};

nb::object typed_echo(Args&, nb::str s, std::optional<nb::str> o, nb::list l, nb::dict d, nb::int_ i, double f,
                      nb::handle x) {
  return nb::make_tuple(s, o ? nb::object(*o) : nb::none(), l, d, i, nb::float_(f), x);
}

nb::object reads_int(Args&, nb::int_) { return nb::none(); }

// Made on demand: a body that reads a declared text as an int is refused.
nb::object misbound(Args& a) {
  return function(a.globals(), {"misbound", {arg("s", Type::Str)}}, bind<reads_int>());
}

// unpack_two(value, old_wording): x, y = value
nb::object unpack_two(Args& a) {
  auto [x, y] = unpack<2>(a[0], truthy(a[1]) ? TooFew::NeedMore : TooFew::NotEnough);
  return nb::make_tuple(x, y);
}

}  // namespace
}  // namespace mv

MV_MODULE(_mivra_coretest, m) {
  using namespace mv;
  // Lets a test see that an error in a module body ends the import unchanged.
  if (nb::module_::import_("os").attr("environ").attr("get")("MIVRA_CORETEST_FAIL").is_valid() &&
      !nb::module_::import_("os").attr("environ").attr("get")("MIVRA_CORETEST_FAIL").is_none())
    raise(PyExc_KeyError, "failing on purpose");
  from_import(m, "enum", {"Enum"});
  from_import(m, "abc", {"ABC", {"abstractmethod", "_abstractmethod"}});
  m.attr("fail_at") = -1;
  m.attr("hook") = nb::none();

  def(m,
      {"echo",
       {arg("s", Type::Str), arg("o", Type::OptStr), arg("l", Type::List), arg("d", Type::Dict), arg("i", Type::Int, 3),
        arg("f", Type::Float, 0.5), arg("x", Type::Any, nb::none())},
       "Echo the bound arguments."},
      echo);
  def(m, typed_echo_decl, bind<typed_echo>());
  def(m, {"misbound", {}}, misbound);
  def(m, {"unpack_two", {arg("value"), arg("old_wording")}}, unpack_two);
  def(m, {"no_defaults", {arg("a"), arg("b")}}, echo);
  def(m, {"one_default", {arg("a"), arg("b", Type::Any, 1)}}, echo);
  def(m, {"give_text", {arg("value")}, nullptr, Result::Str}, give_back);
  def(m, {"give_int", {arg("value")}, nullptr, Result::Int}, give_back);
  def(m, {"call_hook", {}}, call_hook);
  def(m, {"count", {arg("n", Type::Int), arg("log", Type::List)}}, count);
  def(m, {"keep", {arg("target"), arg("where", Type::Str)}}, keep);
  def(m, {"within", {arg("manager"), arg("action")}}, within);

  m.attr("Color") = make_class(m, {"Color", {m.attr("Enum")}, {{"RED", nb::int_(0)}, {"GREEN", nb::int_(1)}}, nullptr});

  m.attr("Shape") =
      make_class(m, {"Shape",
                     {m.attr("ABC")},
                     {{"area", abstract(method(m, "Shape", {"area", {arg("self")}}, shape_area))}},
                     nullptr});

  nb::dict annotations;
  annotations["value"] = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  m.attr("Thing") = make_class(
      m, {"Thing",
          {},
          {{"__init__", method(m, "Thing", {"__init__", {arg("self"), arg("value", Type::Int)}}, thing_init)},
           {"get", method(m, "Thing", {"get", {arg("self")}, "Return the value."}, thing_get)},
           {"twice", property(m, "Thing", {"twice", {arg("self")}}, thing_twice)},
           {"kind", nb::int_(7)}},
          "A thing with a value.",
          annotations});
}
