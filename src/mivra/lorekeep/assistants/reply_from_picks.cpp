// The last step of the code-question assistant: the answer from the contents
// of the recommended files that fit in the token budget.
#include "core/core.hpp"

namespace mv {
namespace {

// Reads the recommended files in list order, packs their contents into one prompt until a token
// limit is reached, and asks the chat model the question with that prompt. The loop in
// reply_from_picks grows three things in step: the running token total, the text blocks and the
// list of files used. The blocks are then joined and passed to the chain together with the
// question and the accumulated knowledge. The caller gets a pair: the answer and the list of files
// whose contents went into the prompt.
constexpr const char* answer_prompt_text =
    "\n"
    "I have analyzed the codebase and found the following relevant files:\n"
    "\n"
    "{recommended_files}\n"
    "\n"
    "The contents of these files are as follows:\n"
    "\n"
    "{file_contents}\n"
    "\n"
    "Based on the accumulated knowledge:\n"
    "\n"
    "{accumulated_knowledge}\n"
    "\n"
    "Can you provide an answer to the question: {question}";

constexpr const char* reply_from_picks_doc =
    "\n"
    "    Retrieve file content and calculate tokens and answer question\n"
    "\n"
    "    Args:\n"
    "        question (str): The user-defined question.\n"
    "        root_path (str): The root directory path of the codebase.\n"
    "        recommended_files (List[str]): the path need to be read. Use ',' to split if pass str\n"
    "        accumulated_knowledge (str): some information collected when finding recommended_files\n"
    "        token_budget (int): the max token can be used in prompt\n"
    "    Returns:\n"
    "        str: the answer\n"
    "    ";

const Decl reply_from_picks_decl = {
    "reply_from_picks",
    {arg("question", Type::Str), arg("root_path", Type::Str), arg("recommended_files", Type::List),
     arg("accumulated_knowledge", Type::Str), arg("token_budget", Type::Int, 8000)},
    reply_from_picks_doc};

nb::object reply_from_picks(Args& a, nb::str question, nb::str root_path, nb::list recommended_files,
                            nb::str accumulated_knowledge, nb::int_ token_budget) {
  nb::object encoding = a.global("tiktoken").attr(MV_ID("encoding_for_model"))("gpt-4");
  nb::object llm = a.global("ChatOpenAI")(nb::arg("temperature") = 0.1, nb::arg("model_name") = "gpt-4");

  nb::list reference_files;
  // The file blocks, joined once at the end rather than concatenated per file.
  nb::list blocks;
  nb::object total_tokens = nb::int_(0);
  nb::object limit;  // token_budget * 0.9, a float; computed where the host first needs it
  nb::str file_label("\n\nFile: "), content_label("\nContent:\n");

  // Walked by index with the length read at every step, as the host's list
  // iterator does.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recommended_files.ptr()); ++i) {
    nb::object file = recommended_files[i];
    nb::object content =
        a.global("retrieve_file_content")(nb::arg("file_path") = file, nb::arg("root_path") = root_path);
    nb::object tokens = nb::int_(nb::len(encoding.attr(MV_ID("encode"))(content)));
    if (!limit.is_valid()) limit = token_budget * nb::float_(0.9);
    nb::object next_total = total_tokens + tokens;
    if (next_total > limit) break;
    reference_files.append(file);
    blocks.append(file_label);
    blocks.append(formatted(file));
    blocks.append(content_label);
    blocks.append(formatted(content));
    total_tokens = next_total;
  }
  nb::object file_contents = joined(blocks);

  nb::list input_variables = texts({"recommended_files", "file_contents", "accumulated_knowledge", "question"});
  nb::object human_message_prompt = a.global("HumanMessagePromptTemplate")(
      nb::arg("prompt") = a.global("PromptTemplate")(nb::arg("template") = nb::str(answer_prompt_text),
                                                     nb::arg("input_variables") = input_variables));
  nb::list messages;
  messages.append(human_message_prompt);
  nb::object chat_prompt_template = a.global("ChatPromptTemplate").attr(MV_ID("from_messages"))(messages);
  nb::object chain = a.global("LLMChain")(nb::arg("llm") = llm, nb::arg("prompt") = chat_prompt_template);

  nb::object answer = chain.attr(MV_ID("run"))(dict_of({{"recommended_files", recommended_files},
                                                        {"file_contents", file_contents},
                                                        {"accumulated_knowledge", accumulated_knowledge},
                                                        {"question", question}}));
  return nb::make_tuple(answer, reference_files);
}

}  // namespace
}  // namespace mv

MV_MODULE(reply_from_picks, m) {
  using namespace mv;
  from_import(m, "typing", {"List", "Tuple"});
  import_module(m, "tiktoken");
  from_import(m, "langchain.chains", {"LLMChain"});
  from_import(m, "langchain.chat_models", {"ChatOpenAI"});
  from_import(m, "langchain.prompts", {"PromptTemplate"});
  from_import(m, "langchain.prompts.chat", {"ChatPromptTemplate", "HumanMessagePromptTemplate"});
  from_import(m, "mivra.lorekeep.tools.retrieve_file_content", {"retrieve_file_content"});

  def(m, reply_from_picks_decl, bind<reply_from_picks>());
}
