/*
 * Tests the configuration reader through real temporary files. LoadText writes the text, opens it
 * with NewConf, loads it and closes it, so each test checks the stored table rather than the file.
 * The tests cover the line rules, lines longer than the read buffer, how values are quoted in
 * error texts, the converters' accepted ranges, the way trimming treats invalid bytes, and the
 * process exits for a missing or oversized file.
 */
#include "support/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace support {
namespace {

class TempFile {
 public:
  // mkstemp creates the file. Its descriptor is closed and the file is rewritten by path in binary
  // mode, so the bytes arrive unchanged.
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/conf_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  // Removes the file when the TempFile goes out of scope.
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Conf LoadText(const std::string& text) {
  TempFile f(text);
  Conf c = Conf::NewConf(f.path());
  c.Load();
  // The returned Conf keeps its entries after Close, and the file is unlinked when f goes out of
  // scope.
  c.Close();
  return c;
}

TEST(ConfTest, LineRules) {
  // The final line has no line feed, so "last" must be missing (the empty value). "two" comes from
  // a line with two '=', which is skipped. The CR of "crlf" and the no-break and ideographic
  // spaces around "nbsp" are trimmed away.
  Conf c = LoadText(
      "a = b\n"
      "two=equal=signs\n"
      "#k=commented\n"
      "  #k=spaced\n"
      "empty=\n"
      "crlf = value\r\n"
      "dup = first\n"
      "dup = second\n"
      "=emptykey\n"
      "quoted = \"x y\" # not a comment\n"
      "\xC2\xA0nbsp\xC2\xA0=\xE3\x80\x80wide\xE3\x80\x80\n"
      "noeq\n"
      "last=unterminated");
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {
      {"a", "b"},
      {"two", ""},
      {"#k", ""},
      {"#k", ""},
      {"  #k", ""},
      {"crlf", "value"},
      {"dup", "second"},
      {"", "emptykey"},
      {"quoted", "\"x y\" # not a comment"},
      {"nbsp", "wide"},
      {"last", ""},
  };
  // A line with spaces before '#' is an entry whose key begins with '#'.
  EXPECT_EQ(c.GetSection("#k").value(), "spaced");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The "#k" rows are checked once above, against the spaced line's value.
    if (std::string(row.key) == "#k") continue;
    EXPECT_EQ(c.GetSection(row.key).value(), row.value);
  }
  auto s = c.GetSection("empty").String();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "can't parse the string type");
}

TEST(ConfTest, LongLinesAcrossBuffers) {
  std::string value(10000, 'v');
  Conf c = LoadText("k=" + value + "\nnext=1\n");
  EXPECT_EQ(c.GetSection("k").value(), value);
  EXPECT_EQ(c.GetSection("next").value(), "1");
}

// A value echoed on standard error, or in an error text, is one safe line:
// escaped and cut, whatever bytes the file held.
TEST(ConfTest, ValuesInErrorsAreQuoted) {
  // The test mixes an escape byte and a byte that is not valid UTF-8 into a long value. The
  // expected text keeps 256 bytes of the value (6 + 250), escaped, followed by "...".
  const std::string junk = std::string("1\x1b[2J\xff", 6) + std::string(400, 'x');
  const std::string shown = "1\\x1b[2J\\xff" + std::string(250, 'x') + "...";
  auto u = Section(junk).UInt();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, shown + " can't parse the UInt type.");
  auto n = Section(junk).Int();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, shown + "can't parse the Int type.");
}

TEST(ConfTest, Converters) {
  struct Row {
    const char* value;
    bool ok;
    uint64_t want;
  };
  // Only bare decimal digits up to 4294967295 pass. Leading zeros are allowed ("007" is 7), while
  // signs, hex, exponents, the empty string and overflow fail.
  Row uints[] = {{"4294967295", true, 4294967295u}, {"0", true, 0},   {"007", true, 7},
                 {"4294967296", false, 0},          {"-1", false, 0}, {"+1", false, 0},
                 {"0x10", false, 0},                {"", false, 0},   {"1e3", false, 0},
                 {"99999999999999999999999", false, 0}};
  for (const Row& row : uints) {
    SCOPED_TRACE(row.value);
    auto v = Section(row.value).UInt();
    ASSERT_EQ(v.has_value(), row.ok);
    if (row.ok) EXPECT_EQ(*v, row.want);
    else EXPECT_EQ(v.error().message, std::string(row.value) + " can't parse the UInt type.");
  }

  struct IntRow {
    const char* value;
    bool ok;
    int64_t want;
  };
  // Both ends of the int64 range are accepted, and one past the top fails, as do a lone sign and
  // trailing letters.
  IntRow ints[] = {{"+7", true, 7},
                   {"-7", true, -7},
                   {"9223372036854775807", true, INT64_MAX},
                   {"-9223372036854775808", true, INT64_MIN},
                   {"9223372036854775808", false, 0},
                   {"7a", false, 0},
                   {"", false, 0},
                   {"-", false, 0}};
  for (const IntRow& row : ints) {
    SCOPED_TRACE(row.value);
    auto v = Section(row.value).Int();
    ASSERT_EQ(v.has_value(), row.ok);
    if (row.ok) EXPECT_EQ(*v, row.want);
    else EXPECT_EQ(v.error().message, std::string(row.value) + "can't parse the Int type.");
  }

  // Standard error is captured because Bool writes every value it is asked to convert.
  testing::internal::CaptureStderr();
  auto t = Section("true").Bool();
  auto f = Section("false").Bool();
  // The comparison is case-sensitive, so "True" fails.
  auto bad = Section("True").Bool();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(t && *t);
  EXPECT_TRUE(f && !*f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Truecan't parse the bool type.");
  // Every call writes the raw value first.
  EXPECT_NE(logged.find(" true\n"), std::string::npos);
  EXPECT_NE(logged.find(" false\n"), std::string::npos);
  EXPECT_NE(logged.find(" True\n"), std::string::npos);
}

TEST(ConfTest, TrimSpaceKeepsInvalidBytes) {
  // The space sequences at both ends are trimmed, whether they are one, two or three bytes long.
  EXPECT_EQ(TrimSpace(" \t\xC2\x85x\xE2\x80\x8A"), "x");
  // A leading 0xFF stops the forward scan. The lone trailing lead byte 0xC2 decodes as invalid, so
  // the space before it stays.
  EXPECT_EQ(TrimSpace("\xFFx \xC2"), "\xFFx \xC2");
}

TEST(ConfDeathTest, FatalOpenings) {
  EXPECT_EXIT(Conf::NewConf("/nonexistent/vantorel.conf"), testing::ExitedWithCode(1),
              " get conf info error:stat /nonexistent/vantorel.conf: No such file");

  // 5,242,880 bytes is exactly the limit, so this file must open.
  TempFile exact(std::string(5242880, '\n'));
  Conf ok = Conf::NewConf(exact.path());
  ok.Load();

  // One byte over the limit must end the process with status 1.
  TempFile big(std::string(5242881, '\n'));
  EXPECT_EXIT(Conf::NewConf(big.path()), testing::ExitedWithCode(1),
              "sysctlDefault size exceed limit");
}

}  // namespace
}  // namespace support
