// The patch text between two revisions of a git repository, in two-dot or
// three-dot mode.
#include "core/core.hpp"

namespace mv {
namespace {

constexpr const char* get_rev_delta_doc =
    "\n"
    "    Get rev_delta patch between two git refs/commits.\n"
    "\n"
    "    Args:\n"
    "        repo_path (str): The path to the root directory of the codebase.\n"
    "        ref1 (str): The first reference (e.g., old commit hash) involved in the diff.\n"
    "        ref2 (str): The second reference (e.g., new commit hash) involved in the diff.\n"
    "        mode (str): The mode of the diff, either \"..\" or \"...\".\n"
    "    ";

// The mode has no declared type: any value is taken, and it is compared by
// its own __eq__.
const Decl get_rev_delta_decl = {
    "get_rev_delta",
    {arg("repo_path", Type::Str), arg("ref1", Type::Str), arg("ref2", Type::Str),
     arg("mode", Type::Any, "..")},
    get_rev_delta_doc,
    Result::Str};

nb::object get_rev_delta(Args& a, nb::str repo_path, nb::str ref1, nb::str ref2, nb::handle mode) {
  nb::object repo = a.global("git").attr(MV_ID("Repo"))(repo_path);
  // Both revisions resolve to commit objects before anything else; git only
  // ever sees their hashes, so a revision text can never act as an option.
  nb::object commit1 = repo.attr(MV_ID("commit"))(ref1);
  nb::object commit2 = repo.attr(MV_ID("commit"))(ref2);
  nb::object base;
  if (equals_text(mode, "..")) {
    base = commit1;
  } else if (equals_text(mode, "...")) {
    base = repo.attr(MV_ID("merge_base"))(commit1, commit2)[0];
  } else {
    raise_format(PyExc_ValueError, "Invalid mode: %U", text(mode).ptr());
  }
  // The patch is for a program to read: an external diff program or a
  // textconv filter that the repository's own configuration names must not
  // run, nor change the text.
  return repo.attr(MV_ID("git")).attr(MV_ID("diff"))("--no-ext-diff", "--no-textconv", base, commit2);
}

}  // namespace
}  // namespace mv

MV_MODULE(rev_delta, m) {
  using namespace mv;
  import_module(m, "git");
  def(m, get_rev_delta_decl, bind<get_rev_delta>());
}
