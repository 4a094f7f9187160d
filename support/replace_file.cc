#include "support/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/format.h"
#include "support/quote.h"

namespace support {
namespace {

// Paths may come from a file an operator edits: they reach the self log
// quoted and cut.
constexpr size_t kQuotedPath = 256;

std::string Quoted(std::string_view path) { return QuoteOutside(path, kQuotedPath); }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::unexpected<ReplaceError> SystemFailure(ReplaceStep step, int err, std::string_view what) {
  return std::unexpected(ReplaceError{step, ErrnoError(what, err), ""});
}

// What a replace of "NAME" is first called: ".NAME." and six letters or
// digits, hidden and not ending as NAME does, so a reader that picks files
// by their suffix (node_exporter's collector takes "*.prom") never reads
// it half-written.
constexpr size_t kTemporarySuffix = 6;

std::string TemporaryPrefix(const std::string& base) { return "." + base + "."; }

bool IsTemporaryOf(std::string_view name, const std::string& base) {
  std::string prefix = TemporaryPrefix(base);
  if (name.size() != prefix.size() + kTemporarySuffix || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string TemporaryName(const std::string& base) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTemporarySuffix];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only a name that is taken costs anything (one more try), so the time
    // will do.
    uint64_t t = static_cast<uint64_t>(GetClock().SteadyNow().time_since_epoch().count());
    for (unsigned char& r : random) r = static_cast<unsigned char>(t >>= 5);
  }
  std::string name = TemporaryPrefix(base);
  for (unsigned char r : random) name += kLetters[r % kLetters.size()];
  return name;
}

}  // namespace

ReplaceResult<Fd> OpenTrustedDirectory(const std::string& dir) {
  Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemFailure(ReplaceStep::kOpen, errno, "open /");
  std::string walked;
  for (size_t at = 1; at < dir.size();) {
    size_t end = std::min(dir.find('/', at), dir.size());
    std::string name = dir.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;  // "//"
    walked += "/" + name;
    // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY makes
    // that fail instead.
    Fd next(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st;
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(ReplaceError{ReplaceStep::kFollow,
                                            Error{"directory " + Quoted(dir) + ": " + Quoted(walked) +
                                                  " is a symbolic link, which is not followed; nothing is written"},
                                            walked});
      }
      return SystemFailure(ReplaceStep::kOpen, err, "open " + Quoted(walked));
    }
    fd = std::move(next);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemFailure(ReplaceStep::kOpen, errno, "stat " + Quoted(dir));
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever else may write there could swap or pre-empt what root writes.
    return std::unexpected(ReplaceError{
        ReplaceStep::kTrust,
        Error{Format("directory %s (owner %d, mode %04o) may be written to by someone other than root; "
                     "nothing is written there",
                     Quoted(dir), static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_mode & 07777))},
        ""});
  }
  return fd;
}

ReplaceResult<void> ReplaceFileIn(int dir, const std::string& path, const std::string& text) {
  const std::string base = BaseOf(path);
  // For the self log: the same text for every try, so one failure reads the
  // same each time.
  const std::string shown = Quoted(DirectoryOf(path) + "/" + TemporaryPrefix(base) + "XXXXXX");
  std::string temp;
  Fd fd;
  for (int tries = 0; tries < 100 && !fd.valid(); tries++) {
    temp = TemporaryName(base);
    fd.Reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return SystemFailure(ReplaceStep::kCreate, errno, "create " + shown);
  auto fail = [&](ReplaceStep step, const std::string& what) {
    int err = errno;
    fd.Reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return SystemFailure(step, err, what);
  };
  // The mode asked for at creation passed through the umask.
  if (::fchmod(fd.get(), 0644) != 0) return fail(ReplaceStep::kChmod, "chmod " + shown);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReplaceStep::kWrite, "write " + shown);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(ReplaceStep::kFsync, "fsync " + shown);
  // Closed by hand to see its error: a file system may report a failed
  // write only here.
  if (::close(fd.Release()) != 0) return fail(ReplaceStep::kClose, "close " + shown);
  if (::renameat(dir, temp.c_str(), dir, base.c_str()) != 0) {
    return fail(ReplaceStep::kRename, "rename " + shown + " to " + Quoted(path));
  }
  return {};
}

size_t RemoveReplaceLeftovers(int dir, const std::string& base) {
  // O_PATH descriptors cannot be read: the listing needs one of its own.
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(list)) {
    if (IsTemporaryOf(e->d_name, base)) stale.emplace_back(e->d_name);
  }
  ::closedir(list);
  size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) removed++;
  }
  return removed;
}

ReplaceResult<void> ReplaceFile(const std::string& path, const std::string& text) {
  auto dir = OpenTrustedDirectory(DirectoryOf(path));
  if (!dir) return std::unexpected(std::move(dir.error()));
  return ReplaceFileIn(dir->get(), path, text);
}

size_t RemoveReplaceLeftovers(const std::string& path) {
  auto dir = OpenTrustedDirectory(DirectoryOf(path));
  return dir ? RemoveReplaceLeftovers(dir->get(), BaseOf(path)) : 0;
}

}  // namespace support
