// Opening and replacing files; see files.hpp.
#include "core/files.hpp"

#include "core/module.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// --- opening only regular files ------------------------------------------------

// Opening a directory this way needs its read permission, which every
// directory that the walk lists has.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Neither a FIFO without a writer nor a terminal can make the open wait or
// take over the process.
constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

enum class Kind { Regular, Link, Directory, Other };

// Whether a symbolic link as the last component of a name is opened at what
// it points to, or seen as a link (and not opened).
enum class FinalLink { Followed, NotFollowed };

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISLNK(mode)) return Kind::Link;
  if (S_ISDIR(mode)) return Kind::Directory;
  return Kind::Other;
}

// The file-system form of a str or path-like, as open() encodes it.
std::string fs_bytes(nb::handle path) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &raw)) rethrow();
  nb::object bytes = nb::steal(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

// The OSError subclass that errno `error` stands for, naming `path`.
[[noreturn]] void raise_errno(int error, nb::handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  rethrow();
}

// Opens `name` in `dir` when it is a regular file; `kind` tells what lies
// there. The kind is looked at before opening, so nothing else is ever
// opened, and again on the open descriptor, for a file replaced meanwhile.
// Returns 0 or the error of the failing call.
int open_if_regular(int dir, const char* name, FinalLink link, Descriptor& out, Kind& kind) {
  const bool follow = link == FinalLink::Followed;
  struct stat st;
  if (fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  kind = kind_of(st.st_mode);
  if (kind != Kind::Regular) return 0;
  Descriptor fd(openat(dir, name, file_flags | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) {
    if (follow || errno != ELOOP) return errno;
    kind = Kind::Link;
    return 0;
  }
  if (fstat(fd.get(), &st) != 0) return errno;
  kind = kind_of(st.st_mode);
  if (kind != Kind::Regular) return 0;
  // Reading a regular file never waits; the host's file object expects a
  // blocking descriptor all the same.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  out = std::move(fd);
  return 0;
}

// open_if_regular with its failure raised, naming `path`.
Descriptor open_regular_at(int dir, const std::string& name, FinalLink link, nb::handle path, Kind& kind) {
  Descriptor fd;
  kind = Kind::Other;
  if (const int error = open_if_regular(dir, name.c_str(), link, fd, kind)) raise_errno(error, path);
  return fd;
}

// What is no regular file (and no directory) is refused with one text.
[[noreturn]] void raise_not_regular(nb::handle path) {
  raise_format(PyExc_OSError, "not a regular file: %R", path.ptr());
}

// --- the safe writer -------------------------------------------------------------

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` still names the file open at `fd`.
bool still_named(int fd, const std::string& name) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && same_file(opened, named);
}

std::string hex16(std::uint64_t v) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

// The start of every temporary name for one target: it says which target the
// file was for without growing with that target's name (FNV-1a of it).
std::string temp_prefix(const std::string& base) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : base) h = (h ^ c) * 0x100000001b3ULL;
  return ".mivra-" + hex16(h) + "-";
}
constexpr const char* temp_suffix = ".tmp";

bool is_temp_name(const char* name, const std::string& prefix) {
  const std::string n(name);
  const std::size_t whole = prefix.size() + 16 + 4;
  return n.size() == whole && n.compare(0, prefix.size(), prefix) == 0 && n.compare(whole - 4, 4, temp_suffix) == 0;
}

// Removes the temporary files for this target whose writers are gone. A
// writer holds an exclusive lock on its file from creation to rename; locks of
// this kind belong to the open file, so another thread of this process that
// is writing is kept safe as well as another process.
void remove_leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (is_temp_name(e->d_name, prefix)) names.emplace_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    Descriptor f;
    Kind kind = Kind::Other;
    if (open_if_regular(AT_FDCWD, name.c_str(), FinalLink::NotFollowed, f, kind) != 0 || kind != Kind::Regular)
      continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer
    if (still_named(f.get(), name)) ::unlink(name.c_str());
  }
}

std::uint64_t random64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void write_in_place(nb::handle path, const char* mode, nb::handle open,
                    const std::function<void(nb::handle)>& write) {
  with(open(path, mode), [&](nb::handle f) { write(f); });
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor open_regular_no_link(nb::handle path) {
  Kind kind;
  Descriptor fd = open_regular_at(AT_FDCWD, fs_bytes(path), FinalLink::NotFollowed, path, kind);
  if (kind == Kind::Directory) raise_errno(EISDIR, path);
  return fd;
}

std::string resolved_path(nb::handle path) {
  char* real = realpath(fs_bytes(path).c_str(), nullptr);
  if (!real) raise_errno(errno, path);
  std::string out(real);
  std::free(real);
  return out;
}

Descriptor open_regular_inside(const std::string& root_real, nb::handle path) {
  const std::string file_real = resolved_path(path);
  std::string_view rest(file_real);
  const std::string_view base = root_real == "/" ? std::string_view() : std::string_view(root_real);
  if (rest.size() <= base.size() + 1 || rest.substr(0, base.size()) != base || rest[base.size()] != '/')
    raise_format(PyExc_PermissionError, "Refusing a file that resolves outside the repository: %R", path.ptr());
  rest.remove_prefix(base.size() + 1);

  // A resolved path has no empty, "." or ".." components and no links, so
  // each component is opened as it is, and a link found on the way is one
  // that was put there after the check.
  Descriptor dir(::open(root_real.c_str(), directory_flags));
  if (!dir) raise_errno(errno, path);
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    const std::string part(rest.substr(0, slash));
    Descriptor next(openat(dir.get(), part.c_str(), directory_flags));
    if (!next) raise_errno(errno, path);
    dir = std::move(next);
  }
  Kind kind;
  Descriptor fd = open_regular_at(dir.get(), std::string(rest), FinalLink::NotFollowed, path, kind);
  if (kind == Kind::Link) raise_errno(ELOOP, path);
  if (kind != Kind::Regular) raise_not_regular(path);
  return fd;
}

nb::object open_regular(nb::handle open, nb::handle path, const char* mode) {
  Kind kind;
  Descriptor fd = open_regular_at(AT_FDCWD, fs_bytes(path), FinalLink::Followed, path, kind);
  if (kind == Kind::Directory) raise_errno(EISDIR, path);
  if (kind != Kind::Regular) raise_not_regular(path);
  return open_descriptor(open, fd, mode);
}

nb::object open_descriptor(nb::handle open, Descriptor& fd, const char* mode) {
  struct stat before;
  if (fstat(fd.get(), &before) != 0) raise_errno(errno, nb::int_(fd.get()));
  nb::int_ number(fd.get());
  try {
    nb::object file = mode ? open(number, mode) : open(number);
    fd.release();
    return file;
  } catch (nb::python_error&) {
    // An open that fails after wrapping the descriptor has closed it already;
    // it is closed here only while it still is the file opened.
    struct stat now;
    if (fstat(fd.get(), &now) != 0 || !same_file(now, before)) fd.release();
    throw;
  }
}

void write_file(nb::handle path, const char* mode, nb::handle open, const std::function<void(nb::handle)>& write) {
  std::string target = fs_bytes(path);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    target = fs_bytes(nb::module_::import_("os").attr(MV_ID("path")).attr(MV_ID("realpath"))(path));

  bool existed = false;
  mode_t kept_mode = 0;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return write_in_place(path, mode, open, write);
    // Opened as open(path, "w") would open it, without truncating: whatever
    // refuses that plain write (permissions, a read-only mount) refuses this one.
    Descriptor probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!probe) raise_errno(errno, path);
    existed = true;
    kept_mode = st.st_mode & 07777;
  }

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = temp_prefix(slash == std::string::npos ? target : target.substr(slash + 1));
  remove_leftovers(dir, prefix);

  std::string temp;
  Descriptor f;
  for (int attempt = 0; !f; ++attempt) {
    temp = (dir == "/" ? "" : dir) + "/" + prefix + hex16(random64()) + temp_suffix;
    f = Descriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f) {
      const int err = errno;
      if (err == EACCES || err == EPERM) return write_in_place(path, mode, open, write);
      if (err != EEXIST || attempt > 100) raise_errno(err, path);
      continue;
    }
    // Another writer's clean-up may have taken the new file between its
    // creation and the lock: then it is not ours to use.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(f.get(), temp)) {
      if (attempt > 100) raise_errno(EEXIST, path);
      f = Descriptor();
    }
  }

  try {
    nb::object file = open(nb::int_(f.get()), nb::str(mode), nb::arg("closefd") = false);
    with(file, [&](nb::handle handle) {
      write(handle);
      handle.attr(MV_ID("flush"))();
    });
    if (existed) (void)::fchmod(f.get(), kept_mode);  // best effort, as chmod of a copy
    int synced;
    {
      nb::gil_scoped_release unlocked;
      synced = ::fsync(f.get());
    }
    if (synced != 0) raise_errno(errno, path);
    if (::rename(temp.c_str(), target.c_str()) != 0) raise_errno(errno, path);
  } catch (...) {
    ::unlink(temp.c_str());  // still locked: nobody else removes or reuses it
    throw;
  }
}

}  // namespace mv
