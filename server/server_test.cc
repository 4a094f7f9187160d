#include "server/server.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace server {
namespace {

// The socket file is given to the group only where the host has one by that
// name; elsewhere nothing changes. Needs root to give a file away; the
// group used is Debian's "nogroup", present on every Debian host.
TEST(GiveSocketToGroup, OnlyToAGroupTheHostHas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a file's group";
  struct group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group named nogroup on this host";
  gid_t want = nogroup->gr_gid;
  std::string path = std::filesystem::temp_directory_path() / ("vt_sock_group_" + std::to_string(::getpid()));
  std::ofstream(path).put('x');
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  struct stat st{};

  ASSERT_TRUE(GiveSocketToGroup(path, "vt-no-such-group-here"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());

  ASSERT_TRUE(GiveSocketToGroup(path, "nogroup"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, want);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  EXPECT_FALSE(GiveSocketToGroup(path + ".gone", "nogroup"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace server
