// The evaluable over the plain question-answer chain: it builds the chain on
// first use over the stored collection of a repository (and a code index of
// its directory, once one is set) and reports the files the answer drew on.
#include "core/core.hpp"

namespace mv {
namespace {

const Decl init_decl = {"__init__", {arg("self"), arg("source_name", Type::Str), arg("embedding_cls")}};

nb::object init(Args&, nb::handle self, nb::str source_name, nb::handle embedding_cls) {
  self.attr(MV_ID("source_name")) = source_name;
  self.attr(MV_ID("embedding_cls")) = embedding_cls;
  self.attr(MV_ID("_qa")) = nb::none();
  self.attr(MV_ID("_repo_dir")) = nb::none();
  return nb::none();
}

const Decl set_repo_dir_decl = {"set_repo_dir", {arg("self"), arg("repo_dir", Type::Str)}};

nb::object set_repo_dir(Args&, nb::handle self, nb::str repo_dir) {
  self.attr(MV_ID("_repo_dir")) = repo_dir;
  return nb::none();
}

const Decl qa_decl = {"qa", {arg("self")}};

// The chain is stored only once every step has succeeded, so a failed build
// leaves `_qa` as it was and the next read starts over.
nb::object qa(Args& a, nb::handle self) {
  nb::object current = self.attr(MV_ID("_qa"));
  if (truthy(current)) return current;

  nb::object store = a.global("Q").attr(MV_ID("reuse"))(nb::arg("source_name") = self.attr(MV_ID("source_name")),
                                                        nb::arg("embedding_cls") = self.attr(MV_ID("embedding_cls")));
  nb::object code_index = nb::none();
  nb::object repo_dir = self.attr(MV_ID("_repo_dir"));
  if (truthy(repo_dir)) code_index = a.global("CodeIndex").attr(MV_ID("from_repo"))(repo_dir);
  nb::object chain = a.global("PlainAsk")(store, nb::arg("code_index") = code_index);
  self.attr(MV_ID("_qa")) = chain;
  return self.attr(MV_ID("_qa"));
}

const Decl predict_decl = {"predict", {arg("self"), arg("question", Type::Str)}};

nb::object predict(Args&, nb::handle self, nb::str question) {
  nb::object chain = self.attr(MV_ID("qa"));
  auto [answer, docs] = unpack<2>(chain.attr(MV_ID("run"))(question), TooFew::NeedMore);
  nb::list reference_files;
  nb::str filepath("filepath");
  for (nb::handle doc : docs) reference_files.append(doc.attr(MV_ID("metadata"))[filepath]);
  return nb::make_tuple(answer, dict_of({{"reference_files", reference_files}}));
}

}  // namespace
}  // namespace mv

MV_MODULE(plain_ask, m) {
  using namespace mv;
  from_import(m, "typing", {"Dict", "Tuple", "Type"});
  from_import(m, "langchain.embeddings.base", {"Embeddings"});
  from_import(m, "mivra.lorekeep.chains.plain_ask", {"PlainAsk"});
  from_import(m, "mivra.lorekeep.indexing.codesearch", {"CodeIndex"});
  from_import(m, "mivra.lorekeep.store.qdrant", {{"QdrantWrapper", "Q"}});
  from_import(m, "mivra.evaluation.qa.evaluable.base", {"EvaluableQA"});

  nb::object str = builtin("str");
  const char* cls = "EvaluablePlainAsk";
  nb::object embeddings_type = m.attr(MV_ID("Type"))[m.attr(MV_ID("Embeddings"))];
  nb::object answer_type = m.attr(MV_ID("Tuple"))[nb::make_tuple(str, m.attr(MV_ID("Dict")))];
  m.attr(cls) = make_class(
      m, {cls,
          {m.attr(MV_ID("EvaluableQA"))},
          {{"__init__", annotate(method(m, cls, init_decl, bind<init>()),
                                 {{"source_name", str}, {"embedding_cls", embeddings_type}, {"return", nb::none()}})},
           {"set_repo_dir", annotate(method(m, cls, set_repo_dir_decl, bind<set_repo_dir>()), {{"repo_dir", str}})},
           {"qa", property(m, cls, qa_decl, bind<qa>())},
           {"predict",
            annotate(method(m, cls, predict_decl, bind<predict>()), {{"question", str}, {"return", answer_type}})}},
          nullptr});
}
