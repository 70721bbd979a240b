// Opening files that a repository names, for reading. A repository is
// untrusted: a clone may hold symbolic links to anywhere, and FIFOs or devices
// that would block an open or never reach their end. What is opened here is a
// descriptor of a regular file; it goes to the host's own open, so the text is
// decoded exactly as a plain open of the path would decode it.
#pragma once

#include "core/signature.hpp"

namespace mv {

// A descriptor that closes itself unless it is handed on.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The file at `path` opened for reading as git opens its control files in a
// work tree: a symbolic link as the last component is not followed, and a
// FIFO, device or socket is never opened; for those the result is empty. A
// directory raises IsADirectoryError, any other failure the OSError that a
// plain open raises, both naming `path`.
Descriptor open_regular_no_link(nb::handle path);

// The regular file at `path` opened for reading, provided that its resolved
// path lies inside the directory `root` (resolved too). The resolved path is
// then opened one component at a time below `root` without following any
// link, so a link swapped in after the check fails the open instead of
// leading out. Raises, naming `path`: the OSError that a plain open raises,
// PermissionError for a file outside `root`, OSError for one that is not a
// regular file (which is never opened).
Descriptor open_regular_inside(nb::handle root, nb::handle path);

// open(fd) or open(fd, mode) through the host's `open`: from then on the
// file object owns the descriptor and closes it.
nb::object open_descriptor(nb::handle open, Descriptor& fd, const char* mode = nullptr);

}  // namespace mv
