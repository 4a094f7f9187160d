// Test helpers for any floor: the self log caught in memory, and a
// temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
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

}  // namespace support::testutil
