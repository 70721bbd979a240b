// Reading and replacing the modules' own files; see files.hpp.
#include "core/files.hpp"

#include "core/module.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// The OSError subclass that errno `err` stands for, naming `path`.
[[noreturn]] void raise_errno(int err, nb::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw nb::python_error();
}

[[noreturn]] void raise_not_regular(nb::handle path, mode_t mode) {
  if (S_ISDIR(mode)) raise_errno(EISDIR, path);
  raise_format(PyExc_OSError, "not a regular file: %R", path.ptr());
}

// The file-system form of a str or path-like, as open() encodes it.
std::string fs_bytes(nb::handle path) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &raw)) rethrow();
  nb::object bytes = nb::steal(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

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
    Fd f(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) continue;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer
    if (still_named(f.fd, name)) ::unlink(name.c_str());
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

nb::object open_regular(nb::handle open, nb::handle path, const char* mode) {
  const std::string name = fs_bytes(path);
  struct stat st;
  // Looked at before opening too: opening a device may already act on it.
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) raise_not_regular(path, st.st_mode);
  Fd f(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) raise_errno(errno, path);
  if (::fstat(f.fd, &st) != 0) raise_errno(errno, path);
  if (!S_ISREG(st.st_mode)) raise_not_regular(path, st.st_mode);
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) raise_errno(errno, path);
  nb::object file = open(nb::int_(f.fd), mode);
  f.release();  // the file object owns it now
  return file;
}

void write_file(nb::handle path, const char* mode, nb::handle open, const std::function<void(nb::handle)>& write) {
  std::string target = fs_bytes(path);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    target = fs_bytes(nb::module_::import_("os").attr("path").attr("realpath")(path));

  bool existed = false;
  mode_t kept_mode = 0;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return write_in_place(path, mode, open, write);
    // Opened as open(path, "w") would open it, without truncating: whatever
    // refuses that plain write (permissions, a read-only mount) refuses this one.
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe.fd < 0) raise_errno(errno, path);
    existed = true;
    kept_mode = st.st_mode & 07777;
  }

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = temp_prefix(slash == std::string::npos ? target : target.substr(slash + 1));
  remove_leftovers(dir, prefix);

  std::string temp;
  Fd f;
  for (int attempt = 0; f.fd < 0; ++attempt) {
    temp = (dir == "/" ? "" : dir) + "/" + prefix + hex16(random64()) + temp_suffix;
    f.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) {
      const int err = errno;
      if (err == EACCES || err == EPERM) return write_in_place(path, mode, open, write);
      if (err != EEXIST || attempt > 100) raise_errno(err, path);
      continue;
    }
    // Another writer's clean-up may have taken the new file between its
    // creation and the lock: then it is not ours to use.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0 || !still_named(f.fd, temp)) {
      if (attempt > 100) raise_errno(EEXIST, path);
      f.reset();
    }
  }

  try {
    PyObject* kw = Py_BuildValue("{s:O}", "closefd", Py_False);
    if (!kw) rethrow();
    nb::object kwargs = nb::steal(kw);
    nb::object args = nb::make_tuple(nb::int_(f.fd), nb::str(mode));
    nb::object file = nb::steal(PyObject_Call(open.ptr(), args.ptr(), kwargs.ptr()));
    if (!file.is_valid()) rethrow();
    with(file, [&](nb::handle handle) {
      write(handle);
      handle.attr("flush")();
    });
    if (existed) (void)::fchmod(f.fd, kept_mode);  // best effort, as chmod of a copy
    int synced;
    {
      nb::gil_scoped_release unlocked;
      synced = ::fsync(f.fd);
    }
    if (synced != 0) raise_errno(errno, path);
    if (::rename(temp.c_str(), target.c_str()) != 0) raise_errno(errno, path);
  } catch (...) {
    ::unlink(temp.c_str());  // still locked: nobody else removes or reuses it
    throw;
  }
}

}  // namespace mv
