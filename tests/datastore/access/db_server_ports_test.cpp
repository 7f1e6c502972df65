// The database server program's log-on start entry: written only into an
// autostart folder that exists, with the program quoted as desktop entries
// want it.
#include "datastore/access/db_server_ports.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

TEST(DBServerAutoStart, WrittenOnlyIntoAnExistingFolder) {
  test::TempDir tmp;
  test::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").c_str());
  EXPECT_FALSE(SetDBServerAutoStart("/opt/fax/ovdbsrvr")) << "the folder is not made";
  EXPECT_FALSE(fs::exists(tmp / "config"));

  fs::create_directories(tmp / "config/autostart");
  EXPECT_FALSE(SetDBServerAutoStart("/opt/fax/ovdbsrvr\nExec=/bin/sh"));
  EXPECT_FALSE(fs::exists(DBServerAutoStartFile()));
  ASSERT_TRUE(SetDBServerAutoStart("/opt/fax server/ovdbsrvr", "--state-dir /var/lib/fax"));
  EXPECT_EQ(DBServerAutoStartFile(), tmp / "config/autostart/orvane-fax-database-server.desktop");
  EXPECT_EQ(test::ReadFile(DBServerAutoStartFile()),
            "[Desktop Entry]\nType=Application\nName=Orvane Fax Database Server\n"
            "Exec=\"/opt/fax server/ovdbsrvr\" --state-dir /var/lib/fax\nTerminal=false\n");
  EXPECT_FALSE(fs::exists(tmp / "config/autostart/orvane-fax-server.desktop")) << "the server's own entry is apart";
}

}  // namespace
}  // namespace ov::datastore
