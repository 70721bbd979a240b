// The `retrieve` command: the user picks a built-in test set and types the
// path of a checkout of its repository; every question of the set is put to
// a retriever that combines the stored collection of that repository with a
// code index of the checkout, and the label and source of each document that
// comes back are listed, question by question.
#include "core/core.hpp"

namespace mv {
namespace {

constexpr const char* retrieve_help = "Run retrievers.";
constexpr const char* verbose_help = "Verbose mode.";

void say_green(Args& a, nb::handle line) { a.global("click").attr(MV_ID("secho"))(line, nb::arg("fg") = "green"); }

nb::object ask_test_set(Args& a) {
  nb::list choices;
  for (nb::handle info : a.global("get_test_set_infos")()) choices.append(text(info.attr(MV_ID("filename"))));
  nb::object question = a.global("questionary").attr(MV_ID("select"))("Select a test set.", nb::arg("choices") = choices);
  return question.attr(MV_ID("ask"))();
}

// The name is read afresh for each comparison.
nb::str collection_name(nb::handle test_set) {
  if (equals_text(test_set.attr(MV_ID("name")), "Marlpit")) return nb::str("OSS_[tollen][incubator-marlpit]");
  if (equals_text(test_set.attr(MV_ID("name")), "LangChainSet")) return nb::str("OSS_[orvane][langchain]");
  return nb::str("");
}

void list_documents(Args& a, nb::handle retriever, nb::handle test_set) {
  nb::object print = a.global("print");
  nb::str label("label"), source("source");
  for (nb::handle c : test_set.attr(MV_ID("cases"))) {
    nb::object docs = retriever.attr(MV_ID("get_relevant_documents"))(c.attr(MV_ID("question")));
    print(concat({nb::str(">>>>> "), text(c.attr(MV_ID("id"))), nb::str(": "), text(c.attr(MV_ID("question")))}));
    for (nb::handle doc : docs) {
      nb::object meta = doc.attr(MV_ID("metadata"));
      nb::str label_text = text(meta.attr(MV_ID("get"))(label));
      print(concat({nb::str("  - ["), label_text, nb::str("] "), text(meta.attr(MV_ID("get"))(source))}));
    }
    print();
  }
}

const Decl retrieve_decl = {"retrieve", {arg("verbose")}};

// verbose is accepted and not used.
nb::object retrieve(Args& a, nb::handle /*verbose*/) {
  nb::object test_set_file = ask_test_set(a);
  say_green(a, concat({nb::str("Use test_set: "), text(test_set_file)}));

  nb::object test_set_path = a.global("DATASET_DIR") / test_set_file;
  nb::object test_set = a.global("QuestionSet").attr(MV_ID("load_json"))(test_set_path);

  nb::str prompt = concat(
      {nb::str("Enter path to source of a repository for the test set "), text(test_set_file), nb::str(": ")});
  nb::object source_path = a.global("questionary").attr(MV_ID("text"))(prompt).attr(MV_ID("ask"))();
  say_green(a, concat({nb::str("Source path: "), text(source_path)}));

  nb::object embedding_cls = a.global("HuggingFaceEmbeddings");
  nb::str source_name = collection_name(test_set);
  nb::object q = a.global("Q").attr(MV_ID("reuse"))(nb::arg("source_name") = source_name,
                                              nb::arg("embedding_cls") = embedding_cls);
  nb::object code_index = a.global("CodeIndex").attr(MV_ID("from_repo"))(source_path);

  nb::dict search_kwargs;
  search_kwargs["k"] = 50;
  nb::object store_retriever =
      q.attr(MV_ID("qdrant")).attr(MV_ID("as_retriever"))(nb::arg("search_type") = "similarity",
                                                          nb::arg("search_kwargs") = search_kwargs);
  nb::object code_retriever = code_index.attr(MV_ID("as_retriever"))();
  nb::list retrievers;
  retrievers.append(store_retriever);
  retrievers.append(code_retriever);
  nb::object retriever = a.global("MultiRetrievers")(nb::arg("retrievers") = retrievers);

  list_documents(a, retriever, test_set);
  return nb::none();
}

}  // namespace
}  // namespace mv

MV_MODULE(retrieve, m) {
  using namespace mv;
  nb::object click = import_module(m, "click");
  import_module(m, "questionary");
  from_import(m, "langchain.embeddings", {"HuggingFaceEmbeddings"});
  from_import(m, "mivra.lorekeep.indexing.codesearch", {"CodeIndex"});
  from_import(m, "mivra.lorekeep.indexing.multi_retrievers", {"MultiRetrievers"});
  from_import(m, "mivra.lorekeep.store.qdrant", {{"QdrantWrapper", "Q"}});
  from_import(m, "mivra.evaluation.qa.question_set", {"QuestionSet"});
  from_import(m, "mivra.evaluation.qa.util", {"DATASET_DIR", "get_test_set_infos"});

  nb::object fn = annotate(function(m, retrieve_decl, bind<retrieve>()), {{"verbose", builtin("bool")}});
  fn = click.attr(MV_ID("option"))("-v", "--verbose", nb::arg("is_flag") = true, nb::arg("help") = verbose_help)(fn);
  m.attr(MV_ID("retrieve")) = click.attr(MV_ID("command"))(nb::arg("help") = retrieve_help)(fn);
}
