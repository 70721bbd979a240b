// Files the modules keep for their callers (the digest cache, the retriever's
// arrays): read only when they are regular files, and written so that a
// reader sees the previous file or the new one, never a part of either.
#pragma once

#include "core/signature.hpp"

#include <functional>

namespace mv {

// open(path, mode) for reading, through the given `open`, but only when
// `path` names a regular file (following links): a directory raises
// IsADirectoryError as open does, a device, pipe or socket raises OSError,
// and neither is read from or waited on. Errors name `path`.
nb::object open_regular(nb::handle open, nb::handle path, const char* mode);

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
