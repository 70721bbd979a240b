#include "core/reading.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// Opening a directory this way needs its read permission, which every
// directory that the walk lists has.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// No link is followed, and neither a FIFO without a writer nor a terminal can
// make the open wait or take over the process.
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

enum class Kind { Regular, Link, Directory, Other };

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISLNK(mode)) return Kind::Link;
  if (S_ISDIR(mode)) return Kind::Directory;
  return Kind::Other;
}

// The path in the file system's encoding, as the host's open encodes it.
nb::object fs_path(nb::handle path) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) rethrow();
  return nb::steal(bytes);
}

[[noreturn]] void raise_errno(int error, nb::handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  rethrow();
}

std::string resolved(nb::handle path) {
  nb::object bytes = fs_path(path);
  char* real = realpath(PyBytes_AS_STRING(bytes.ptr()), nullptr);
  if (!real) raise_errno(errno, path);
  std::string out(real);
  std::free(real);
  return out;
}

// Opens `name` in `dir` when it is a regular file; `kind` tells what lies
// there. The kind is looked at before opening, so nothing else is ever
// opened, and again on the open descriptor, for a file replaced meanwhile.
// Returns 0 or the error of the failing call.
int open_if_regular(int dir, const char* name, Descriptor& out, Kind& kind) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  kind = kind_of(st.st_mode);
  if (kind != Kind::Regular) return 0;
  Descriptor fd(openat(dir, name, file_flags));
  if (!fd) {
    if (errno != ELOOP) return errno;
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
  nb::object bytes = fs_path(path);
  Descriptor fd;
  Kind kind = Kind::Other;
  if (const int error = open_if_regular(AT_FDCWD, PyBytes_AS_STRING(bytes.ptr()), fd, kind)) raise_errno(error, path);
  if (kind == Kind::Directory) raise_errno(EISDIR, path);
  return fd;
}

Descriptor open_regular_inside(nb::handle root, nb::handle path) {
  const std::string root_real = resolved(root);
  const std::string file_real = resolved(path);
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
  Descriptor fd;
  Kind kind = Kind::Other;
  if (const int error = open_if_regular(dir.get(), std::string(rest).c_str(), fd, kind)) raise_errno(error, path);
  if (kind == Kind::Link) raise_errno(ELOOP, path);
  if (kind != Kind::Regular) raise_format(PyExc_OSError, "Not a regular file: %R", path.ptr());
  return fd;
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
    if (fstat(fd.get(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) fd.release();
    throw;
  }
}

}  // namespace mv
