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
    "Now, Only use no more than 200 chars to summary follow files and paths at the end. "
    "Must include main functions and filename.\n"
    "\n"
    "Use the following format:\n"
    "\n"
    "Summary: \"summary here. 150~300 chars\"\n"
    "MainFunctions: \"a object json about main functions defined in this file. "
    "Suggest print 5 functions\"\n"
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
    "Now, Only use no more than 200 chars to merge summary and extract main functions and imports "
    "from the follow files and paths at the end.\n"
    "\n"
    "Use the following format:\n"
    "\n"
    "Summary: \"sumary here, 200-400 chars\"\n"
    "MainFunctionsJson: \"a object json about main functions\"\n"
    "MainImports: \"a object json about main modules and libs imported in this file. "
    "Suggest less than 5 modules/libs\"\n"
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
    "Use the following pieces of context to answer the question at the end. "
    "If you don't know the answer, just say that you don't know, don't try to make up an answer.\n"
    "\n"
    "Begin!\n"
    "\n"
    "Main paths in repo:\n"
    "===============\n"
    "{context}\n"
    "===============\n"
    "\n"
    "Question: {question}";

// A file's text is read up to this many characters.
constexpr long max_read_chars = 20000;
// Above this many tokens a file or a deep directory goes to the 16k model.
constexpr long long long_context_tokens = 3000;

// --- small helpers -----------------------------------------------------------

nb::object path_join(nb::handle globals, nb::handle a, nb::handle b) {
  return global(globals, "os").attr(MV_ID("path")).attr(MV_ID("join"))(a, b);
}

// The value -1 is both a legal number and the sign of a failed conversion, so the error state has
// to be asked as well.
long long as_count(nb::handle v) {
  const long long n = PyLong_AsLongLong(v.ptr());
  if (n == -1 && PyErr_Occurred()) rethrow();
  return n;
}

void log(nb::handle globals, const char* level, nb::handle what) {
  global(globals, "logger").attr(level)(what);
}

// Runs `step`; an ordinary exception it raises is logged at error level and
// gives false, while an interrupt or an exit request passes through.
template <typename Step>
bool caught(nb::handle globals, Step&& step) {
  try {
    step();
    return true;
  } catch (nb::python_error& e) {
    if (!ordinary(e)) throw;
    log(globals, "error", e.value());
    return false;
  }
}

// text[n:]
nb::object without_first(nb::handle text, Py_ssize_t n) {
  return checked(PySequence_GetSlice(text.ptr(), n, PY_SSIZE_T_MAX));
}

long long token_count(nb::handle enc, nb::handle text) { return length(enc.attr(MV_ID("encode"))(text)); }

// --- diversity selector --------------------------------------------------------

// A read-only view of a float64 array of one or two dimensions.
struct Doubles {
  // Zeroed so that view.obj is null until a buffer is really held; the destructor goes by that and
  // not by ok, since a buffer of the wrong shape or type is held too and must be released.
  Py_buffer view{};
  bool ok = false;
  explicit Doubles(nb::handle v, int ndim) {
    if (!PyObject_CheckBuffer(v.ptr())) return;
    // Asking for strides admits arrays that are not contiguous, such as a slice or a transposed
    // matrix. Without PyBUF_FORMAT the exporter may leave the format null, and the element type
    // could not be checked.
    if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      // A refusal is no failure for the caller: ok stays false and general_scan does the work, so
      // the pending error must go before more Python calls are made.
      PyErr_Clear();
      return;
    }
    ok = view.ndim == ndim && view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == 8;
  }
  ~Doubles() {
    if (view.obj) PyBuffer_Release(&view);
  }
  // A copy would hold the same Py_buffer and release it a second time.
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  Py_ssize_t rows() const { return view.shape[0]; }
  Py_ssize_t cols() const { return view.ndim > 1 ? view.shape[1] : 1; }
  // Strides are in bytes. For a contiguous array of two columns they are 16 and 8, so at(3, 1)
  // reads at byte 3 * 16 + 8 = 56. The memcpy makes the read valid for unaligned data. Nothing
  // checks the indices; the caller keeps them within rows() and cols().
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
bool fast_scan(nb::handle to_query, nb::handle to_selected, const std::vector<char>& picked,
               double lambda_mult, double& best_score, long long& idx_to_add) {
  Doubles q(to_query, 1);
  Doubles s(to_selected, 2);
  if (!q.ok || !s.ok || s.rows() < q.rows() || s.cols() < 1) return false;
  if (static_cast<Py_ssize_t>(picked.size()) < q.rows()) return false;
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

// The same scan on any objects the similarity function may give back. The two
// products are made one after the other, left first, as the host's expression
// makes them, so that of two that fail the first one's error is seen.
void general_scan(nb::handle to_query, nb::handle to_selected, nb::handle idxs, nb::handle lambda_mult,
                  nb::object& best_score, long long& idx_to_add) {
  nb::object max = builtin("max");
  nb::object rest = nb::float_(1.0) - lambda_mult;
  long long i = 0;
  for (nb::handle query_score : to_query) {
    nb::object index = nb::int_(i);
    if (!contains(idxs, index)) {
      nb::object redundant_score = max(to_selected[index]);
      nb::object toward_query = lambda_mult * query_score;
      nb::object away_from_picked = rest * redundant_score;
      nb::object equation_score = toward_query - away_from_picked;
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
        nb::object(nb::module_::import_("langchain.math_utils").attr(MV_ID("cosine_similarity")))
            .release()
            .ptr();
    if (!a_.global("cosine_similarity").is(toolkit_cosine)) return nb::borrow(list_);
    if (!array_.is_valid()) array_ = a_.global("np").attr(MV_ID("array"))(list_);
    return array_;
  }

 private:
  Args& a_;
  nb::handle list_;
  nb::object array_;
};

constexpr const char* mmr_doc = "Calculate maximal marginal relevance.";

const Decl maximal_marginal_relevance_until_decl = {
    "maximal_marginal_relevance_until",
    {arg("query_embedding"), arg("embedding_list", Type::List), arg("until_to", Type::Float, -0.86),
     arg("lambda_mult", Type::Float, 0.0), arg("min_k", Type::Int, 3)},
    mmr_doc};

nb::object maximal_marginal_relevance_until(Args& a, nb::object query_embedding, nb::list embedding_list,
                                            nb::float_ until_to, nb::float_ lambda_mult, nb::int_ min_k) {
  nb::list idxs;
  if (embedding_list.size() == 0) return idxs;

  nb::object np = a.global("np");
  if (query_embedding.attr(MV_ID("ndim")).equal(nb::int_(1)))
    query_embedding = np.attr(MV_ID("expand_dims"))(query_embedding, nb::arg("axis") = 0);

  Candidates candidates(a, embedding_list);
  nb::object similarity_to_query =
      a.global("cosine_similarity")(query_embedding, candidates())[nb::int_(0)];
  nb::object most_similar = nb::int_(np.attr(MV_ID("argmax"))(similarity_to_query));
  idxs.append(most_similar);
  nb::list first;
  // The host's item access, which checks the index: a replaced similarity
  // function may point anywhere.
  first.append(nb::handle(embedding_list)[most_similar]);
  nb::object selected = np.attr(MV_ID("array"))(first);

  std::vector<char> picked(static_cast<std::size_t>(length(similarity_to_query)), 0);
  auto mark = [&](long long i) {
    if (i >= 0 && i < static_cast<long long>(picked.size())) picked[static_cast<std::size_t>(i)] = 1;
  };
  mark(as_count(most_similar));
  const double lambda = static_cast<double>(lambda_mult);
  // (min_k is an int of any size: one beyond a long long is below or above every count)
  int overflow = 0;
  const long long least = PyLong_AsLongLongAndOverflow(min_k.ptr(), &overflow);

  while (idxs.size() < embedding_list.size()) {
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
    const long long count = static_cast<long long>(idxs.size());
    const bool enough = overflow < 0 || (overflow == 0 && count >= least);
    if (best_score < until_to && enough) break;
    // No candidate scored above minus infinity (every score is NaN): there is
    // nothing left to pick on merit, so the selection ends with what it has.
    if (idx_to_add < 0) break;
    nb::object index = nb::int_(idx_to_add);
    idxs.append(index);
    mark(idx_to_add);
    nb::list row;
    row.append(nb::handle(embedding_list)[index]);
    selected = np.attr(MV_ID("append"))(selected, row, nb::arg("axis") = 0);
  }
  return idxs;
}

const Decl add_trailing_slash_decl = {"add_trailing_slash", {arg("path", Type::Str)}, "add / after path",
                                      Result::Str};

nb::object add_trailing_slash(Args& a, nb::str path) { return path_join(a.globals(), path, nb::str("")); }

// --- the digest store ------------------------------------------------------------

// Whether a loaded cache value is what every later step expects: an object
// whose keys and values are texts.
bool is_text_map(nb::handle v) {
  if (!PyDict_CheckExact(v.ptr())) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next is valid as long as the dict does not change. The loop makes type checks and runs
  // no Python code, so nothing can change it.
  while (PyDict_Next(v.ptr(), &pos, &key, &value))
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return false;
  return true;
}

const Decl init_decl = {"__init__", {arg("self"), arg("cache_file_path", Type::Str), arg("source")}};

nb::object summary_wrapper_init(Args& a, nb::handle self, nb::str cache_file_path, nb::handle source) {
  self.attr(MV_ID("_cache_file_path")) = cache_file_path;
  self.attr(MV_ID("_source")) = source;
  self.attr(MV_ID("pfm_desc")) = nb::dict();
  caught(a.globals(), [&] {
    nb::object loaded;
    nb::object path = self.attr(MV_ID("_cache_file_path"));
    // A device or a pipe would be read without end or waited on.
    with(open_regular(a.global("open"), path, "r"),
         [&](nb::handle file) { loaded = a.global("json").attr(MV_ID("load"))(file); });
    if (!is_text_map(loaded))
      raise_format(PyExc_ValueError, "the digest cache %R does not hold a JSON object of texts", path.ptr());
    self.attr(MV_ID("pfm_desc")) = loaded;
  });
  return nb::none();
}

nb::object strip_slashes(nb::handle text) { return text.attr(MV_ID("strip"))("/"); }

const Decl get_desc_decl = {"get_desc", {arg("self"), arg("path", Type::Str)},
                             "\n        return a desc for a path\n        "};

nb::object get_desc(Args&, nb::handle self, nb::str path) {
  nb::object key = path;
  nb::object rel_root = self.attr(MV_ID("_source")).attr(MV_ID("rel_root"));
  if (truthy(path.attr(MV_ID("startswith"))(rel_root))) key = without_first(path, length(rel_root));
  key = strip_slashes(key);
  nb::object pfm_desc = self.attr(MV_ID("pfm_desc"));
  if (contains(pfm_desc, key)) return pfm_desc[key].attr(MV_ID("split"))("\n")[nb::int_(1)];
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

// What one run of the walk keeps from its set-up to its end.
// (Held: a run lives in the sequence's frame.)
struct Run {
  Held globals, self;
  Held repo_path, summary_file_path;
  Held pfm_desc, enc, embedding, path_file_number_map;
  Py_ssize_t cut = 0;  // the characters of repo_path, cut off a walked root
  // The root resolved at the first read of the run (empty until then), so
  // that the walk resolves it once and not once per file.
  std::string resolved_root;
  // Counts directories as well as files: a directory with three unfiltered files adds 4.
  // processed_file counts in the same units.
  long long total_file = 0;
  long long processed_file = 0;

  nb::object record(nb::handle current_path, const char* process_type) const {
    return dict_of({{"total_path", nb::int_(total_file)},
                    {"processed_path", nb::int_(processed_file)},
                    {"current_path", current_path},
                    {"process_type", global(globals, "ProcessType").attr(process_type)}});
  }
  bool file_filtered(nb::handle rel_path) const {
    return truthy(self.attr(MV_ID("_source")).attr(MV_ID("file_filtered"))(rel_path));
  }
  long long files_of(nb::handle relative_root) const {
    return as_count(path_file_number_map[relative_root]);
  }
};

// Set-up, run by the first request.
void set_up(Run& run, nb::handle globals, nb::handle self) {
  run.globals = nb::borrow(globals);
  run.self = nb::borrow(self);
  nb::object print = global(globals, "print");
  print(self.attr(MV_ID("_source")).attr(MV_ID("rel_root")));
  nb::object add_trailing_slash = global(globals, "add_trailing_slash");
  run.repo_path = add_trailing_slash(self.attr(MV_ID("_source")).attr(MV_ID("rel_root")));
  print(run.repo_path);
  run.summary_file_path = self.attr(MV_ID("_cache_file_path"));
  run.pfm_desc = self.attr(MV_ID("pfm_desc"));
  run.enc = global(globals, "tiktoken").attr(MV_ID("encoding_for_model"))("gpt-4");
  run.embedding = global(globals, "OpenAIEmbeddings")();
  run.path_file_number_map = nb::dict();
  run.cut = length(run.repo_path);
}

// One directory as the walk gives it, with its repository-relative path.
struct WalkEntry {
  Held root, dirs, files;
  Held relative_root;
};

WalkEntry entry_of(const Run& run, nb::handle triple) {
  auto [root, dirs, files] = unpack<3>(triple, TooFew::NotEnough);
  return {root, dirs, files, without_first(root, run.cut)};
}

nb::object walk_of(const Run& run) {
  return global(run.globals, "os").attr(MV_ID("walk"))(run.repo_path, nb::arg("topdown") = false);
}

// Counting pass: every directory and file that passes the source filter.
void counting_pass(Run& run) {
  for (nb::handle triple : walk_of(run)) {
    WalkEntry w = entry_of(run, triple);
    if (run.file_filtered(w.relative_root)) continue;
    run.total_file += 1;
    long long path_file_number = 0;
    for (nb::handle name : w.files)
      if (!run.file_filtered(path_join(run.globals, w.relative_root, name))) path_file_number += 1;
    run.total_file += path_file_number;
    run.path_file_number_map[w.relative_root] = nb::int_(path_file_number);
  }
  log(run.globals, "info", concat({nb::str("total files: "), text(nb::int_(run.total_file))}));
}

bool need_rewrite_of(const Run& run, nb::handle relative_root, nb::handle need_rewrite_all,
                     nb::handle need_rewrite_paths) {
  // A directory is redone when it has no digest, when everything is to be redone, or when a given
  // path is the directory or begins with its text. So "src/a/x.py" also renews "src/a", "src" and
  // the root, whose digests build on it. The test does not go downwards: naming "src/a" does not
  // by itself renew "src/a/b".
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

// An unchanged directory: nothing of it is read, and it counts as done.
nb::object unchanged_directory(Run& run, nb::handle relative_root) {
  run.processed_file += run.files_of(relative_root) + 1;
  return run.record(relative_root, "SKIP");
}

// Reads at most max_read_chars characters of the file; false (with the error
// logged) when the file cannot be opened, read or decoded. A file that
// resolves to a place outside the repository, or that is no regular file (a
// FIFO would block the walk, a device never end), counts as one that cannot
// be opened: its text would otherwise go to the model and into the cache.
bool read_file(Run& run, nb::handle file_path, nb::object& content) {
  return caught(run.globals, [&] {
    nb::object full = path_join(run.globals, run.repo_path, file_path);
    if (run.resolved_root.empty()) run.resolved_root = resolved_path(run.repo_path);
    Descriptor fd = open_regular_inside(run.resolved_root, full);
    with(open_descriptor(global(run.globals, "open"), fd),
         [&](nb::handle f) { content = f.attr(MV_ID("read"))(max_read_chars); });
  });
}

nb::object file_item(nb::handle filename, nb::handle content, nb::handle vector) {
  return dict_of({{"filename", filename}, {"content", content}, {"vector", vector}});
}

// The file items of a directory being redone, in reading order, and where the
// longest of them is. (Held: it lives in the sequence's frame.)
struct FileItems {
  Held items = nb::list();
  long long max_file_len_index = -1;
  Py_ssize_t longest = 0;
};

// A file read without failure: an item when it is source code, and its
// placeholder description either way.
void take_file(const Run& run, FileItems& file_items, nb::handle name, nb::handle file_path,
               nb::handle content) {
  if (!truthy(global(run.globals, "is_source_code")(name, true))) {
    run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\n-")});
    return;
  }
  file_items.items.attr(MV_ID("append"))(file_item(file_path, content, nb::none()));
  const Py_ssize_t size = length(content);
  if (file_items.max_file_len_index == -1 || size > file_items.longest) {
    file_items.max_file_len_index = static_cast<long long>(length(file_items.items)) - 1;
    file_items.longest = size;
  }
  run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\nsimilar with others")});
}

// Read from the class at each use, so a value set on one instance has no effect on the walk.
nb::object min_k_of(const Run& run) { return global(run.globals, "SummaryWrapper").attr(MV_ID("min_k")); }

// --- the directory step --------------------------------------------------------------

// The embedding pick: the items replaced by the diverse subset the selector
// chooses, in the order of picking. False (logged) when the embedding fails.
bool embedding_pick(const Run& run, nb::handle relative_root, nb::object& file_items,
                    long long max_file_len_index) {
  nb::object embedding_vectors;
  const bool embedded = caught(run.globals, [&] {
    nb::list contents;
    for (nb::handle item : file_items) contents.append(item["content"]);
    embedding_vectors = run.embedding.attr(MV_ID("embed_documents"))(contents);
  });
  if (!embedded) return false;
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
  return caught(run.globals, [&] {
    nb::object file_path = item["filename"];
    nb::object content = item["content"];
    const char* chain = token_count(run.enc, content) > long_context_tokens
                            ? "file_summary_llm_chain_16k"
                            : "file_summary_llm_chain";
    nb::object predict = global(run.globals, chain).attr(MV_ID("predict"));
    nb::object result = predict(nb::arg("filename") = file_path, nb::arg("content") = content);
    run.pfm_desc[file_path] = concat({formatted(file_path), nb::str(":\n"), formatted(result)});
  });
}

// Gathers the texts of the direct children, files before directories. A child without an entry,
// for instance one that the filter dropped, is passed over. For a subdirectory that was skipped in
// this run the digest from the cache is used.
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
  return caught(run.globals, [&] {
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
  });
}

// The file summaries' records, one per item: PROCESSED or ERROR.
nb::object file_record(Run& run, nb::handle item, bool ok) {
  run.processed_file += 1;
  return run.record(item["filename"], ok ? "PROCESSED" : "ERROR");
}

// Directory context, directory summary and the directory's record; the
// items summarised before it are the directory's file items.
nb::object directory_summary(Run& run, const WalkEntry& w, nb::handle file_items) {
  nb::object root_context = directory_context(run, w.relative_root, w.files, w.dirs);
  const bool ok = summarise_directory(run, w.relative_root, root_context);
  run.processed_file += run.files_of(w.relative_root) - static_cast<long long>(length(file_items)) + 1;
  log(run.globals, "info", concat({nb::str("complete file count: "), text(nb::int_(run.processed_file))}));
  return run.record(w.relative_root, ok ? "PROCESSED" : "ERROR");
}

// The progress sequence: set-up and counting pass at the first request, then
// the summarising pass, bottom-up, and the cache write after its last record.
Walk reindex_walk(nb::object globals, nb::object self, nb::object need_rewrite_all,
                  nb::object need_rewrite_paths) {
  Run run;
  set_up(run, globals, self);
  counting_pass(run);

  for (nb::handle triple : Each(walk_of(run))) {
    WalkEntry w = entry_of(run, triple);
    if (run.file_filtered(w.relative_root)) continue;
    if (!need_rewrite_of(run, w.relative_root, need_rewrite_all, need_rewrite_paths)) {
      co_yield unchanged_directory(run, w.relative_root);
      continue;
    }

    // Reading the files: an unreadable one is reported at its turn.
    FileItems file_items;
    for (nb::handle name_handle : Each(w.files)) {
      Held name = nb::borrow(name_handle);
      Held file_path = path_join(globals, w.relative_root, name);
      if (run.file_filtered(file_path)) continue;
      Held content;
      if (!read_file(run, file_path, content)) {
        co_yield run.record(w.relative_root, "SKIP");
        continue;
      }
      take_file(run, file_items, name, file_path, content);
    }
    if (length(file_items.items) == 0) continue;

    // The directory step: pick, summarise the files, then the directory.
    if (greater(nb::int_(length(file_items.items)), min_k_of(run)) &&
        !embedding_pick(run, w.relative_root, file_items.items, file_items.max_file_len_index)) {
      co_yield run.record(w.relative_root, "SKIP");
      continue;
    }
    for (nb::handle item_handle : Each(file_items.items)) {
      Held item = nb::borrow(item_handle);
      const bool ok = summarise_file(run, item);
      co_yield file_record(run, item, ok);
    }
    co_yield directory_summary(run, w, file_items.items);
  }

  write_cache(run.globals, run.summary_file_path, run.pfm_desc);
}

const Decl reindex_decl = {
    "reindex",
    {arg("self"), arg("need_rewrite_all"), arg("need_rewrite_paths", Type::List)},
    "\n        re index for specific path or index all when no cache exists\n        "};

nb::object reindex(Args& a, nb::handle self, nb::handle need_rewrite_all, nb::list need_rewrite_paths) {
  return lazy(reindex_walk(nb::borrow(a.globals()), nb::borrow(self), nb::borrow(need_rewrite_all),
                           need_rewrite_paths),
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
  // Points into a str object without holding it, so it is valid only while that object lives. kind
  // is the number of bytes per character: 1, 2 or 4.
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
  // Equal kinds can be compared as bytes. Kinds differ when an ancestor is read from a key with
  // wide characters further on: "src" stands there in two-byte units, but its own text object uses
  // one byte each. Then code points are compared.
  if (x.kind == y.kind) return std::memcmp(x.data, y.data, static_cast<std::size_t>(x.n * x.kind)) == 0;
  for (Py_ssize_t i = 0; i < x.n; ++i)
    if (x.at(i) != y.at(i)) return false;
  return true;
}

// The table takes a slot from the low bits of the hash, so the high bits are folded down into
// them.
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
    // Stops before the last part, because the full path is not its own ancestor: "a/b/c" gives "a"
    // and "a/b".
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
      // Hash and length are mixed exactly as in add_text_key; otherwise one ancestor reached by
      // both roads would get two entries.
      count(each_parent_path, t.n, mixed(h ^ static_cast<std::uint64_t>(t.n)), slashes);
    }
    // No slash positions are recorded on this road, so the next key must not be compared with an
    // earlier one.
    prev_ = nb::object();
    prev_slashes_.clear();
  }

  // One more matching key below the first `n` characters of `text`; gives
  // the ancestor's entry.
  std::size_t count(nb::handle text, Py_ssize_t n, std::uint64_t hash, long long slashes) {
    // Keeps the table at most half full. The probing loop has no other end than a match or a free
    // slot, so a free one must exist. The first call finds no slots and makes the table.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const Prefix wanted = prefix_of(text, n);
    // The number of slots is a power of two, so the mask does the work of a remainder.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.path) {
        nb::object path = n == PyUnicode_GET_LENGTH(text.ptr())
                              ? nb::borrow(text)
                              : checked(PyUnicode_Substring(text.ptr(), 0, n));
        // The slot takes the bare pointer before the object is moved into its entry. The move
        // keeps the text object where it is, so the pointer stays good for as long as the entry
        // exists.
        slot = {hash, path.ptr(), entries_.size()};
        entries_.push_back({std::move(path), 1, slashes});
        return slot.entry;
      }
      // The cheap hash comparison comes first, but different texts can share a hash, so the
      // characters decide.
      if (slot.hash == hash && same_text(prefix_of(slot.path, PyUnicode_GET_LENGTH(slot.path)), wanted)) {
        entries_[slot.entry].count += 1;
        return slot.entry;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    // Doubling from 1024 keeps the size a power of two. Slots are placed anew by their stored hash
    // without reading a text, and entry numbers do not change.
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
    const bool matches = PyUnicode_CheckExact(key.ptr()) ? needle.in(key.ptr()) : contains(key, module_path);
    if (matches) group.add_key(key);
  }
}

bool within_limit(long long context_length, nb::handle limit) {
  if (PyLong_CheckExact(limit.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    // A limit too large for long long exceeds any count, and one too far below zero is exceeded by
    // any.
    if (overflow) return overflow > 0;
    if (!(n == -1 && PyErr_Occurred())) return !(context_length > n);
    PyErr_Clear();
  }
  // For other types, a float for instance, Python compares. A length equal to the limit is still
  // within it on both roads.
  return !greater(nb::int_(context_length), limit);
}

const Decl prepare_context_by_top_module_decl = {
    "prepare_context_by_top_module",
    {arg("self"), arg("module_path", Type::Str), arg("context_token_limit", Type::Any, 5000)},
    "\n        return context by top module\n        "};

nb::object prepare_context_by_top_module(Args& a, nb::handle self, nb::str module_path_arg,
                                         nb::handle context_token_limit) {
  nb::object module_path = strip_slashes(module_path_arg);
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
  auto text_order = [](const nb::object& x, const nb::object& y) {
    const int c = PyUnicode_Compare(x.ptr(), y.ptr());
    if (c == -1 && PyErr_Occurred()) rethrow();
    return c < 0;
  };
  std::stable_sort(context_paths.begin(), context_paths.end(), text_order);
  nb::list result;
  for (const nb::object& path : context_paths) result.append(pfm_desc[path]);
  return result;
}

const Decl answer_question_by_top_module_decl = {
    "answer_question_by_top_module",
    {arg("self"), arg("module_path", Type::Str), arg("question", Type::Str)},
    "\n        answer by top module\n        ",
    Result::Str};

nb::object answer_question_by_top_module(Args& a, nb::handle self, nb::str module_path, nb::str question) {
  nb::object descriptions = self.attr(MV_ID("prepare_context_by_top_module"))(module_path);
  nb::object context = nb::str("\n========\n").attr(MV_ID("join"))(descriptions);
  return a.global("answer_llm_chain_4_8k")
      .attr(MV_ID("predict"))(nb::arg("context") = context, nb::arg("question") = question);
}

// --- the module body -------------------------------------------------------------

// Step 1: the names the module uses, imported absolutely.
void import_names(nb::module_& m) {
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
}

nb::object chat_client(nb::module_& m, nb::object temperature, const char* model_name) {
  if (!model_name) return m.attr(MV_ID("ChatOpenAI"))(nb::arg("temperature") = temperature);
  return m.attr(MV_ID("ChatOpenAI"))(nb::arg("temperature") = temperature,
                                     nb::arg("model_name") = model_name);
}

// Step 2: the three chat-model clients.
void bind_clients(nb::module_& m) {
  m.attr(MV_ID("chat")) = chat_client(m, nb::int_(0), nullptr);
  m.attr(MV_ID("chat4_8k")) = chat_client(m, nb::float_(0.1), "gpt-4");
  m.attr(MV_ID("chat16k")) = chat_client(m, nb::int_(0), "gpt-3.5-turbo-16k");
}

// A prompt text and its template.
void bind_prompt(nb::module_& m, const char* text_name, const char* text, const char* template_name,
                 std::initializer_list<const char*> input_variables) {
  m.attr(text_name) = nb::str(text);
  nb::object prompt_template = m.attr(MV_ID("PromptTemplate"));
  m.attr(template_name) = prompt_template(nb::arg("template") = nb::str(text),
                                          nb::arg("input_variables") = texts(input_variables));
}

// Whether a chain is built with `verbose`: the file chains keep the toolkit's
// default; the others get what DEBUG holds when the module is imported.
enum class Verbose : bool { ToolkitDefault, FromDebug };

struct ChainOf {
  const char* name;
  const char* llm;
};

// The chains that run one prompt.
void bind_chains(nb::module_& m, const char* prompt, Verbose verbose,
                 std::initializer_list<ChainOf> chains) {
  for (const ChainOf& c : chains) {
    nb::object llm_chain = m.attr(MV_ID("LLMChain"));
    if (verbose == Verbose::ToolkitDefault)
      m.attr(c.name) = llm_chain(nb::arg("llm") = m.attr(c.llm), nb::arg("prompt") = m.attr(prompt));
    else
      m.attr(c.name) = llm_chain(nb::arg("llm") = m.attr(c.llm), nb::arg("prompt") = m.attr(prompt),
                                 nb::arg("verbose") = m.attr(MV_ID("DEBUG")));
  }
}

// Step 6: the outcome of one step of the walk.
void bind_process_type(nb::module_& m) {
  m.attr(MV_ID("ProcessType")) = make_class(
      m, {"ProcessType",
          {m.attr(MV_ID("Enum"))},
          {{"PROCESSED", nb::int_(0)}, {"SKIP", nb::int_(1)}, {"ERROR", nb::int_(2)}}});
}

// Step 7: the diversity selector and the path helper.
void bind_module_functions(nb::module_& m) {
  nb::object float_t = builtin("float");
  nb::object int_t = builtin("int");
  nb::object str_t = builtin("str");
  nb::object list_of_int = m.attr(MV_ID("List"))[int_t];
  nb::object mmr =
      function(m, maximal_marginal_relevance_until_decl, bind<maximal_marginal_relevance_until>());
  m.attr(MV_ID("maximal_marginal_relevance_until")) =
      annotate(mmr, {{"query_embedding", m.attr(MV_ID("np")).attr(MV_ID("ndarray"))},
                     {"embedding_list", builtin("list")},
                     {"until_to", float_t},
                     {"lambda_mult", float_t},
                     {"min_k", int_t},
                     {"return", list_of_int}});
  nb::object slash = function(m, add_trailing_slash_decl, bind<add_trailing_slash>());
  m.attr(MV_ID("add_trailing_slash")) = annotate(slash, {{"path", str_t}, {"return", str_t}});
}

// Step 8: the digest of one repository.
void bind_summary_wrapper(nb::module_& m) {
  const char* cls = "SummaryWrapper";
  nb::object str_t = builtin("str");
  nb::object list_of_str = m.attr(MV_ID("List"))[str_t];
  nb::object text_map = m.attr(MV_ID("Dict"))[nb::make_tuple(str_t, str_t)];
  auto method_of = [&](const Decl& decl, Binding body) { return method(m, cls, decl, body); };
  m.attr(MV_ID("SummaryWrapper")) = make_class(
      m, {cls,
          {},
          {{"min_k", nb::int_(2)},
           {"__init__", annotate(method_of(init_decl, bind<summary_wrapper_init>()),
                                 {{"cache_file_path", str_t}, {"source", m.attr(MV_ID("FileSource"))}})},
           {"reindex",
            annotate(method_of(reindex_decl, bind<reindex>()),
                     {{"need_rewrite_all", builtin("bool")}, {"need_rewrite_paths", list_of_str}})},
           {"get_desc", annotate(method_of(get_desc_decl, bind<get_desc>()), {{"path", str_t}})},
           {"prepare_context_by_top_module",
            annotate(method_of(prepare_context_by_top_module_decl, bind<prepare_context_by_top_module>()),
                     {{"module_path", str_t}, {"return", list_of_str}})},
           {"answer_question_by_top_module",
            annotate(method_of(answer_question_by_top_module_decl, bind<answer_question_by_top_module>()),
                     {{"module_path", str_t}, {"question", str_t}, {"return", str_t}})}},
          nullptr,
          dict_of({{"pfm_desc", text_map}})});
}

}  // namespace
}  // namespace mv

// The module body, in the order it binds the module's names: the imports,
// the clients, each prompt with its template and chains, ProcessType, the
// two module functions and SummaryWrapper.
MV_MODULE(tree_digest, m) {
  using namespace mv;
  import_names(m);
  bind_clients(m);

  bind_prompt(m, "file_summary_prompt_template", file_summary_prompt_template, "FILE_SUMMARY_PROMPT",
              {"content", "filename"});
  bind_chains(m, "FILE_SUMMARY_PROMPT", Verbose::ToolkitDefault,
              {{"file_summary_llm_chain", "chat"}, {"file_summary_llm_chain_16k", "chat16k"}});

  bind_prompt(m, "tree_digest_prompt_template", tree_digest_prompt_template, "TREE_DIGEST_PROMPT",
              {"context"});
  bind_chains(m, "TREE_DIGEST_PROMPT", Verbose::FromDebug,
              {{"tree_digest_llm_chain", "chat"},
               {"tree_digest_llm_chain_4_8k", "chat4_8k"},
               {"tree_digest_llm_chain_16k", "chat16k"}});

  bind_prompt(m, "answer_prompt_template", answer_prompt_template, "ANSWER_PROMPT",
              {"context", "question"});
  bind_chains(m, "ANSWER_PROMPT", Verbose::FromDebug, {{"answer_llm_chain_4_8k", "chat4_8k"}});

  bind_process_type(m);
  bind_module_functions(m);
  bind_summary_wrapper(m);
}
