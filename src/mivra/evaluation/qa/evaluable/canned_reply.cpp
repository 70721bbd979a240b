// Fixed-answer baselines: evaluables that give every question the same answer,
// for measuring what an evaluation scores without looking at the question.
#include "core/core.hpp"

namespace mv {
namespace {

constexpr const char* yes_woman_doc =
    "\n"
    "    Always return YES to any question\n"
    "    ";

constexpr const char* no_woman_doc =
    "\n"
    "    Always return No to any question\n"
    "    ";

// Both baselines' predict: the question passes the check and is not looked at.
const Decl predict_decl = {"predict", {arg("self"), arg("question", Type::Str)}};

nb::object answer_yes(Args&, nb::handle, nb::str) { return nb::make_tuple(nb::str("Yes"), nb::dict()); }

nb::object answer_no(Args&, nb::handle, nb::str) { return nb::make_tuple(nb::str("No"), nb::dict()); }

nb::object baseline(nb::module_& m, const char* name, const char* doc, Binding answer) {
  nb::object str = builtin("str");
  nb::object answer_type = m.attr(MV_ID("Tuple"))[nb::make_tuple(str, m.attr(MV_ID("Dict")))];
  nb::object predict = annotate(method(m, name, predict_decl, answer), {{"question", str}, {"return", answer_type}});
  return make_class(m, {name, {m.attr(MV_ID("EvaluableQA"))}, {{"predict", predict}}, doc});
}

}  // namespace
}  // namespace mv

MV_MODULE(canned_reply, m) {
  using namespace mv;
  from_import(m, "typing", {"Dict", "Tuple"});
  from_import(m, "mivra.evaluation.qa.evaluable.base", {"EvaluableQA"});
  m.attr(MV_ID("YesWoman")) = baseline(m, "YesWoman", yes_woman_doc, bind<answer_yes>());
  m.attr(MV_ID("NoWoman")) = baseline(m, "NoWoman", no_woman_doc, bind<answer_no>());
}
