// Configurations the service must refuse, run through the real executable:
// each stops start-up with exit status 1 and an error that points into the
// file, before anything is created on disk (also in a directory that
// exists), and a password written into the upstream URL never reaches
// standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/service_harness.hpp"
#include "support/temp_dir.hpp"

namespace tidemark::translator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::service_setup;
using ::testing::StartsWith;
using testing::temp_dir;

// All rows share one directory and run in turn, each with its own start of the service, so
// something created by one row would also fail the checks of the rows after it.
TEST(FaultConfig, RefusedConfigurationsStopStartUpAndPointIntoTheFile) {
  temp_dir dir;
  const service_setup setup{dir.path()};
  const std::string cursor = setup.cursor_path().string();
  // Well formed, so a row that keeps it unchanged is refused for its own fault and not for the
  // URL.
  const std::string upstream = "ws://127.0.0.1:1/subscribe";

  struct row {
    const char* name;
    std::string text;
    int line;  // where the error points
    // Only a part of the message; some rows stop after the name of the setting.
    std::string reason;
  };
  // The first three lines of a hand-written file, for the path rows.
  const std::string head = "[translator]\nupstream_url = \"" + upstream + "\"\n";
  // A directory that exists, and a second name for it.
  std::filesystem::create_directory(dir / "real");
  // A relative target is resolved from the link's own directory, so `alias/cursor` and
  // `real/cursor` differ as text but name one file.
  std::filesystem::create_directory_symlink("real", dir / "alias");
  const auto paths = [&head](const std::filesystem::path& cursor_path,
                             const std::filesystem::path& socket_path) {
    return head + "cursor_path = \"" + cursor_path.string() + "\"\nipc_socket_path = \"" +
           socket_path.string() + "\"\n";
  };
  const row rows[] = {
      {"bus capacity past its bound", setup.config_text(upstream, "broadcast_buffer = 16777217\n"),
       7,
       "invalid value for `broadcast_buffer`: the event bus capacity must be between 1 and "
       "16777216, found 16777217"},
      {"bus capacity no allocation can hold",
       setup.config_text(upstream, "broadcast_buffer = 9223372036854775807\n"), 7,
       "invalid value for `broadcast_buffer`"},
      {"zero bus byte budget", setup.config_text(upstream, "broadcast_buffer_bytes = 0\n"), 7,
       "invalid value for `broadcast_buffer_bytes`"},
      {"message limit past its bound",
       setup.config_text(upstream, "upstream_max_message_bytes = 1073741825\n"), 7,
       "invalid value for `upstream_max_message_bytes`"},
      {"fragment in the URL", setup.config_text(upstream + "#live"), 4,
       "the URL must not contain a fragment"},
      {"credentials in the URL", setup.config_text("ws://alice:hunter2@127.0.0.1:1/subscribe"), 4,
       "the URL must not contain user information"},
      {"socket is the cursor file",
       head + "cursor_path = \"" + cursor + "\"\nipc_socket_path = \"" +
           (setup.cursor_path().parent_path() / "." / "cursor").string() + "\"\n",
       4,
       "invalid value for `ipc_socket_path`: `ipc_socket_path` and `cursor_path` name the "
       "same file"},
      {"socket is the cursor's temporary file",
       head + "ipc_socket_path = \"" + (setup.dir / "state" / "cursor.tmp").string() +
           "\"\ncursor_path = \"" + cursor + "\"\n",
       4, "invalid value for `cursor_path`: `ipc_socket_path` names the cursor's temporary file"},
      {"cursor in the URL's query", setup.config_text(upstream + "?since=1&cursor=5"), 4,
       "invalid value for `upstream_url`: the URL must not contain a `cursor` query parameter"},
      {"socket is the cursor file through a linked directory",
       paths(dir / "real" / "cursor", dir / "alias" / "cursor"), 4,
       "invalid value for `ipc_socket_path`: `ipc_socket_path` and `cursor_path` name the "
       "same file"},
      {"socket is the temporary file through a linked directory",
       paths(dir / "alias" / "cursor", dir / "real" / "cursor.tmp"), 4,
       "invalid value for `ipc_socket_path`: `ipc_socket_path` names the cursor's temporary "
       "file " +
           (dir / "alias" / "cursor.tmp").string()},
      {"NUL in the cursor path",
       head + "cursor_path = \"" + cursor + "\\u0000.old\"\nipc_socket_path = \"" +
           setup.socket_path().string() + "\"\n",
       3, "invalid value for `cursor_path`: the path contains a NUL byte"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    setup.write_config(r.text);
    auto service = setup.start();
    // The log is read after the exit, when the error is written in full.
    ASSERT_EQ(service.wait_exit(), 1) << service.log();
    const std::string err = service.log();
    // Matching from the start also shows that nothing was logged before the error.
    EXPECT_THAT(err, StartsWith("Error: load config from " + setup.config_path().string() +
                                "\n\nCaused by:\n    TOML parse error at line " +
                                std::to_string(r.line) + ", column "));
    EXPECT_THAT(err, HasSubstr(r.reason));
    EXPECT_THAT(err, Not(HasSubstr("hunter2")));
    EXPECT_THAT(err, Not(HasSubstr("alice")));
    EXPECT_FALSE(std::filesystem::exists(setup.socket_path()));
    // The default paths lie in a directory the service would have to create, so its absence shows
    // that the refusal came first.
    EXPECT_FALSE(std::filesystem::exists(setup.cursor_path().parent_path()));
    // This directory exists beforehand, so it is checked for being empty instead; that covers
    // paths through `alias` too.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
  }
}

}  // namespace
}  // namespace tidemark::translator
