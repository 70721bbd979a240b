// The single-question judge: the model answers one question about one text
// with YES or NO, and gives its reason when the answer equals the explain
// token. The template program is built once, at import, on the library that
// the sibling module `conf` has configured with a model.
#include "core/core.hpp"

namespace mv {
namespace {

// Handed to the library exactly as it stands, trailing apostrophe included.
constexpr const char* judge_template =
    "\n"
    "{{~#system~}}\n"
    "{{llm.default_system_prompt}}\n"
    "{{~/system}}\n"
    "\n"
    "{{#user~}}\n"
    "Please answer a question about a text with YES, NO.\n"
    "---\n"
    "QUESTION: {{question}}\n"
    "TEXT: {{input}}\n"
    "---\n"
    "Please provide a response even if the answer is not clear, and make sure the response consists of a single "
    "word, either YES or NO.\n"
    "{{~/user}}\n"
    "\n"
    "{{#assistant~}}\n"
    "{{gen 'answer' temperature=0 max_tokens=1}}\n"
    "{{~/assistant~}}\n"
    "\n"
    "{{#if (equal answer explain_token)~}}\n"
    "{{~#user~}}\n"
    "Please provide a reason for your answer.\n"
    "{{~/user}}\n"
    "{{#assistant~}}\n"
    "{{gen 'explanation' temperature=0 max_tokens=200}}\n"
    "{{~/assistant~}}\n"
    "{{/if}}'\n"
    "\n";

const Decl lone_verdict_decl = {
    "lone_verdict",
    {arg("question"), arg("text", Type::Str), arg("explain_token", Type::Any, "NO"), arg("silent", Type::Any, true)}};

nb::object lone_verdict(Args& a, nb::handle question, nb::str text, nb::handle explain_token, nb::handle silent) {
  nb::object judgment = a.global("classify_single")(nb::arg("question") = question, nb::arg("input") = text,
                                                    nb::arg("silent") = silent, nb::arg("explain_token") = explain_token);
  nb::object generated = judgment[nb::str("answer")];
  // The ruling is what `==` gives, handed back as it is.
  nb::object answer = compare_text(generated, "YES");
  nb::object explanation = judgment.attr(MV_ID("get"))("explanation");
  nb::object reason = truthy(explanation) ? explanation : nb::str("");
  return nb::make_tuple(answer, reason);
}

}  // namespace
}  // namespace mv

MV_MODULE(lone_verdict, m) {
  using namespace mv;
  from_import(m, "typing", {"Tuple"});
  from_import(m, "conf", {"guidance"}, 1);
  m.attr(MV_ID("classify_single")) =
      m.attr(MV_ID("guidance"))(nb::str(judge_template), nb::arg("explain_token") = "NO");

  m.attr(MV_ID("lone_verdict")) =
      annotate(function(m, lone_verdict_decl, bind<lone_verdict>()),
               {{"text", builtin("str")},
                {"return", m.attr(MV_ID("Tuple"))[nb::make_tuple(builtin("bool"), builtin("str"))]}});
}
