#include "support/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.h"

namespace support {

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path, errno));
  // Read straight into the text, 64 KiB at a time: a /proc file is small,
  // but the kernel's BTF is several megabytes.
  constexpr size_t kChunk = 64 * 1024;
  std::string text;
  size_t used = 0;
  for (;;) {
    text.resize(used + kChunk);
    const ssize_t got = ::read(fd.get(), text.data() + used, kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ErrnoError("read " + path, errno));
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  text.resize(used);
  return text;
}

}  // namespace support
