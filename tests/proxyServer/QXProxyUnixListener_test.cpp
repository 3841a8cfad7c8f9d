#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proxyServer/QXProxyPeer.h"
#include "proxyServer/QXProxySocketManager.h"
#include "support/agent_home.h"

namespace {

TEST(ProxyPeerCheck, OnlyOurUserOrTheNamedGroupIsAllowed) {
  const gid_t none = static_cast<gid_t>(-1);
  struct Case {
    uid_t uid;
    gid_t gid;
    gid_t group;
    bool allowed;
  } cases[] = {
      {1000, 1000, none, true},   // our own user
      {1001, 1000, none, false},  // another user, no group named
      {1001, 50, 50, true},       // another user in the named group
      {1001, 51, 50, false},      // another user in another group
      {0, 0, none, false},        // not even root is let in unasked
  };
  for (const Case& c : cases)
    EXPECT_EQ(qxProxyPeerAllowed(c.uid, c.gid, 1000, c.group), c.allowed) << c.uid << "/" << c.gid;
}

struct UnixListenerTest : ::testing::Test {
  qxtest::AgentHome home;
  apr_pool_t* pool = nullptr;
  char err[1024] = "";
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
  }
  void TearDown() override { apr_pool_destroy(pool); }
  mode_t modeOf(const std::string& p) {
    struct stat st{};
    lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(UnixListenerTest, SitsInAPrivateDirectoryAndReplacesOnlyItsOwnSocket) {
  const std::string dir = home.root() + "/run";
  const std::string path = dir + "/proxy.sock";
  apr_socket_t* s = qxProxyUnixListener(path.c_str(), err, sizeof err, pool);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  apr_socket_close(s);

  // An old socket of ours is replaced; a plain file or a link at the path is left alone.
  s = qxProxyUnixListener(path.c_str(), err, sizeof err, pool);
  ASSERT_NE(s, nullptr) << err;
  apr_socket_close(s);
  unlink(path.c_str());
  std::ofstream(path) << "not a socket";
  EXPECT_EQ(qxProxyUnixListener(path.c_str(), err, sizeof err, pool), nullptr);
  EXPECT_NE(std::string(err).find("is not a socket of this user"), std::string::npos) << err;
  unlink(path.c_str());
  ASSERT_EQ(symlink((home.root() + "/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(qxProxyUnixListener(path.c_str(), err, sizeof err, pool), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/elsewhere"));

  // A link in the directory's place is refused.
  unlink(path.c_str());
  const std::string linked = home.root() + "/linked";
  ASSERT_EQ(symlink(dir.c_str(), linked.c_str()), 0);
  EXPECT_EQ(qxProxyUnixListener((linked + "/p.sock").c_str(), err, sizeof err, pool), nullptr);
  EXPECT_EQ(qxProxyUnixListener((home.root() + "/" + std::string(200, 'n')).c_str(), err, sizeof err, pool), nullptr);
}

// Only a folder the proxy makes gets its mode: an existing folder that others may enter, a shared
// one like /tmp above all, keeps its mode and is refused with the reason.
TEST_F(UnixListenerTest, AnExistingFolderKeepsItsModeAndIsUsedOnlyWhenPrivate) {
  for (mode_t shared : {01777, 0777, 0755, 0770}) {
    const std::string dir = home.root() + "/shared" + std::to_string(shared);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), shared), 0);
    EXPECT_EQ(qxProxyUnixListener((dir + "/qx.sock").c_str(), err, sizeof err, pool), nullptr) << std::oct << shared;
    EXPECT_NE(std::string(err).find("is not a private folder of this user: its mode is left as it is"), std::string::npos)
        << err;
    struct stat st{};
    lstat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, shared);
    EXPECT_FALSE(std::filesystem::exists(dir + "/qx.sock"));
  }
  // An existing folder that already is private is used as it is.
  const std::string own = home.root() + "/own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  apr_socket_t* s = qxProxyUnixListener((own + "/qx.sock").c_str(), err, sizeof err, pool);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(modeOf(own), 0700u);
  apr_socket_close(s);
}

}  // namespace
