// Replacing a file whole, as root, in a directory that other users may
// reach: a reader of the file sees the old text or the new one, never a
// part, and no one but root can make root write somewhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "support/error.h"
#include "support/fd.h"

namespace support {

// The step of a replace that failed.
enum class ReplaceStep : uint8_t {
  kOpen,    // reaching the directory (a missing one: errnum ENOENT)
  kFollow,  // a symbolic link on the way to it, which is not followed
  kTrust,   // the directory may be written to by someone other than root
  kCreate,  // the temporary file
  kChmod,
  kWrite,
  kFsync,
  kClose,
  kRename,  // the temporary file over the file
};

// Why a replace failed: the step, and the error with its errno (0 for a
// refusal of the replace's own, kFollow and kTrust) and a message for the
// self log, with every path in it quoted as outside text
// (support::QuoteOutside, 256 bytes).
struct ReplaceError {
  ReplaceStep step = ReplaceStep::kOpen;
  Error error;
  std::string link;  // kFollow: the path walked up to the link met
};

template <typename T>
using ReplaceResult = std::expected<T, ReplaceError>;

// The directory dir (absolute, no "." or ".." component) opened with
// O_PATH and close-on-exec: walked from "/" one component at a time without
// following a symbolic link, and then required to be root's and writable by
// no one else. Its parents may belong to other users (Debian gives
// /var/lib/prometheus to the prometheus user): one of them swapped for a
// link is refused (kFollow), and the directory that another directory put
// in its place leads to is held to the same rule (kTrust).
[[nodiscard]] ReplaceResult<Fd> OpenTrustedDirectory(const std::string& dir);

// Replaces the file at path with text as one step, through dir, path's
// directory as OpenTrustedDirectory opened it: writes a new file under a
// name that does not end as path's does (".NAME.XXXXXX" for NAME, six
// letters or digits, hidden), mode 0644 whatever the umask, syncs and
// closes it and renames it over path. On failure path is left as it was
// and no temporary file stays behind.
[[nodiscard]] ReplaceResult<void> ReplaceFileIn(int dir, const std::string& path, const std::string& text);

// OpenTrustedDirectory of path's directory, then ReplaceFileIn.
[[nodiscard]] ReplaceResult<void> ReplaceFile(const std::string& path, const std::string& text);

// Removes what a replace of the file named base that never finished (the
// process killed between creating its temporary file and the rename) left
// in dir: every ".NAME.XXXXXX" there, and nothing else. The number removed;
// 0 also when the directory cannot be listed.
size_t RemoveReplaceLeftovers(int dir, const std::string& base);

// The same in path's directory, opened as OpenTrustedDirectory opens it; 0
// when it cannot be.
size_t RemoveReplaceLeftovers(const std::string& path);

}  // namespace support
