// Test helpers for any floor: the self log caught in memory, a temporary
// directory, and netlink messages built as the kernel sends them.
#pragma once

#include <linux/netlink.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/logger.h"

namespace support::testutil {

// The self log, kept in memory. Installed once per test binary (the self
// log is never freed, so replacing it per test would leak).
class CapturedSelfLog final : public Printer {
 public:
  static CapturedSelfLog& Get() {
    static CapturedSelfLog* log = [] {
      auto owned = std::make_unique<CapturedSelfLog>();
      CapturedSelfLog* raw = owned.get();
      SetSelfLog(std::move(owned));
      SetSelfLogLevel(2);
      return raw;
    }();
    return *log;
  }

  void Write(std::string text) override {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(text));
  }

  // The texts written since the last Clear, location lines left out.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& w : writes_) {
      if (!isLocation(w)) out.push_back(w);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

 private:
  // "conntrack.cc 51:", the line written before every error.
  static bool isLocation(const std::string& w) {
    return w.size() > 1 && w.back() == ':' && w.find(".cc ") != std::string::npos &&
           w.find('\n') == std::string::npos;
  }

  std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
};

// A fresh directory under TMPDIR (or /tmp), removed with its files.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vt_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::string& path() const { return path_; }

  // Writes text into the file name in this directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

 private:
  std::string path_;
};

// The attributes of a netlink message: (type, payload) in order.
using NetlinkAttrs = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// A netlink message of type as the kernel lays it out: the header, head
// (the fixed part: rtmsg, ifaddrmsg, ...), then each attribute, every part
// padded with zeros to 4 bytes.
template <typename Head>
std::vector<uint8_t> NetlinkMessage(uint16_t type, const Head& head, const NetlinkAttrs& attrs) {
  std::vector<uint8_t> out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof head), 0);
  std::memcpy(out.data() + NLMSG_HDRLEN, &head, sizeof head);
  for (const auto& [t, payload] : attrs) {
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + payload.size()), t};
    size_t at = out.size();
    out.resize(at + NLA_ALIGN(a.nla_len), 0);
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + NLA_HDRLEN, payload.data(), payload.size());
  }
  nlmsghdr h{static_cast<uint32_t>(out.size()), type, 0, 1, 0};
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// The bytes of v as they lie in memory: an attribute's payload.
template <typename T>
std::vector<uint8_t> RawBytes(T v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

}  // namespace support::testutil
