// Opening and writing files. Two kinds of file come here. Files that a
// repository names are untrusted: a clone may hold symbolic links to
// anywhere, and FIFOs or devices that would block an open or never reach
// their end. Files the modules keep for their callers (the digest cache, the
// retriever's arrays) may be replaced by anybody between two runs. Either
// kind is read only when it is a regular file, through a descriptor that goes
// to the host's own open, so the text is decoded exactly as a plain open of
// the path would decode it; the modules' files are written so that a reader
// sees the previous file or the new one, never a part of either.
#pragma once

#include "core/signature.hpp"

#include <functional>
#include <string>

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

// --- reading -----------------------------------------------------------------
// Each of these looks at what lies at the path before opening it, so that
// nothing but a regular file is ever opened, and again on the open
// descriptor, for a file replaced meanwhile.

// The file at `path` opened for reading as git opens its control files in a
// work tree: a symbolic link as the last component is not followed, and a
// FIFO, device or socket is never opened; for those the result is empty. A
// directory raises IsADirectoryError, any other failure the OSError that a
// plain open raises, both naming `path`.
Descriptor open_regular_no_link(nb::handle path);

// `path` with every link, "." and ".." resolved (realpath), in the file
// system's encoding. Raises the OSError that names `path`.
std::string resolved_path(nb::handle path);

// The regular file at `path` opened for reading, provided that its resolved
// path lies inside the directory `resolved_root` (a resolved_path result,
// which a caller opening many files resolves once). The resolved path is then
// opened one component at a time below the root without following any link,
// so a link swapped in after the check fails the open instead of leading out.
// Raises, naming `path`: the OSError that a plain open raises,
// PermissionError for a file outside the root, OSError for one that is not a
// regular file (which is never opened).
Descriptor open_regular_inside(const std::string& resolved_root, nb::handle path);

// open(path, mode) for reading, through the given `open`, but only when
// `path` names a regular file (following links): a directory raises
// IsADirectoryError as open does, a device, pipe or socket raises OSError,
// and neither is read from or waited on. Errors name `path`.
nb::object open_regular(nb::handle open, nb::handle path, const char* mode);

// open(fd) or open(fd, mode) through the host's `open`: from then on the
// file object owns the descriptor and closes it.
nb::object open_descriptor(nb::handle open, Descriptor& fd, const char* mode = nullptr);

// --- writing -----------------------------------------------------------------

// Writes the file `path` (a str or path-like) through `write`, which is
// handed a file object made by `open` in `mode` ("w" or "wb").
//
// The data goes into a new file beside the target, created exclusively under
// a name of fixed length that nobody can foresee, flushed to disk and then
// renamed over the target, which keeps its permissions; a link is replaced at
// the file it points to. A target that open(path, "w") would refuse (no write
// permission) is refused in the same way before anything is written. Only
// when the target exists but is not a regular file (a device, a pipe), or the
// directory takes no new file, is the target opened and written in place, as
// a plain write would do. Such files that killed writers left behind are
// removed; one that a live writer is still writing is not. Every error names
// `path`, never the temporary file.
void write_file(nb::handle path, const char* mode, nb::handle open, const std::function<void(nb::handle)>& write);

}  // namespace mv
