// One step of the code-question assistant: the review of a single file
// against a question, and the parser of the sectioned review reply.
#include "core/core.hpp"

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mv {
namespace {

constexpr const char* code_prompt_text =
    "\n"
    "As an advanced code reviewer, your primary objective is to review the presented source code, determine if it "
    "helps answer the specified question.\n"
    "If the information is still insufficient, recommend which tokens should be examined next in the code.\n"
    "\n"
    "Given the question: '{question}',\n"
    "and the accumulated knowledge: {accumulated_knowledge_section}\n"
    "Consider the following block of source code from file '{file_path}':\n"
    "\n"
    "```\n"
    "{file_content}\n"
    "```\n"
    "\n"
    "By \"tokens\", we refer to specific variables, functions, and classes. Do not include characters such as ` or \" "
    "or ' in the token names.\n"
    "\n"
    "Output in the following format:\n"
    "\n"
    "Insight: <your understanding of the presented source code and its relevance to the question>\n"
    "Is the input file relevant to answering the given question: <yes or no>\n"
    "Updated Accumulated Knowledge: <your updated knowledge based on the new insights and any further information "
    "needed to answer the question>\n"
    "Is the accumulated knowledge sufficient to answer the question: <yes or no>\n"
    "Given the updated accumulated knowledge and to further answer the question, what are the top 10 tokens to "
    "examine next and why?\n"
    "- <token name> | <why>\n"
    "- <another token name> | <why>\n"
    "...(continue in this format for each token)\n";

constexpr const char* doc_prompt_text =
    "\n"
    "As an advanced code reviewer, your primary objective is to review the presented file, determine if it helps "
    "answer the specified question.\n"
    "If the information is still insufficient, recommend which files should be examined next.\n"
    "\n"
    "Given the question: '{question}',\n"
    "and the accumulated knowledge: {accumulated_knowledge_section}\n"
    "Consider the following content from file '{file_path}':\n"
    "\n"
    "```\n"
    "{file_content}\n"
    "```\n"
    "\n"
    "Output in the following format:\n"
    "\n"
    "Insight: <your understanding of the presented file and its relevance to the question>\n"
    "Is the input file relevant to answering the given question: <yes or no>\n"
    "Updated Accumulated Knowledge: <your updated knowledge based on the new insights and any further information "
    "needed to answer the question>\n"
    "Is the accumulated knowledge sufficient to answer the question: <yes or no>\n"
    "Recommend additional files within the current project to examine if needed: <a comma-separated list of "
    "absolute file paths, example: lib/index.js,package/xxx/init.py>\n";

constexpr const char* source_probe_doc =
    "Analyze source code according to a given objective.\n"
    "\n"
    "    Args:\n"
    "        question (str): The question or objective for the code analysis.\n"
    "        file_path (str): The path to the file to be analyzed.\n"
    "        root_path (str): The path to the root directory of the codebase.\n"
    "        accumulated_knowledge (Optional[str]): The accumulated knowledge from previous code analysis.\n"
    "\n"
    "    Returns:\n"
    "        str: The result of the code analysis\n"
    "    ";

// --- the review ------------------------------------------------------------

const Decl source_probe_decl = {
    "source_probe",
    {arg("question", Type::Str), arg("file_path", Type::Str), arg("root_path", Type::Str),
     arg("accumulated_knowledge", Type::OptStr, ""), arg("model_name", Type::Str, "gpt-4")},
    source_probe_doc,
    Result::Str};

nb::object source_probe(Args& a, nb::str question, nb::str file_path, nb::str root_path,
                        std::optional<nb::str> accumulated_knowledge, nb::str model_name) {

  nb::object file_content =
      a.global("retrieve_file_content")(nb::arg("file_path") = file_path, nb::arg("root_path") = root_path);

  nb::object accumulated_knowledge_section;
  if (accumulated_knowledge && PyUnicode_GET_LENGTH(accumulated_knowledge->ptr()) > 0)
    accumulated_knowledge_section = concat({nb::str("\n\n"), *accumulated_knowledge, nb::str("\n\n")});
  else
    accumulated_knowledge_section = nb::str("No accumulated knowledge yet.");

  const bool is_code = truthy(a.global("is_source_code")(file_path, nb::arg("only_code") = true));
  nb::object source_probe_prompt = a.global(is_code ? "code_prompt" : "doc_prompt");

  double token_budget;
  nb::object prompt, llm;
  if (same_text(model_name, "gpt-3.5-turbo-instruct")) {
    token_budget = 4000;
    prompt = a.global("PromptTemplate")(
        nb::arg("template") = source_probe_prompt,
        nb::arg("input_variables") = texts({"question", "file_content", "file_path", "accumulated_knowledge_section"}));
    llm = a.global("OpenAI")(nb::arg("temperature") = 0.1, nb::arg("model_name") = "gpt-3.5-turbo-instruct",
                             nb::arg("max_tokens") = -1);
  } else if (same_text(model_name, "gpt-4")) {
    token_budget = 8000;
    nb::object human_message_prompt = a.global("HumanMessagePromptTemplate")(
        nb::arg("prompt") = a.global("PromptTemplate")(
            nb::arg("template") = source_probe_prompt,
            nb::arg("input_variables") =
                texts({"question", "file_path", "file_content", "accumulated_knowledge_section"})));
    nb::list messages;
    messages.append(human_message_prompt);
    prompt = a.global("ChatPromptTemplate").attr(MV_ID("from_messages"))(messages);
    llm = a.global("ChatOpenAI")(nb::arg("temperature") = 0.1, nb::arg("model_name") = "gpt-4");
  } else {
    raise_format(PyExc_ValueError, "source_probe: model_name '%U' is not supported", model_name.ptr());
  }

  nb::object encoding = a.global("tiktoken").attr(MV_ID("encoding_for_model"))(model_name);
  const Py_ssize_t token_count = nb::len(encoding.attr(MV_ID("encode"))(file_content));
  // Only the file's own text counts against the budget; the product is the
  // host's float, 3600.0 or 7200.0.
  if (static_cast<double>(token_count) > token_budget * 0.9) {
    a.global("logger").attr(MV_ID("info"))(concat({nb::str("Skip source_probe: token budget exceeded. '"), file_path,
                                            nb::str("' ("), text(nb::int_(token_count)), nb::str(")")}));
    return nb::none();
  }

  nb::object chain = a.global("LLMChain")(nb::arg("llm") = llm, nb::arg("prompt") = prompt);
  return chain.attr(MV_ID("run"))(dict_of({{"question", question},
                                           {"file_content", file_content},
                                           {"file_path", file_path},
                                           {"accumulated_knowledge_section", accumulated_knowledge_section}}));
}

// --- the reply parser ------------------------------------------------------
//
// The six sections are found exactly as the host's re.search finds them with
// these patterns:
//   "(?i)Insight: (.*)"
//   "(?i)Is the input file relevant to answering the given question: (yes|no)"
//   "(?i)Recommend additional files within the current project to examine if needed: (.*)"
//   "(?i)Given the updated accumulated knowledge and to further answer the question, what are the top 10 tokens
//    to examine next and why?(.*)"                                          (with re.DOTALL)
//   "(?i)Updated Accumulated Knowledge: (.*)"
//   "(?i)Is the accumulated knowledge sufficient to answer the question: (yes|no)"
// Each is a literal label followed by a tail, matched here over the text's
// code points so that no pattern is compiled or run per reply.

// How the host's case-insensitive matching compares one text character with
// one pattern character: an uncased pattern character only matches itself; a
// cased one matches every character whose simple lower case is the pattern
// character's lower case or one of the host's extra case equivalents of it
// (so "s" also matches the long s, "i" the dotless i, and "k" the Kelvin sign,
// whose lower case is "k").
struct Fold {
  bool cased = false;
  Py_UCS4 self = 0;
  Py_UCS4 lower = 0;
  std::vector<Py_UCS4> extra;
  bool latin1[256] = {};  // the answer for every character below 256

  bool slow(Py_UCS4 c) const {
    if (!cased) return c == self;
    const Py_UCS4 l = Py_UNICODE_TOLOWER(c);
    if (l == lower) return true;
    for (Py_UCS4 e : extra)
      if (l == e) return true;
    return false;
  }
  bool operator()(Py_UCS4 c) const { return c < 256 ? latin1[c] : slow(c); }
};

// The host's extra case equivalents for a lower-case character, as its
// regular-expression compiler uses them.
std::vector<Py_UCS4> extra_cases(Py_UCS4 lower) {
  std::vector<Py_UCS4> out;
  PyObject* mod = PyImport_ImportModule("re._casefix");
  if (!mod) {
    PyErr_Clear();
    // The equivalences among the letters that the labels use.
    if (lower == 'i') out.push_back(0x131);
    if (lower == 's') out.push_back(0x17f);
    return out;
  }
  nb::object table = nb::steal(mod).attr(MV_ID("_EXTRA_CASES"));
  nb::int_ key(lower);
  if (!contains(table, key)) return out;
  for (nb::handle e : table[key]) out.push_back(nb::cast<Py_UCS4>(e));
  return out;
}

Fold make_fold(char ch) {
  Fold f;
  const auto c = static_cast<Py_UCS4>(static_cast<unsigned char>(ch));
  f.self = c;
  f.lower = Py_UNICODE_TOLOWER(c);
  f.cased = f.lower != c || Py_UNICODE_TOUPPER(c) != c;
  if (f.cased) f.extra = extra_cases(f.lower);
  for (Py_UCS4 x = 0; x < 256; ++x) f.latin1[x] = f.slow(x);
  return f;
}

enum class Tail : std::uint8_t {
  Line,        // (.*) up to the next line feed
  YesNo,       // (yes|no)
  OptionalYAll,  // y?(.*) under DOTALL: everything to the end
};

struct Label {
  std::vector<Fold> chars;
  Tail tail;
};

// The six sections, in the order of the result's fields.
enum Section : unsigned { Insight, Relevant, Files, Tokens, Knowledge, Sufficient, Sections };

struct Labels {
  Label section[Sections];
  Fold y, e, s, n, o;
  // For every character below 256, the sections whose label may begin with it.
  std::uint8_t first[256] = {};

  std::uint8_t starting_with(Py_UCS4 c) const {
    if (c < 256) return first[c];
    std::uint8_t mask = 0;
    for (unsigned k = 0; k < Sections; ++k)
      if (section[k].chars[0].slow(c)) mask |= static_cast<std::uint8_t>(1u << k);
    return mask;
  }
};

Label make_label(std::string_view text, Tail tail) {
  Label l{{}, tail};
  for (char c : text) l.chars.push_back(make_fold(c));
  return l;
}

const Labels& labels() {
  static const Labels* built = [] {
    auto* l = new Labels{
        {make_label("Insight: ", Tail::Line),
         make_label("Is the input file relevant to answering the given question: ", Tail::YesNo),
         make_label("Recommend additional files within the current project to examine if needed: ", Tail::Line),
         make_label("Given the updated accumulated knowledge and to further answer the question, what are the top 10 "
                    "tokens to examine next and wh",
                    Tail::OptionalYAll),
         make_label("Updated Accumulated Knowledge: ", Tail::Line),
         make_label("Is the accumulated knowledge sufficient to answer the question: ", Tail::YesNo)},
        make_fold('y'), make_fold('e'), make_fold('s'), make_fold('n'), make_fold('o')};
    for (unsigned k = 0; k < Sections; ++k)
      for (unsigned c = 0; c < 256; ++c)
        if (l->section[k].chars[0].latin1[c]) l->first[c] |= static_cast<std::uint8_t>(1u << k);
    return l;
  }();
  return *built;
}

// Capture group 1 of a match, as code point offsets.
struct Group {
  bool found = false;
  Py_ssize_t begin = 0, end = 0;
};

template <typename Ch>
struct Text {
  const Ch* data;
  Py_ssize_t size;

  bool is_space(Py_ssize_t i) const { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(data[i])); }

  // str.strip() on [b, e): the host's white space set on both ends.
  void strip(Py_ssize_t& b, Py_ssize_t& e) const {
    while (b < e && is_space(b)) ++b;
    while (e > b && is_space(e - 1)) --e;
  }

  // f(b, e) for every piece of [begin, end) between two `sep`s, empty pieces
  // included, as str.split(sep) cuts them.
  template <typename F>
  void split(Py_ssize_t begin, Py_ssize_t end, Ch sep, F&& f) const {
    Py_ssize_t b = begin;
    for (Py_ssize_t k = begin;; ++k) {
      if (k < end && data[k] != sep) continue;
      f(b, k);
      if (k == end) break;
      b = k + 1;
    }
  }

  bool matches_at(const std::vector<Fold>& chars, Py_ssize_t at) const {
    const std::size_t m = chars.size();
    for (std::size_t k = 1; k < m; ++k)
      if (!chars[k](static_cast<Py_UCS4>(data[at + static_cast<Py_ssize_t>(k)]))) return false;
    return true;
  }

  bool word_at(Py_ssize_t at, std::initializer_list<const Fold*> word) const {
    if (at + static_cast<Py_ssize_t>(word.size()) > size) return false;
    for (const Fold* f : word)
      if (!(*f)(static_cast<Py_UCS4>(data[at++]))) return false;
    return true;
  }

  // The tail of a label that matched at [i, j): whether it matches too, and
  // its capture group.
  bool tail(Tail kind, Py_ssize_t j, const Labels& all, Group& g) const {
    switch (kind) {
      case Tail::Line: {
        Py_ssize_t k = j;
        while (k < size && data[k] != '\n') ++k;
        g = {true, j, k};
        return true;
      }
      case Tail::YesNo:
        if (word_at(j, {&all.y, &all.e, &all.s})) {
          g = {true, j, j + 3};
          return true;
        }
        if (word_at(j, {&all.n, &all.o})) {
          g = {true, j, j + 2};
          return true;
        }
        return false;  // the search goes on at the next position
      case Tail::OptionalYAll: {
        const Py_ssize_t k = (j < size && all.y(static_cast<Py_UCS4>(data[j]))) ? j + 1 : j;
        g = {true, k, size};
        return true;
      }
    }
    return false;
  }

  // The first match of every section's pattern, as re.search finds each:
  // one pass over the text serves all six searches, each section keeping the
  // first position where its label and its tail match.
  void search(const Labels& all, Group (&found)[Sections]) const {
    unsigned pending = (1u << Sections) - 1;
    for (Py_ssize_t i = 0; i < size && pending; ++i) {
      unsigned candidates = all.starting_with(static_cast<Py_UCS4>(data[i])) & pending;
      while (candidates) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(candidates));
        candidates &= candidates - 1;
        const Label& label = all.section[k];
        const auto m = static_cast<Py_ssize_t>(label.chars.size());
        if (i + m > size || !matches_at(label.chars, i)) continue;
        if (tail(label.tail, i + m, all, found[k])) pending &= ~(1u << k);
      }
    }
  }
};

// The C API rather than a slice object: a reply is cut into many pieces.
nb::object substring(nb::handle s, Py_ssize_t b, Py_ssize_t e) { return checked(PyUnicode_Substring(s.ptr(), b, e)); }

nb::object text_or_none(nb::handle output, const Group& g) {
  return g.found ? substring(output, g.begin, g.end) : nb::none();
}

// True when the captured answer in lower case is "yes", false otherwise; the
// absent value without a match.
nb::object yes_or_no(nb::handle output, const Group& g) {
  if (!g.found) return nb::none();
  nb::object lowered = substring(output, g.begin, g.end).attr(MV_ID("lower"))();
  return nb::bool_(same_text(lowered, "yes"));
}

template <typename Ch>
nb::object parse(Args& a, nb::handle output, const Text<Ch>& t) {
  Group found[Sections];
  t.search(labels(), found);

  nb::object insight = text_or_none(output, found[Insight]);
  nb::object is_file_relevant = yes_or_no(output, found[Relevant]);

  nb::list recommended_files_list;
  const Group& files = found[Files];
  if (files.found) {
    // Split at every ",", empty items included; the test sees the item as
    // split, the list keeps it trimmed.
    t.split(files.begin, files.end, ',', [&](Py_ssize_t b, Py_ssize_t e) {
      nb::object item = substring(output, b, e);
      if (truthy(a.global("is_source_code")(item))) {
        Py_ssize_t sb = b, se = e;
        t.strip(sb, se);
        recommended_files_list.append((sb == b && se == e) ? item : substring(output, sb, se));
      }
    });
  }

  nb::list critical_tokens_list;
  const Group& tokens = found[Tokens];
  if (tokens.found) {
    t.split(tokens.begin, tokens.end, '\n', [&](Py_ssize_t b, Py_ssize_t e) {
      // strip(), then every leading "-", then strip() again
      Py_ssize_t cb = b, ce = e;
      t.strip(cb, ce);
      while (cb < ce && t.data[cb] == '-') ++cb;
      t.strip(cb, ce);
      Py_ssize_t bar = cb;
      while (bar < ce && t.data[bar] != '|') ++bar;
      if (bar < ce) {
        Py_ssize_t tb = cb, te = bar, wb = bar + 1, we = ce;
        t.strip(tb, te);
        t.strip(wb, we);
        critical_tokens_list.append(nb::make_tuple(substring(output, tb, te), substring(output, wb, we)));
      }
    });
  }

  nb::object updated_accumulated_knowledge = text_or_none(output, found[Knowledge]);
  nb::object is_knowledge_sufficient = yes_or_no(output, found[Sufficient]);

  return nb::make_tuple(insight, is_file_relevant, recommended_files_list, critical_tokens_list,
                        updated_accumulated_knowledge, is_knowledge_sufficient);
}

const Decl parse_source_probe_output_decl = {"parse_source_probe_output", {arg("output", Type::Str)}};

nb::object parse_source_probe_output(Args& a, nb::str output) {
  PyObject* s = output.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return parse(a, output, Text<Py_UCS1>{PyUnicode_1BYTE_DATA(s), n});
    case PyUnicode_2BYTE_KIND: return parse(a, output, Text<Py_UCS2>{PyUnicode_2BYTE_DATA(s), n});
    default: return parse(a, output, Text<Py_UCS4>{PyUnicode_4BYTE_DATA(s), n});
  }
}

}  // namespace
}  // namespace mv

MV_MODULE(source_probe, m) {
  using namespace mv;
  import_module(m, "re");
  from_import(m, "typing", {"Optional"});
  import_module(m, "tiktoken");
  from_import(m, "langchain.chains", {"LLMChain"});
  from_import(m, "langchain.chat_models", {"ChatOpenAI"});
  from_import(m, "langchain.llms", {"OpenAI"});
  from_import(m, "langchain.prompts", {"PromptTemplate"});
  from_import(m, "langchain.prompts.chat", {"ChatPromptTemplate", "HumanMessagePromptTemplate"});
  from_import(m, "loguru", {"logger"});
  from_import(m, "mivra.lorekeep.tools.retrieve_file_content", {"retrieve_file_content"});
  from_import(m, "mivra.util.misc", {"is_source_code"});

  m.attr(MV_ID("code_prompt")) = nb::str(code_prompt_text);
  m.attr(MV_ID("doc_prompt")) = nb::str(doc_prompt_text);

  def(m, source_probe_decl, bind<source_probe>());
  def(m, parse_source_probe_output_decl, bind<parse_source_probe_output>());
}
