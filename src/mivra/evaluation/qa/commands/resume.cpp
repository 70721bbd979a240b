// The `resume` command: rebuilds an evaluation from its JSON report and runs
// the rest of it, writing the report to a new file when one is named and
// back over the input report otherwise.
#include "core/core.hpp"

namespace mv {
namespace {

constexpr const char* resume_help = "Resume an evaluation from the json report in JSON_PATH.";
constexpr const char* output_help = "Output to a new json file if specified. Otherwise, overwrite the input file.";
constexpr const char* verbose_help = "Verbose mode.";

const Decl resume_decl = {"resume", {arg("json_path", Type::Str), arg("output", Type::OptStr), arg("verbose")}};

nb::object resume(Args& a, nb::str json_path, std::optional<nb::str> output, nb::handle verbose) {
  // Only a non-empty text names a new file.
  const bool new_file = output && PyUnicode_GET_LENGTH(output->ptr()) > 0;
  nb::handle new_json = new_file ? nb::handle(*output) : nb::handle(json_path);
  nb::object e = a.global("Evaluation").attr(MV_ID("resume"))(json_path);
  e.attr(MV_ID("run"))(nb::arg("json_path") = new_json, nb::arg("verbose") = verbose);
  return nb::none();
}

}  // namespace
}  // namespace mv

MV_MODULE(resume, m) {
  using namespace mv;
  nb::object click = import_module(m, "click");
  from_import(m, "mivra.evaluation.qa.evaluation", {"Evaluation"});

  nb::object str = builtin("str");
  nb::object fn = annotate(function(m, resume_decl, bind<resume>()),
                           {{"json_path", str}, {"output", str}, {"verbose", builtin("bool")}});
  // Applied innermost first, as the decorator lines of a def would be.
  fn = click.attr(MV_ID("option"))("-v", "--verbose", nb::arg("is_flag") = true, nb::arg("help") = verbose_help)(fn);
  fn = click.attr(MV_ID("option"))("-o", "--output", nb::arg("type") = click.attr(MV_ID("Path"))(),
                                   nb::arg("help") = output_help)(fn);
  fn = click.attr(MV_ID("argument"))("json_path",
                                     nb::arg("type") = click.attr(MV_ID("Path"))(nb::arg("exists") = true))(fn);
  m.attr(MV_ID("resume")) = click.attr(MV_ID("command"))(nb::arg("help") = resume_help)(fn);
}
