// The repository digest: model-written summaries of source files and
// directories, made bottom-up, kept in one JSON cache file, and used to answer
// a question from the summaries of the directories above a path.
#include "core/core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mv {
namespace {

// --- texts -------------------------------------------------------------------

constexpr const char* file_summary_prompt_template =
    "\n"
    "You are assisting the CTO to generate a repo module tips.\n"
    "Now, Only use no more than 200 chars to summary follow files and paths at the end. Must include main functions "
    "and filename.\n"
    "\n"
    "Use the following format:\n"
    "\n"
    "Summary: \"summary here. 150~300 chars\"\n"
    "MainFunctions: \"a object json about main functions defined in this file. Suggest print 5 functions\"\n"
    "MainImports: \"a object json about main modules and libs imported in this file.\"\n"
    "\n"
    "Format example:\n"
    "Summary: Generate and print a hello world.\n"
    "MainFunctions: {{\"funtion1\":\"function1 print hello world.\",...}}\n"
    "MainImports: {{\"full module name 1\":\"use module1 to do something...\"}}\n"
    "\n"
    "Begin!\n"
    "\n"
    "{filename}\n"
    "{content}\n"
    "\n"
    "Summary: \n";

constexpr const char* tree_digest_prompt_template =
    "\n"
    "You are assisting the CTO to generate a repo module tips.\n"
    "Now, Only use no more than 200 chars to merge summary and extract main functions and imports from the follow "
    "files and paths at the end.\n"
    "\n"
    "Use the following format:\n"
    "\n"
    "Summary: \"sumary here, 200-400 chars\"\n"
    "MainFunctionsJson: \"a object json about main functions\"\n"
    "MainImports: \"a object json about main modules and libs imported in this file. Suggest less than 5 "
    "modules/libs\"\n"
    "\n"
    "Format example:\n"
    "Summary: Some files to generate and print a hello world.\n"
    "MainFunctionsJson: {{\"funtion1\":\"function1 print hello world.\"}}\n"
    "MainImports: {{\"full module name 1\":\"use module1 to do something...\"}}\n"
    "\n"
    "Begin!\n"
    "\n"
    "Files and sub paths:\n"
    "===============\n"
    "{context}\n"
    "===============\n"
    "\n"
    "Now, extract information like the format example:\n"
    "Summary: ";

constexpr const char* answer_prompt_template =
    "\n"
    "Use the following pieces of context to answer the question at the end. If you don't know the answer, just say "
    "that you don't know, don't try to make up an answer.\n"
    "\n"
    "Begin!\n"
    "\n"
    "Main paths in repo:\n"
    "===============\n"
    "{context}\n"
    "===============\n"
    "\n"
    "Question: {question}";

constexpr const char* mmr_doc = "Calculate maximal marginal relevance.";
constexpr const char* add_trailing_slash_doc = "add / after path";
constexpr const char* reindex_doc = "\n        re index for specific path or index all when no cache exists\n        ";
constexpr const char* get_desc_doc = "\n        return a desc for a path\n        ";
constexpr const char* prepare_context_doc = "\n        return context by top module\n        ";
constexpr const char* answer_doc = "\n        answer by top module\n        ";

// A file's text is read up to this many characters.
constexpr long max_read_chars = 20000;
// Above this many tokens a file or a deep directory goes to the 16k model.
constexpr long long long_context_tokens = 3000;

// --- small helpers -----------------------------------------------------------

nb::object path_join(nb::handle globals, nb::handle a, nb::handle b) {
  return global(globals, "os").attr(MV_ID("path")).attr(MV_ID("join"))(a, b);
}

long long as_count(nb::handle v) {
  const long long n = PyLong_AsLongLong(v.ptr());
  if (n == -1 && PyErr_Occurred()) rethrow();
  return n;
}

void log(nb::handle globals, const char* level, nb::handle what) { global(globals, "logger").attr(level)(what); }

long long token_count(nb::handle enc, nb::handle text) { return length(enc.attr(MV_ID("encode"))(text)); }

// --- diversity selector --------------------------------------------------------

// A read-only view of a float64 array of one or two dimensions.
struct Doubles {
  Py_buffer view{};
  bool ok = false;
  explicit Doubles(nb::handle v, int ndim) {
    if (!PyObject_CheckBuffer(v.ptr())) return;
    if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return;
    }
    ok = view.ndim == ndim && view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == 8;
  }
  ~Doubles() {
    if (view.obj) PyBuffer_Release(&view);
  }
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  Py_ssize_t rows() const { return view.shape[0]; }
  Py_ssize_t cols() const { return view.ndim > 1 ? view.shape[1] : 1; }
  double at(Py_ssize_t i, Py_ssize_t j = 0) const {
    const char* p = static_cast<const char*>(view.buf) + i * view.strides[0];
    if (view.ndim > 1) p += j * view.strides[1];
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
};

// One scan of a selection step: the best candidate not yet picked and its
// score. Returns false when the arrays are not plain float64 arrays; the
// caller then takes the general road.
#ifdef __clang__
#pragma clang fp contract(off)
#endif
bool fast_scan(nb::handle to_query, nb::handle to_selected, const std::vector<char>& picked, double lambda_mult,
               double& best_score, long long& idx_to_add) {
  Doubles q(to_query, 1);
  Doubles s(to_selected, 2);
  if (!q.ok || !s.ok || s.rows() < q.rows() || s.cols() < 1 || static_cast<Py_ssize_t>(picked.size()) < q.rows())
    return false;
  const double rest = 1.0 - lambda_mult;
  for (Py_ssize_t i = 0; i < q.rows(); ++i) {
    if (picked[i]) continue;
    double redundant = s.at(i, 0);
    for (Py_ssize_t j = 1; j < s.cols(); ++j) {
      const double v = s.at(i, j);
      if (v > redundant) redundant = v;  // as max() compares: a NaN never replaces
    }
    const double toward_query = lambda_mult * q.at(i);
    const double away_from_picked = rest * redundant;
    const double equation_score = toward_query - away_from_picked;
    if (equation_score > best_score) {
      best_score = equation_score;
      idx_to_add = i;
    }
  }
  return true;
}

// The same scan on any objects the similarity function may give back.
void general_scan(nb::handle to_query, nb::handle to_selected, nb::handle idxs, nb::handle lambda_mult,
                  nb::object& best_score, long long& idx_to_add) {
  nb::object max = builtin("max");
  nb::object rest = checked(PyNumber_Subtract(nb::float_(1.0).ptr(), lambda_mult.ptr()));
  long long i = 0;
  for (nb::handle query_score : to_query) {
    nb::object index = nb::int_(i);
    if (!contains(idxs, index)) {
      nb::object redundant_score = max(to_selected[index]);
      nb::object a = checked(PyNumber_Multiply(lambda_mult.ptr(), query_score.ptr()));
      nb::object b = checked(PyNumber_Multiply(rest.ptr(), redundant_score.ptr()));
      nb::object equation_score = checked(PyNumber_Subtract(a.ptr(), b.ptr()));
      if (greater(equation_score, best_score)) {
        best_score = equation_score;
        idx_to_add = i;
      }
    }
    ++i;
  }
}

// The candidates as the similarity function is to see them. The toolkit's
// own function turns them into one array on every call; it is handed that
// array instead, made once per selection, which gives it exactly the same
// numbers. Any other function gets the list itself.
class Candidates {
 public:
  Candidates(Args& a, nb::handle embedding_list) : a_(a), list_(embedding_list) {}
  nb::object operator()() {
    static PyObject* toolkit_cosine =
        nb::object(nb::module_::import_("langchain.math_utils").attr(MV_ID("cosine_similarity"))).release().ptr();
    if (!a_.global("cosine_similarity").is(toolkit_cosine)) return nb::borrow(list_);
    if (!array_.is_valid()) array_ = a_.global("np").attr(MV_ID("array"))(list_);
    return array_;
  }

 private:
  Args& a_;
  nb::handle list_;
  nb::object array_;
};

nb::object maximal_marginal_relevance_until(Args& a) {
  nb::object query_embedding = nb::borrow(a[0]);
  nb::handle embedding_list = a[1];
  nb::handle until_to = a[2];
  nb::handle lambda_mult = a[3];
  nb::handle min_k = a[4];
  nb::list idxs;
  if (PyList_GET_SIZE(embedding_list.ptr()) == 0) return idxs;

  nb::object np = a.global("np");
  nb::object one = nb::int_(1);
  nb::object ndim = query_embedding.attr(MV_ID("ndim"));
  const int one_dim = PyObject_RichCompareBool(ndim.ptr(), one.ptr(), Py_EQ);
  if (one_dim < 0) rethrow();
  if (one_dim) query_embedding = np.attr(MV_ID("expand_dims"))(query_embedding, nb::arg("axis") = 0);

  Candidates candidates(a, embedding_list);
  nb::object similarity_to_query = a.global("cosine_similarity")(query_embedding, candidates())[nb::int_(0)];
  nb::object most_similar = nb::int_(np.attr(MV_ID("argmax"))(similarity_to_query));
  idxs.append(most_similar);
  nb::list first;
  first.append(embedding_list[most_similar]);
  nb::object selected = np.attr(MV_ID("array"))(first);

  std::vector<char> picked(static_cast<std::size_t>(length(similarity_to_query)), 0);
  auto mark = [&](long long i) {
    if (i >= 0 && i < static_cast<long long>(picked.size())) picked[static_cast<std::size_t>(i)] = 1;
  };
  mark(as_count(most_similar));
  const double lambda = PyFloat_AS_DOUBLE(lambda_mult.ptr());
  int overflow = 0;
  const long long least = PyLong_AsLongLongAndOverflow(min_k.ptr(), &overflow);

  while (PyList_GET_SIZE(idxs.ptr()) < PyList_GET_SIZE(embedding_list.ptr())) {
    nb::object to_selected = a.global("cosine_similarity")(candidates(), selected);
    double best = -HUGE_VAL;
    long long idx_to_add = -1;
    nb::object best_score;
    if (fast_scan(similarity_to_query, to_selected, picked, lambda, best, idx_to_add)) {
      best_score = nb::float_(best);
    } else {
      best_score = nb::float_(-HUGE_VAL);
      idx_to_add = -1;
      general_scan(similarity_to_query, to_selected, idxs, lambda_mult, best_score, idx_to_add);
    }
    const long long count = PyList_GET_SIZE(idxs.ptr());
    const bool enough = overflow < 0 || (overflow == 0 && count >= least);
    const int below = PyObject_RichCompareBool(best_score.ptr(), until_to.ptr(), Py_LT);
    if (below < 0) rethrow();
    if (below && enough) break;
    // No candidate scored above minus infinity (every score is NaN): there is
    // nothing left to pick on merit, so the selection ends with what it has.
    if (idx_to_add < 0) break;
    nb::object index = nb::int_(idx_to_add);
    idxs.append(index);
    mark(idx_to_add);
    nb::list row;
    row.append(embedding_list[index]);
    selected = np.attr(MV_ID("append"))(selected, row, nb::arg("axis") = 0);
  }
  return idxs;
}

nb::object add_trailing_slash(Args& a) { return a.global("os").attr(MV_ID("path")).attr(MV_ID("join"))(a[0], ""); }

// --- the digest store ------------------------------------------------------------

// Whether a loaded cache value is what every later step expects: an object
// whose keys and values are texts.
bool is_text_map(nb::handle v) {
  if (!PyDict_CheckExact(v.ptr())) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v.ptr(), &pos, &key, &value))
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return false;
  return true;
}

nb::object summary_wrapper_init(Args& a) {
  nb::handle self = a[0];
  self.attr(MV_ID("_cache_file_path")) = a[1];
  self.attr(MV_ID("_source")) = a[2];
  self.attr(MV_ID("pfm_desc")) = nb::dict();
  try {
    nb::object loaded;
    // A device or a pipe would be read without end or waited on.
    with(open_regular(a.global("open"), nb::borrow(self.attr(MV_ID("_cache_file_path"))), "r"),
         [&](nb::handle file) { loaded = a.global("json").attr(MV_ID("load"))(file); });
    if (!is_text_map(loaded)) {
      PyErr_Format(PyExc_ValueError, "the digest cache %R does not hold a JSON object of texts",
                   nb::object(self.attr(MV_ID("_cache_file_path"))).ptr());
      throw nb::python_error();
    }
    self.attr(MV_ID("pfm_desc")) = loaded;
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    a.global("logger").attr(MV_ID("error"))(e.value());
  }
  return nb::none();
}

nb::object strip_slashes(nb::handle text) { return text.attr(MV_ID("strip"))("/"); }

nb::object get_desc(Args& a) {
  nb::handle self = a[0];
  nb::object path = nb::borrow(a[1]);
  nb::object rel_root = self.attr(MV_ID("_source")).attr(MV_ID("rel_root"));
  if (truthy(path.attr(MV_ID("startswith"))(rel_root)))
    path = checked(PySequence_GetSlice(path.ptr(), length(rel_root), PY_SSIZE_T_MAX));
  path = strip_slashes(path);
  nb::object pfm_desc = self.attr(MV_ID("pfm_desc"));
  if (contains(pfm_desc, path)) return pfm_desc[path].attr(MV_ID("split"))("\n")[nb::int_(1)];
  return nb::str("");
}

// --- the cache file ----------------------------------------------------------------

// The whole map replaces the cache file only once it is written out, so that
// a failure part-way leaves the previous file as it was (see write_file for
// the cases that a plain write in place must serve).
void write_cache(nb::handle globals, nb::handle summary_file_path, nb::handle pfm_desc) {
  write_file(summary_file_path, "w", global(globals, "open"),
             [&](nb::handle f) { global(globals, "json").attr(MV_ID("dump"))(pfm_desc, f); });
}

// --- the reindex walk ------------------------------------------------------------

// (Held: a run lives in the sequence's frame.)
struct Run {
  Held globals, self;
  Held pfm_desc, enc, embedding, path_file_number_map;
  long long total_file = 0;
  long long processed_file = 0;

  nb::object record(nb::handle current_path, const char* process_type) const {
    nb::dict r;
    r["total_path"] = nb::int_(total_file);
    r["processed_path"] = nb::int_(processed_file);
    r["current_path"] = current_path;
    r["process_type"] = global(globals, "ProcessType").attr(process_type);
    return r;
  }
  bool file_filtered(nb::handle rel_path) const {
    return truthy(self.attr(MV_ID("_source")).attr(MV_ID("file_filtered"))(rel_path));
  }
  long long files_of(nb::handle relative_root) const {
    return as_count(path_file_number_map[relative_root]);
  }
};

struct WalkEntry {
  Held root, dirs, files;
};

WalkEntry unpack(nb::handle triple) {
  nb::object seq = checked(PySequence_Tuple(triple.ptr()));
  if (PyTuple_GET_SIZE(seq.ptr()) != 3)
    raise_format(PyExc_ValueError, "expected 3 values to unpack, got %zd", PyTuple_GET_SIZE(seq.ptr()));
  return {seq[0], seq[1], seq[2]};
}

nb::object walk_of(const Run& run, nb::handle repo_path) {
  return global(run.globals, "os").attr(MV_ID("walk"))(repo_path, nb::arg("topdown") = false);
}

nb::object relative_of(nb::handle root, Py_ssize_t cut) {
  return checked(PySequence_GetSlice(root.ptr(), cut, PY_SSIZE_T_MAX));
}

bool need_rewrite_of(const Run& run, nb::handle relative_root, nb::handle need_rewrite_all,
                     nb::handle need_rewrite_paths) {
  bool need_rewrite = true;
  if (contains(run.pfm_desc, relative_root) && !truthy(need_rewrite_all)) need_rewrite = false;
  if (contains(need_rewrite_paths, relative_root)) need_rewrite = true;
  for (nb::handle need_rewrite_path : need_rewrite_paths) {
    if (truthy(need_rewrite_path.attr(MV_ID("startswith"))(relative_root))) {
      need_rewrite = true;
      break;
    }
  }
  return need_rewrite;
}

// Reads at most max_read_chars characters of the file; false (with the error
// logged) when the file cannot be opened, read or decoded. A file that
// resolves to a place outside the repository, or that is no regular file (a
// FIFO would block the walk, a device never end), counts as one that cannot
// be opened: its text would otherwise go to the model and into the cache.
// `resolved_root` is the root resolved at the first read of the run (empty
// until then), so that the walk resolves it once and not once per file.
bool read_file(const Run& run, nb::handle repo_path, std::string& resolved_root, nb::handle file_path,
               nb::object& content) {
  try {
    nb::object full = path_join(run.globals, repo_path, file_path);
    if (resolved_root.empty()) resolved_root = resolved_path(repo_path);
    Descriptor fd = open_regular_inside(resolved_root, full);
    with(open_descriptor(global(run.globals, "open"), fd),
         [&](nb::handle f) { content = f.attr(MV_ID("read"))(max_read_chars); });
    return true;
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    log(run.globals, "error", e.value());
    return false;
  }
}

nb::object file_item(nb::handle filename, nb::handle content, nb::handle vector) {
  nb::dict item;
  item["filename"] = filename;
  item["content"] = content;
  item["vector"] = vector;
  return item;
}

nb::object min_k_of(const Run& run) { return global(run.globals, "SummaryWrapper").attr(MV_ID("min_k")); }

// The embedding pick: the items replaced by the diverse subset the selector
// chooses, in the order of picking. False (logged) when the embedding fails.
bool embedding_pick(const Run& run, nb::handle relative_root, nb::object& file_items, long long max_file_len_index) {
  nb::object embedding_vectors;
  try {
    nb::list contents;
    for (nb::handle item : file_items) contents.append(item["content"]);
    embedding_vectors = run.embedding.attr(MV_ID("embed_documents"))(contents);
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    log(run.globals, "error", e.value());
    return false;
  }
  nb::list with_vectors;
  long long i = 0;
  for (nb::handle item : file_items) {
    with_vectors.append(file_item(item["filename"], item["content"], embedding_vectors[nb::int_(i)]));
    ++i;
  }
  file_items = with_vectors;
  nb::object np = global(run.globals, "np");
  nb::object query = np.attr(MV_ID("array"))(file_items[nb::int_(max_file_len_index)]["vector"]);
  nb::list vectors;
  for (nb::handle item : file_items) vectors.append(item["vector"]);
  nb::object mmr_selected = global(run.globals, "maximal_marginal_relevance_until")(
      query, vectors, nb::arg("min_k") = min_k_of(run));
  nb::list picked;
  for (nb::handle index : mmr_selected) picked.append(file_items[index]);
  file_items = picked;
  nb::list names;
  for (nb::handle item : file_items) names.append(item["filename"]);
  log(run.globals, "debug", relative_root);
  log(run.globals, "debug", names);
  return true;
}

// One file summary; false (logged) when it fails.
bool summarise_file(const Run& run, nb::handle item) {
  try {
    nb::object file_path = item["filename"];
    nb::object content = item["content"];
    const char* chain = token_count(run.enc, item["content"]) > long_context_tokens ? "file_summary_llm_chain_16k"
                                                                                    : "file_summary_llm_chain";
    nb::object result =
        global(run.globals, chain).attr(MV_ID("predict"))(nb::arg("filename") = file_path, nb::arg("content") = content);
    run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\n"), formatted(result)});
    return true;
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    log(run.globals, "error", e.value());
    return false;
  }
}

nb::list directory_context(const Run& run, nb::handle relative_root, nb::handle files, nb::handle dirs) {
  nb::list root_context;
  for (nb::handle names : {files, dirs}) {
    for (nb::handle name : names) {
      nb::object child = path_join(run.globals, relative_root, name);
      if (contains(run.pfm_desc, child)) root_context.append(run.pfm_desc[child]);
    }
  }
  return root_context;
}

// The directory summary; false (logged) when it fails.
bool summarise_directory(const Run& run, nb::handle relative_root, nb::handle root_context) {
  try {
    nb::object context = nb::str("\n========\n").attr(MV_ID("join"))(root_context);
    nb::object slashes = relative_root.attr(MV_ID("count"))("/");
    const char* chain;
    if (!greater(slashes, nb::int_(1)))
      chain = "tree_digest_llm_chain_4_8k";
    else if (token_count(run.enc, context) > long_context_tokens)
      chain = "tree_digest_llm_chain_16k";
    else
      chain = "tree_digest_llm_chain";
    nb::object result = global(run.globals, chain).attr(MV_ID("predict"))(nb::arg("context") = context);
    log(run.globals, "debug", result);
    run.pfm_desc[relative_root] = concat({formatted(relative_root), nb::str("/:\n"), formatted(result)});
    return true;
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    log(run.globals, "error", e.value());
    return false;
  }
}

Walk reindex_walk(nb::object globals, nb::object self, nb::object need_rewrite_all, nb::object need_rewrite_paths) {
  Run run;
  run.globals = globals;
  run.self = self;
  Held print = global(globals, "print");
  print(self.attr(MV_ID("_source")).attr(MV_ID("rel_root")));
  Held repo_path = global(globals, "add_trailing_slash")(self.attr(MV_ID("_source")).attr(MV_ID("rel_root")));
  print(repo_path);
  Held summary_file_path = self.attr(MV_ID("_cache_file_path"));
  run.pfm_desc = self.attr(MV_ID("pfm_desc"));
  run.enc = global(globals, "tiktoken").attr(MV_ID("encoding_for_model"))("gpt-4");
  run.embedding = global(globals, "OpenAIEmbeddings")();
  run.path_file_number_map = nb::dict();
  const Py_ssize_t cut = length(repo_path);

  for (nb::handle triple : walk_of(run, repo_path)) {
    WalkEntry w = unpack(triple);
    nb::object relative_root = relative_of(w.root, cut);
    if (run.file_filtered(relative_root)) continue;
    run.total_file += 1;
    long long path_file_number = 0;
    for (nb::handle name : w.files)
      if (!run.file_filtered(path_join(globals, relative_root, name))) path_file_number += 1;
    run.total_file += path_file_number;
    run.path_file_number_map[relative_root] = nb::int_(path_file_number);
  }
  log(globals, "info", concat({nb::str("total files: "), text(nb::int_(run.total_file))}));

  std::string resolved_root;
  for (nb::handle triple : Each(walk_of(run, repo_path))) {
    WalkEntry w = unpack(triple);
    Held relative_root = relative_of(w.root, cut);
    if (run.file_filtered(relative_root)) continue;

    if (!need_rewrite_of(run, relative_root, need_rewrite_all, need_rewrite_paths)) {
      run.processed_file += run.files_of(relative_root) + 1;
      co_yield run.record(relative_root, "SKIP");
      continue;
    }

    Held file_items = nb::list();
    long long max_file_len_index = -1;
    Py_ssize_t longest = 0;
    for (nb::handle name_handle : Each(w.files)) {
      Held name = nb::borrow(name_handle);
      Held file_path = path_join(globals, relative_root, name);
      if (run.file_filtered(file_path)) continue;
      Held content;
      if (!read_file(run, repo_path, resolved_root, file_path, content)) {
        co_yield run.record(relative_root, "SKIP");
        continue;
      }
      if (truthy(global(globals, "is_source_code")(name, true))) {
        file_items.attr(MV_ID("append"))(file_item(file_path, content, nb::none()));
        const Py_ssize_t size = length(content);
        if (max_file_len_index == -1 || size > longest) {
          max_file_len_index = static_cast<long long>(length(file_items)) - 1;
          longest = size;
        }
        run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\nsimilar with others")});
      } else {
        run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\n-")});
      }
    }
    if (length(file_items) == 0) continue;

    // The directory step: pick, summarise the files, then the directory.
    if (greater(nb::int_(length(file_items)), min_k_of(run))) {
      if (!embedding_pick(run, relative_root, file_items, max_file_len_index)) {
        co_yield run.record(relative_root, "SKIP");
        continue;
      }
    }
    for (nb::handle item_handle : Each(file_items)) {
      Held item = nb::borrow(item_handle);
      const bool ok = summarise_file(run, item);
      run.processed_file += 1;
      co_yield run.record(item["filename"], ok ? "PROCESSED" : "ERROR");
    }
    Held root_context = directory_context(run, relative_root, w.files, w.dirs);
    const bool ok = summarise_directory(run, relative_root, root_context);
    run.processed_file += run.files_of(relative_root) - static_cast<long long>(length(file_items)) + 1;
    log(globals, "info", concat({nb::str("complete file count: "), text(nb::int_(run.processed_file))}));
    co_yield run.record(relative_root, ok ? "PROCESSED" : "ERROR");
  }

  write_cache(globals, summary_file_path, run.pfm_desc);
}

nb::object reindex(Args& a) {
  return lazy(reindex_walk(nb::borrow(a.globals()), nb::borrow(a[0]), nb::borrow(a[1]), nb::borrow(a[2])),
              "SummaryWrapper.reindex");
}

// --- context and answer by top module --------------------------------------------

// One ancestor directory in the count: its path, how many matching keys lie
// below it, and its number of "/".
struct Ancestor {
  nb::object path;
  long long count;
  long long slashes;
};

// The text of `s` up to `n` characters, read as code points.
struct Prefix {
  const void* data;
  int kind;
  Py_ssize_t n;
  Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

Prefix prefix_of(nb::handle s, Py_ssize_t n) {
  return {PyUnicode_DATA(s.ptr()), static_cast<int>(PyUnicode_KIND(s.ptr())), n};
}

bool same_text(const Prefix& x, const Prefix& y) {
  if (x.n != y.n) return false;
  if (x.kind == y.kind) return std::memcmp(x.data, y.data, static_cast<std::size_t>(x.n * x.kind)) == 0;
  for (Py_ssize_t i = 0; i < x.n; ++i)
    if (x.at(i) != y.at(i)) return false;
  return true;
}

std::uint64_t mixed(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// The ancestor count: for every matching key, its proper ancestors ("/".join
// of its leading parts, which is the text before each of its "/"), in the
// order they are first met. Ancestors are found by their characters in a
// table of our own, so a text object is made only for a new ancestor.
class AncestorCount {
 public:
  void add_key(nb::handle key) {
    if (PyUnicode_CheckExact(key.ptr()))
      add_text_key(key);
    else
      add_other_key(key);
  }
  // Runs no host code, so it may be called while the map is read.
  void add_text_key(nb::handle key) {
    switch (PyUnicode_KIND(key.ptr())) {
      case PyUnicode_1BYTE_KIND: return add_chars(key, PyUnicode_1BYTE_DATA(key.ptr()));
      case PyUnicode_2BYTE_KIND: return add_chars(key, PyUnicode_2BYTE_DATA(key.ptr()));
      default: return add_chars(key, PyUnicode_4BYTE_DATA(key.ptr()));
    }
  }
  std::vector<Ancestor>& entries() { return entries_; }

 private:
  static constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL, fnv_prime = 0x100000001b3ULL;

  // Keys of the walk come directory by directory, so a key mostly shares its
  // leading ancestors with the key before it; those are counted without a
  // look-up.
  template <typename Ch>
  void add_chars(nb::handle key, const Ch* data) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    const bool comparable = prev_.is_valid() && PyUnicode_KIND(prev_.ptr()) == PyUnicode_KIND(key.ptr());
    const Ch* prev_data = comparable ? static_cast<const Ch*>(PyUnicode_DATA(prev_.ptr())) : nullptr;
    const Py_ssize_t prev_n = comparable ? PyUnicode_GET_LENGTH(prev_.ptr()) : 0;
    bool shared = comparable;  // every character so far is the previous key's
    mine_.clear();
    std::uint64_t h = fnv_offset;
    for (Py_ssize_t p = 0; p < n; ++p) {
      const Ch c = data[p];
      shared = shared && p < prev_n && prev_data[p] == c;
      if (c == '/') {
        const std::size_t k = mine_.size();
        std::size_t entry;
        if (shared) {
          entry = prev_slashes_[k].second;
          entries_[entry].count += 1;
        } else {
          entry = count(key, p, mixed(h ^ static_cast<std::uint64_t>(p)), static_cast<long long>(k));
        }
        mine_.emplace_back(p, entry);
      }
      h = (h ^ c) * fnv_prime;
    }
    prev_ = nb::borrow(key);
    std::swap(prev_slashes_, mine_);
  }

  // Any other key goes the host's way: split, join, count.
  void add_other_key(nb::handle key) {
    nb::object path_splits = key.attr(MV_ID("split"))("/");
    const Py_ssize_t parts = length(path_splits);
    nb::str slash("/");
    for (Py_ssize_t i = 0; i + 1 < parts; ++i) {
      nb::object head = checked(PySequence_GetSlice(path_splits.ptr(), 0, i + 1));
      nb::object each_parent_path = slash.attr(MV_ID("join"))(head);
      if (!PyUnicode_CheckExact(each_parent_path.ptr()))
        raise(PyExc_TypeError, "an ancestor path must be a text");
      const Prefix t = prefix_of(each_parent_path, PyUnicode_GET_LENGTH(each_parent_path.ptr()));
      std::uint64_t h = fnv_offset;
      long long slashes = 0;
      for (Py_ssize_t p = 0; p < t.n; ++p) {
        slashes += t.at(p) == '/';
        h = (h ^ t.at(p)) * fnv_prime;
      }
      count(each_parent_path, t.n, mixed(h ^ static_cast<std::uint64_t>(t.n)), slashes);
    }
    prev_ = nb::object();
    prev_slashes_.clear();
  }

  // One more matching key below the first `n` characters of `text`; gives
  // the ancestor's entry.
  std::size_t count(nb::handle text, Py_ssize_t n, std::uint64_t hash, long long slashes) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const Prefix wanted = prefix_of(text, n);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.path) {
        nb::object path = n == PyUnicode_GET_LENGTH(text.ptr())
                              ? nb::borrow(text)
                              : checked(PyUnicode_Substring(text.ptr(), 0, n));
        slot = {hash, path.ptr(), entries_.size()};
        entries_.push_back({std::move(path), 1, slashes});
        return slot.entry;
      }
      if (slot.hash == hash && same_text(prefix_of(slot.path, PyUnicode_GET_LENGTH(slot.path)), wanted)) {
        entries_[slot.entry].count += 1;
        return slot.entry;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.path) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].path) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  // The path is held by its entry; the slot keeps it at hand so that a
  // look-up reads the text without going through the entry.
  struct Slot {
    std::uint64_t hash = 0;
    PyObject* path = nullptr;  // nullptr: a free slot
    std::size_t entry = 0;
  };
  std::vector<Slot> slots_;
  std::vector<Ancestor> entries_;
  nb::object prev_;
  std::vector<std::pair<Py_ssize_t, std::size_t>> prev_slashes_;  // ("/" position, entry) of prev_
  std::vector<std::pair<Py_ssize_t, std::size_t>> mine_;          // the same of the key being added
};

// module_path as the host's "in" tests it against text keys; two one-byte
// texts are compared on their bytes.
class Needle {
 public:
  explicit Needle(nb::handle text)
      : text_(text.ptr()),
        n_(PyUnicode_GET_LENGTH(text.ptr())),
        one_byte_(PyUnicode_KIND(text.ptr()) == PyUnicode_1BYTE_KIND),
        bytes_(one_byte_ ? PyUnicode_1BYTE_DATA(text.ptr()) : nullptr) {
    if (!one_byte_ || n_ == 0 || n_ > short_key) return;  // in_bytes is not used then
    const auto m = static_cast<std::uint16_t>(n_);
    for (std::uint16_t& s : shift_) s = m;
    for (std::uint16_t i = 0; i + 1 < m; ++i) shift_[bytes_[i]] = static_cast<std::uint16_t>(m - 1 - i);
  }

  bool in(PyObject* key) const {
    if (n_ == 0) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    if (n < n_) return false;
    if (one_byte_ && n <= short_key && PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND)
      return in_bytes(PyUnicode_1BYTE_DATA(key), static_cast<std::size_t>(n));
    const Py_ssize_t at = PyUnicode_Find(key, text_, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) rethrow();
    return at >= 0;
  }

 private:
  // Horspool's search with the shift table made once per call: for keys of
  // path length it costs less than any general search, and with the length
  // so bounded it never takes long; longer keys go the host's way.
  static constexpr Py_ssize_t short_key = 256;
  bool in_bytes(const Py_UCS1* data, std::size_t n) const {
    const std::size_t m = static_cast<std::size_t>(n_);
    const Py_UCS1 last = bytes_[m - 1];
    for (std::size_t i = 0; i + m <= n; i += shift_[data[i + m - 1]]) {
      if (data[i + m - 1] != last) continue;
      std::size_t j = 0;
      while (j + 1 < m && data[i + j] == bytes_[j]) ++j;
      if (j + 1 == m) return true;
    }
    return false;
  }

  PyObject* text_;
  Py_ssize_t n_;
  bool one_byte_;
  const Py_UCS1* bytes_;
  std::uint16_t shift_[256];  // how far a start moves on from the byte under the needle's end
};

// A dictionary's keys in its order, read from the dictionary a batch at a
// time. Reading a key's entry already touches the key, which in a map filled
// in random order lies anywhere in memory; a loop that does nothing else has
// many of those reads under way at once, and the keys are then tested from
// the cache.
class KeyBatches {
 public:
  explicit KeyBatches(PyObject* dict) : dict_(dict) {}
  PyObject* next() {
    if (head_ == count_) refill();
    return head_ < count_ ? batch_[head_++] : nullptr;
  }

 private:
  static constexpr std::size_t size = 16;
  void refill() {
    head_ = count_ = 0;
    PyObject *key, *value;
    while (count_ < size && PyDict_Next(dict_, &pos_, &key, &value)) {
#if defined(__GNUC__) || defined(__clang__)
      __builtin_prefetch(reinterpret_cast<const char*>(key) + 64);  // a short text's characters
#endif
      batch_[count_++] = key;
    }
  }
  PyObject* dict_;
  Py_ssize_t pos_ = 0;
  std::size_t head_ = 0, count_ = 0;
  PyObject* batch_[size];
};

// Counts the ancestors of the keys of the map that hold module_path, in the
// map's order. Text keys are tested and counted while the map is read, when
// they are at hand (no host code runs then); a key of any other type, and
// every matching key after it, is kept and done afterwards the host's way.
void count_matching_keys(nb::handle pfm_desc, nb::handle module_path, AncestorCount& group) {
  const Needle needle(module_path);
  std::vector<nb::object> later;
  if (PyDict_CheckExact(pfm_desc.ptr())) {
    KeyBatches keys(pfm_desc.ptr());
    while (PyObject* key = keys.next()) {
      const bool text_key = PyUnicode_CheckExact(key);
      if (text_key && !needle.in(key)) continue;
      if (text_key && later.empty())
        group.add_text_key(key);
      else
        later.push_back(nb::borrow(key));
    }
  } else {
    for (nb::handle key : pfm_desc) later.push_back(nb::borrow(key));
  }
  for (const nb::object& key : later) {
    if (PyUnicode_CheckExact(key.ptr()) ? needle.in(key.ptr()) : contains(key, module_path)) group.add_key(key);
  }
}

bool within_limit(long long context_length, nb::handle limit) {
  if (PyLong_CheckExact(limit.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow) return overflow > 0;
    if (!(n == -1 && PyErr_Occurred())) return !(context_length > n);
    PyErr_Clear();
  }
  return !greater(nb::int_(context_length), limit);
}

nb::object prepare_context_by_top_module(Args& a) {
  nb::handle self = a[0];
  nb::object module_path = strip_slashes(a[1]);
  nb::handle context_token_limit = a[2];
  nb::object pfm_desc = self.attr(MV_ID("pfm_desc"));

  AncestorCount group;
  count_matching_keys(pfm_desc, module_path, group);

  nb::object enc = a.global("tiktoken").attr(MV_ID("encoding_for_model"))("gpt-4");
  std::vector<Ancestor>& ranked = group.entries();
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ancestor& x, const Ancestor& y) {
    return x.slashes * -1000000 + x.count > y.slashes * -1000000 + y.count;
  });

  std::vector<nb::object> context_paths;
  long long context_length = 0;
  for (Ancestor& pair : ranked) {
    if (!contains(pfm_desc, pair.path)) continue;
    context_length += token_count(enc, pfm_desc[pair.path]);
    if (!within_limit(context_length, context_token_limit)) break;
    context_paths.push_back(pair.path);
  }
  std::stable_sort(context_paths.begin(), context_paths.end(), [](const nb::object& x, const nb::object& y) {
    const int c = PyUnicode_Compare(x.ptr(), y.ptr());
    if (c == -1 && PyErr_Occurred()) rethrow();
    return c < 0;
  });
  nb::list result;
  for (const nb::object& path : context_paths) result.append(pfm_desc[path]);
  return result;
}

nb::object answer_question_by_top_module(Args& a) {
  nb::handle self = a[0];
  nb::object descriptions = self.attr(MV_ID("prepare_context_by_top_module"))(a[1]);
  nb::object context = nb::str("\n========\n").attr(MV_ID("join"))(descriptions);
  return a.global("answer_llm_chain_4_8k").attr(MV_ID("predict"))(nb::arg("context") = context, nb::arg("question") = a[2]);
}

// --- the module body -------------------------------------------------------------

nb::object chat_client(nb::module_& m, nb::object temperature, const char* model_name) {
  if (!model_name) return m.attr(MV_ID("ChatOpenAI"))(nb::arg("temperature") = temperature);
  return m.attr(MV_ID("ChatOpenAI"))(nb::arg("temperature") = temperature, nb::arg("model_name") = model_name);
}

nb::object template_of(nb::module_& m, const char* text, std::initializer_list<const char*> variables) {
  nb::list names;
  for (const char* v : variables) names.append(v);
  return m.attr(MV_ID("PromptTemplate"))(nb::arg("template") = nb::str(text), nb::arg("input_variables") = names);
}

nb::object chain(nb::module_& m, const char* llm, const char* prompt, bool verbose_from_debug) {
  if (!verbose_from_debug) return m.attr(MV_ID("LLMChain"))(nb::arg("llm") = m.attr(llm), nb::arg("prompt") = m.attr(prompt));
  return m.attr(MV_ID("LLMChain"))(nb::arg("llm") = m.attr(llm), nb::arg("prompt") = m.attr(prompt),
                            nb::arg("verbose") = m.attr(MV_ID("DEBUG")));
}

nb::object annotated(nb::object fn, nb::dict annotations) {
  fn.attr(MV_ID("__annotations__")) = annotations;
  return fn;
}

nb::object type_of(PyTypeObject* t) { return nb::borrow(reinterpret_cast<PyObject*>(t)); }

}  // namespace
}  // namespace mv

MV_MODULE(tree_digest, m) {
  using namespace mv;
  import_module(m, "json");
  import_module(m, "os");
  from_import(m, "enum", {"Enum"});
  from_import(m, "typing", {"Dict", "List"});
  import_module(m, "numpy", "np");
  import_module(m, "tiktoken");
  from_import(m, "langchain", {"LLMChain", "PromptTemplate"});
  from_import(m, "langchain.chat_models", {"ChatOpenAI"});
  from_import(m, "langchain.embeddings", {"OpenAIEmbeddings"});
  from_import(m, "langchain.math_utils", {"cosine_similarity"});
  from_import(m, "loguru", {"logger"});
  from_import(m, "mivra.lorekeep", {"DEBUG"});
  from_import(m, "mivra.lorekeep.indexing.loader.file", {"FileSource"});
  from_import(m, "mivra.util.misc", {"is_source_code"});

  m.attr(MV_ID("chat")) = chat_client(m, nb::int_(0), nullptr);
  m.attr(MV_ID("chat4_8k")) = chat_client(m, nb::float_(0.1), "gpt-4");
  m.attr(MV_ID("chat16k")) = chat_client(m, nb::int_(0), "gpt-3.5-turbo-16k");

  m.attr(MV_ID("file_summary_prompt_template")) = nb::str(file_summary_prompt_template);
  m.attr(MV_ID("FILE_SUMMARY_PROMPT")) = template_of(m, file_summary_prompt_template, {"content", "filename"});
  m.attr(MV_ID("file_summary_llm_chain")) = chain(m, "chat", "FILE_SUMMARY_PROMPT", false);
  m.attr(MV_ID("file_summary_llm_chain_16k")) = chain(m, "chat16k", "FILE_SUMMARY_PROMPT", false);

  m.attr(MV_ID("tree_digest_prompt_template")) = nb::str(tree_digest_prompt_template);
  m.attr(MV_ID("TREE_DIGEST_PROMPT")) = template_of(m, tree_digest_prompt_template, {"context"});
  m.attr(MV_ID("tree_digest_llm_chain")) = chain(m, "chat", "TREE_DIGEST_PROMPT", true);
  m.attr(MV_ID("tree_digest_llm_chain_4_8k")) = chain(m, "chat4_8k", "TREE_DIGEST_PROMPT", true);
  m.attr(MV_ID("tree_digest_llm_chain_16k")) = chain(m, "chat16k", "TREE_DIGEST_PROMPT", true);

  m.attr(MV_ID("answer_prompt_template")) = nb::str(answer_prompt_template);
  m.attr(MV_ID("ANSWER_PROMPT")) = template_of(m, answer_prompt_template, {"context", "question"});
  m.attr(MV_ID("answer_llm_chain_4_8k")) = chain(m, "chat4_8k", "ANSWER_PROMPT", true);

  m.attr(MV_ID("ProcessType")) = make_class(
      m, {"ProcessType", {m.attr(MV_ID("Enum"))}, {{"PROCESSED", nb::int_(0)}, {"SKIP", nb::int_(1)}, {"ERROR", nb::int_(2)}}});

  nb::object str_t = type_of(&PyUnicode_Type);
  nb::object List = m.attr(MV_ID("List"));
  nb::object Dict = m.attr(MV_ID("Dict"));

  nb::dict mmr_annotations;
  mmr_annotations["query_embedding"] = m.attr(MV_ID("np")).attr(MV_ID("ndarray"));
  mmr_annotations["embedding_list"] = type_of(&PyList_Type);
  mmr_annotations["until_to"] = type_of(&PyFloat_Type);
  mmr_annotations["lambda_mult"] = type_of(&PyFloat_Type);
  mmr_annotations["min_k"] = type_of(&PyLong_Type);
  mmr_annotations["return"] = List[type_of(&PyLong_Type)];
  m.attr(MV_ID("maximal_marginal_relevance_until")) = annotated(
      function(m,
               {"maximal_marginal_relevance_until",
                {arg("query_embedding"), arg("embedding_list", Type::List), arg("until_to", Type::Float, -0.86),
                 arg("lambda_mult", Type::Float, 0.0), arg("min_k", Type::Int, 3)},
                mmr_doc},
               maximal_marginal_relevance_until),
      mmr_annotations);

  nb::dict slash_annotations;
  slash_annotations["path"] = str_t;
  slash_annotations["return"] = str_t;
  m.attr(MV_ID("add_trailing_slash")) = annotated(
      function(m, {"add_trailing_slash", {arg("path", Type::Str)}, add_trailing_slash_doc, Result::Str},
               add_trailing_slash),
      slash_annotations);

  const char* cls = "SummaryWrapper";
  nb::dict init_annotations;
  init_annotations["cache_file_path"] = str_t;
  init_annotations["source"] = m.attr(MV_ID("FileSource"));
  nb::dict reindex_annotations;
  reindex_annotations["need_rewrite_all"] = type_of(&PyBool_Type);
  reindex_annotations["need_rewrite_paths"] = List[str_t];
  nb::dict get_desc_annotations;
  get_desc_annotations["path"] = str_t;
  nb::dict prepare_annotations;
  prepare_annotations["module_path"] = str_t;
  prepare_annotations["return"] = List[str_t];
  nb::dict answer_annotations;
  answer_annotations["module_path"] = str_t;
  answer_annotations["question"] = str_t;
  answer_annotations["return"] = str_t;
  nb::dict class_annotations;
  class_annotations["pfm_desc"] = Dict[nb::make_tuple(str_t, str_t)];

  m.attr(MV_ID("SummaryWrapper")) = make_class(
      m, {cls,
          {},
          {{"min_k", nb::int_(2)},
           {"__init__",
            annotated(method(m, cls, {"__init__", {arg("self"), arg("cache_file_path", Type::Str), arg("source")}},
                             summary_wrapper_init),
                      init_annotations)},
           {"reindex", annotated(method(m, cls,
                                        {"reindex",
                                         {arg("self"), arg("need_rewrite_all"), arg("need_rewrite_paths", Type::List)},
                                         reindex_doc},
                                        reindex),
                                 reindex_annotations)},
           {"get_desc", annotated(method(m, cls, {"get_desc", {arg("self"), arg("path", Type::Str)}, get_desc_doc},
                                         get_desc),
                                  get_desc_annotations)},
           {"prepare_context_by_top_module",
            annotated(method(m, cls,
                             {"prepare_context_by_top_module",
                              {arg("self"), arg("module_path", Type::Str), arg("context_token_limit", Type::Any, 5000)},
                              prepare_context_doc},
                             prepare_context_by_top_module),
                      prepare_annotations)},
           {"answer_question_by_top_module",
            annotated(method(m, cls,
                             {"answer_question_by_top_module",
                              {arg("self"), arg("module_path", Type::Str), arg("question", Type::Str)}, answer_doc,
                              Result::Str},
                             answer_question_by_top_module),
                      answer_annotations)}},
          nullptr,
          class_annotations});
}
