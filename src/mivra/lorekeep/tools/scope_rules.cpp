// Which paths of a git work tree are of interest: loaders of the ignore,
// submodule and large-file rules into gitignore-style path specs, the
// decision for one path, and the repository filter built from them.
#include "core/core.hpp"

namespace mv {
namespace {

constexpr const char* load_gitignore_doc =
    "\n"
    "    Create a path spec for match git ignore patterns from a given .gitignore file.\n"
    "\n"
    "    ignore_filepath: The absolute path to the .gitignore file.\n"
    "    ";

constexpr const char* load_submodule_doc =
    "\n"
    "    Create a path spec to match submodule dirs & files from a given .gitmodules file.\n"
    "\n"
    "    modules_filepath: The absolute path to the .gitmodules file.\n"
    "    ";

constexpr const char* load_gitlfs_doc =
    "\n"
    "    Create a path spec to match git-lfs files from a given .gitattributes file.\n"
    "    ";

constexpr const char* is_path_of_interest_doc =
    "\n"
    "    Check if the given relative path is of interest.\n"
    "\n"
    "    relpath: The relative path to the repo_root.\n"
    "    skip_specs: A list of path spec dict to skip.\n"
    "                key: The relative prefix of the path spec.\n"
    "                value: The path spec.\n"
    "    ";

constexpr const char* filter_doc =
    "\n"
    "    Return a function which checks if a given relative path is of interest\n"
    "    based on the gitignore and submodule specifications in a git repo.\n"
    "    ";

// The C API rather than a startswith call: it runs for every line of a
// control file, and this looks up no method and makes no bool object.
bool starts_with(nb::handle s, nb::handle prefix) {
  const Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) rethrow();
  return r == 1;
}

// Feeds every stripped line of the text file at `path` to `each`, when the
// file exists; the file is closed when the block ends, also on failure. As
// git does in a work tree, a control file that is a symbolic link counts as
// absent, and so does a FIFO or a device, which is never opened: a committed
// link to /dev/zero would otherwise be read as one endless line.
template <typename F>
void for_each_stripped_line(Args& a, nb::handle path, F&& each) {
  if (!truthy(a.global("os").attr(MV_ID("path")).attr(MV_ID("exists"))(path))) return;
  Descriptor fd = open_regular_no_link(path);
  if (!fd) return;
  with(open_descriptor(a.global("open"), fd, "r"), [&](nb::handle file) {
    for (nb::handle line : file) {
      // A method call by vectorcall: per line, no bound method is made.
      PyObject* self = line.ptr();
      each(checked(PyObject_VectorcallMethod(MV_ID("strip").ptr(), &self,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
    }
  });
}

nb::object from_lines(Args& a, nb::handle patterns) {
  return a.global("pathspec").attr(MV_ID("GitIgnoreSpec")).attr(MV_ID("from_lines"))(patterns);
}

const Decl load_gitignore_decl = {
    "load_gitignore_spec_from_file", {arg("ignore_filepath", Type::Str)}, load_gitignore_doc};

nb::object load_gitignore_spec_from_file(Args& a, nb::str ignore_filepath) {
  nb::list ignore_patterns;
  ignore_patterns.append(".git/");
  for_each_stripped_line(a, ignore_filepath, [&](nb::object line) {
    if (length(line) == 0 || starts_with(line, MV_ID("#"))) return;
    ignore_patterns.append(line);
  });
  return from_lines(a, ignore_patterns);
}

const Decl load_submodule_decl = {
    "load_submodule_spec_from_file", {arg("modules_filepath", Type::Str)}, load_submodule_doc};

nb::object load_submodule_spec_from_file(Args& a, nb::str modules_filepath) {
  nb::list submodule_dirs;
  for_each_stripped_line(a, modules_filepath, [&](nb::object line) {
    if (!starts_with(line, MV_ID("path = "))) return;
    submodule_dirs.append(checked(PyUnicode_Substring(line.ptr(), 7, PY_SSIZE_T_MAX)));
  });
  return from_lines(a, submodule_dirs);
}

const Decl load_gitlfs_decl = {
    "load_gitlfs_spec_from_file", {arg("attributes_filepath", Type::Str)}, load_gitlfs_doc};

nb::object load_gitlfs_spec_from_file(Args& a, nb::str attributes_filepath) {
  nb::list lfs_patterns;
  for_each_stripped_line(a, attributes_filepath, [&](nb::object line) {
    nb::object items = line.attr(MV_ID("split"))();
    if (contains(items, MV_ID("filter=lfs"))) lfs_patterns.append(items[0]);
  });
  return from_lines(a, lfs_patterns);
}

// --- the decision ----------------------------------------------------------

// Where the relative-to step can be taken without building path objects: the
// path is a plain posix path object, the module's Path is pathlib's, and the
// prefix text is a relative path. The answer is the one that pathlib's
// relative_to and str() give; every other case goes through them.
struct FastRelative {
  bool usable = false;
  nb::object parts;  // the path's components
  bool absolute = false;
};

struct Pathlib {
  nb::object Path, PosixPath, PurePosixPath;
  nb::dict prefix_parts;  // prefix text -> components of Path(prefix text)
};

Pathlib& pathlib() {
  static Pathlib* p = [] {
    nb::object mod = nb::module_::import_("pathlib");
    return new Pathlib{mod.attr(MV_ID("Path")), mod.attr(MV_ID("PosixPath")),
                       mod.attr(MV_ID("PurePosixPath")), nb::dict()};
  }();
  return *p;
}

bool is_rooted(nb::handle parts) {
  if (PyTuple_GET_SIZE(parts.ptr()) == 0) return false;
  PyObject* first = PyTuple_GET_ITEM(parts.ptr(), 0);
  return PyUnicode_GET_LENGTH(first) > 0 && PyUnicode_READ_CHAR(first, 0) == '/';
}

FastRelative fast_relative(nb::handle relpath, nb::handle Path) {
  FastRelative f;
  Pathlib& pl = pathlib();
  if (!Path.is(pl.Path)) return f;
  nb::handle t = relpath.type();
  if (!t.is(pl.PosixPath) && !t.is(pl.PurePosixPath)) return f;
  f.parts = relpath.attr(MV_ID("parts"));
  if (!PyTuple_CheckExact(f.parts.ptr())) return f;
  f.absolute = is_rooted(f.parts);
  f.usable = true;
  return f;
}

// Components of Path(prefix_text), remembered per text.
nb::object prefix_parts_of(nb::handle Path, nb::handle prefix_text) {
  Pathlib& pl = pathlib();
  // One lookup that tells a miss from a failure, where contains() and then
  // [] would look the text up twice; this runs per entry of every decision.
  PyObject* hit = PyDict_GetItemWithError(pl.prefix_parts.ptr(), prefix_text.ptr());
  if (hit) return nb::borrow(hit);
  if (PyErr_Occurred()) rethrow();
  nb::object parts = Path(prefix_text).attr(MV_ID("parts"));
  if (nb::len(pl.prefix_parts) > 4096) pl.prefix_parts.clear();
  pl.prefix_parts[prefix_text] = parts;
  return parts;
}

enum class Sub { Outside, Inside, Unknown };

// The text of relpath below the prefix, as str(relpath.relative_to(prefix)).
Sub fast_subpath(const FastRelative& f, nb::handle prefix_parts, nb::object& out) {
  if (!PyTuple_CheckExact(prefix_parts.ptr()) || is_rooted(prefix_parts)) return Sub::Unknown;
  const Py_ssize_t n = PyTuple_GET_SIZE(prefix_parts.ptr());
  if (f.absolute) return Sub::Outside;  // an absolute path lies below no relative prefix
  const Py_ssize_t total = PyTuple_GET_SIZE(f.parts.ptr());
  if (n > total) return Sub::Outside;
  // Components compared in place, by the C API: this is the decision's inner
  // loop, and pathlib's components are strs.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f.parts.ptr(), i),
                                     PyTuple_GET_ITEM(prefix_parts.ptr(), i));
    if (eq == -1 && PyErr_Occurred()) rethrow();
    if (eq != 0) return Sub::Outside;
  }
  if (n == total) {
    out = nb::str(".");
    return Sub::Inside;
  }
  nb::object rest = checked(PyTuple_GetSlice(f.parts.ptr(), n, total));
  out = checked(PyUnicode_Join(MV_ID("/").ptr(), rest.ptr()));
  return Sub::Inside;
}

// relpath.relative_to(Path(prefix_text)) with only ValueError meaning "not
// below"; a result of None counts as "not below" too.
bool slow_subpath(nb::handle relpath, nb::handle Path, nb::handle prefix_text, nb::object& out) {
  nb::object prefix = Path(prefix_text);
  nb::object subpath = nb::none();
  try {
    subpath = relpath.attr(MV_ID("relative_to"))(prefix);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  if (subpath.is_none()) return false;
  out = text(subpath);
  return true;
}

// Whether one path spec dictionary excludes relpath.
bool dict_excludes(nb::handle spec_dict, nb::handle relpath, nb::handle Path,
                   const FastRelative& fast) {
  // Interned texts: this runs for every entry of every decision.
  auto entry = [&](nb::handle rel_prefix, nb::handle spec) -> bool {
    nb::object prefix_text =
        equal(rel_prefix, MV_ID(".")) ? nb::borrow(MV_ID("")) : rel_prefix + MV_ID("/");
    nb::object subpath;
    Sub where = Sub::Unknown;
    if (fast.usable && PyUnicode_CheckExact(prefix_text.ptr()))
      where = fast_subpath(fast, prefix_parts_of(Path, prefix_text), subpath);
    if (where == Sub::Unknown)
      where = slow_subpath(relpath, Path, prefix_text, subpath) ? Sub::Inside : Sub::Outside;
    if (where == Sub::Outside) return false;
    return truthy(spec.attr(MV_ID("match_file"))(subpath));
  };

  if (PyDict_CheckExact(spec_dict.ptr())) {
    nb::dict entries = nb::borrow<nb::dict>(spec_dict);
    for (auto [key, value] : entries) {
      // Held while the entry is tested: match_file may change the dictionary.
      nb::object rel_prefix = nb::borrow(key), spec = nb::borrow(value);
      if (entry(rel_prefix, spec)) return true;
    }
    return false;
  }
  // `for rel_prefix, spec in spec_dict.items():`, each item unpacked as the
  // host's two-name for loop does.
  for (nb::handle item : nb::object(spec_dict.attr(MV_ID("items"))())) {
    auto [rel_prefix, spec] = unpack<2>(item, TooFew::NotEnough);
    if (entry(rel_prefix, spec)) return true;
  }
  return false;
}

const Decl is_path_of_interest_decl = {
    "_is_path_of_interest", {arg("relpath"), arg("skip_specs", Type::List)},
    is_path_of_interest_doc};

nb::object _is_path_of_interest(Args& a, nb::handle relpath, nb::list skip_specs) {
  nb::object Path = a.global("Path");
  FastRelative fast;
  // Index-based, as iterating a list is: a list changed meanwhile is seen as it is.
  for (size_t i = 0; i < nb::len(skip_specs); ++i) {
    nb::object spec_dict = skip_specs[i];
    if (i == 0) fast = fast_relative(relpath, Path);
    if (dict_excludes(spec_dict, relpath, Path, fast)) return nb::bool_(false);
  }
  return nb::bool_(true);
}

// --- the repository filter ---------------------------------------------------

// str(root / name)
nb::object joined_text(nb::handle root, const char* name) { return text(root / nb::str(name)); }

const Decl filter_decl = {"git_file_of_interest_filter", {arg("repo_path", Type::Str)}, filter_doc};

nb::object git_file_of_interest_filter(Args& a, nb::str repo_path) {
  nb::object repo_root = a.global("Path")(repo_path);

  nb::dict submodule_specs;
  submodule_specs["."] =
      a.global("load_submodule_spec_from_file")(joined_text(repo_root, ".gitmodules"));
  nb::dict lfs_specs;
  lfs_specs["."] = a.global("load_gitlfs_spec_from_file")(joined_text(repo_root, ".gitattributes"));

  nb::object ignore_specs = a.global("defaultdict")(a.global("list"));
  nb::list ignore_files;
  for (nb::handle found : nb::object(repo_root.attr(MV_ID("rglob"))(".gitignore")))
    ignore_files.append(found);
  for (nb::handle ignore_file : ignore_files) {
    nb::object relative_prefix =
        text(ignore_file.attr(MV_ID("parent")).attr(MV_ID("relative_to"))(repo_root));
    ignore_specs[relative_prefix] = a.global("load_gitignore_spec_from_file")(text(ignore_file));
  }

  nb::list skip_specs;
  skip_specs.append(a.global("dict")(ignore_specs));
  skip_specs.append(submodule_specs);
  skip_specs.append(lfs_specs);
  return a.global("functools").attr(MV_ID("partial"))(a.global("_is_path_of_interest"),
                                                      nb::arg("skip_specs") = skip_specs);
}

}  // namespace
}  // namespace mv

MV_MODULE(scope_rules, m) {
  using namespace mv;
  import_module(m, "functools");
  import_module(m, "os");
  from_import(m, "collections", {"defaultdict"});
  from_import(m, "pathlib", {"Path"});
  from_import(m, "typing", {"Callable", "Dict", "List"});
  import_module(m, "pathspec");

  def(m, load_gitignore_decl, bind<load_gitignore_spec_from_file>());
  def(m, load_submodule_decl, bind<load_submodule_spec_from_file>());
  def(m, load_gitlfs_decl, bind<load_gitlfs_spec_from_file>());
  def(m, is_path_of_interest_decl, bind<_is_path_of_interest>());
  def(m, filter_decl, bind<git_file_of_interest_filter>());
}
