// quorvex-admin while quorvex-server runs on the same data directory: both
// open the file, and the tool's writes wait for the server's instead of
// failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/AdminTool.h"
#include "persistence/DbFixture.h"
#include "persistence/DbManager.h"
#include "support/GatewaySim.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/WorkingDirectory.h"
#include "support/Wait.h"

namespace quorvex::test {
namespace {

// The App Key that the `device add` command below gives its OTAA device.
constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF";
// The same EUI as the gateway added with --id 0102030405060708 before the server starts, so the
// simulated gateway speaks as that gateway.
constexpr uint64_t kGatewayEui = 0x0102030405060708ull;

TEST(AdminBesideServerTest, CommandsSucceedWhileTheServerRuns) {
  TempDir dir;
  TempDir outputs;
  const std::string data = dir.Path().string();
  std::string out, err;
  // The gateway is added with --create before the server runs, so the database file already exists
  // when the server opens it.
  ASSERT_EQ(RunToEnd(QUORVEX_ADMIN_BIN, {"--data-dir", data, "--create", "gateway", "add", "--id", "0102030405060708"},
                     outputs.Path().string(), &out, &err),
            admin::kExitDone)
      << err;

  const uint16_t port = FreeUdpPort();
  ServerProcess server(QUORVEX_SERVER_BIN, {"--data-dir", data, "--port", std::to_string(port)}, data);
  GatewaySim gateway(port, kGatewayEui);
  // Each try resends PullData and waits up to 200 ms for a PullAck; the first ack shows the server
  // is up and handling traffic before any command runs.
  ASSERT_TRUE(WaitUntil([&] {
    gateway.SendPullData();
    return gateway.WaitFor(PfIdentifier::PullAck, 200).has_value();
  })) << server.Stderr();

  const std::vector<std::vector<std::string>> commands = {
      {"app", "add", "--eui", "70B3D57ED0000001", "--url", "http://127.0.0.1:9/up"},
      {"device", "add", "--app", "1", "--eui", "0000000000000001", "--appkey", kKey, "--netid", "1"},
      {"device", "reset-counters", "0000000000000001"},
      {"options", "set", "adr-rx-count", "4"},
      {"gateway", "add", "--id", "1111111111111111", "--active", "off"},
      {"gateway", "delete", "1111111111111111"},
      {"log", "export", "--format", "text"},
      {"log", "clear", "--yes"},
  };
  // Taken by value because the two data-directory arguments are inserted in front of each copy.
  for (std::vector<std::string> command : commands) {
    // A PullData before each command gives the server gateway traffic to handle while the tool
    // writes.
    gateway.SendPullData();
    command.insert(command.begin(), {"--data-dir", data});
    const std::optional<int> code = RunToEnd(QUORVEX_ADMIN_BIN, command, outputs.Path().string(), &out, &err);
    ASSERT_TRUE(code.has_value());
    // After the two inserted arguments, command[2] is the command's first word, such as "app" or
    // "device".
    EXPECT_EQ(*code, admin::kExitDone) << command[2] << ": " << err;
  }
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  // Exit status 0 after SIGTERM means the server shut down cleanly despite the tool's writes.
  EXPECT_EQ(server.WaitExit(kPatienceMs), 0);

  RawDb raw(dir.File(CDbManager::kFileName));
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM APPTBL"), "1");
  // reset-counters left the one device's RXSEQ at -1.
  EXPECT_EQ(raw.Scalar("SELECT RXSEQ FROM DEVTBL"), "-1");
  // The gateway 1111111111111111 was added and then deleted, so only the first gateway remains.
  EXPECT_EQ(raw.Scalar("SELECT group_concat(ID) FROM GATETBL"), "0102030405060708");
}

// The operator names the folder relative to where they stand, in whatever
// form; the server changes into it before opening the file. Both programs
// must still use the one database in it.
TEST(AdminBesideServerTest, RelativeDataDirectoriesNameTheSameFile) {
  TempDir root;
  TempDir outputs;
  std::filesystem::create_directory(root.Path() / "data");
  // A relative symlink, so "link" and "data" name the same folder from the root.
  std::filesystem::create_directory_symlink("data", root.Path() / "link");
  WorkingDirectory inRoot(root.Path());
  std::string out, err;
  // The tool gets "./data/", the first spelling of the folder, with a leading "./" and a trailing
  // slash.
  ASSERT_EQ(RunToEnd(QUORVEX_ADMIN_BIN, {"--data-dir", "./data/", "--create", "gateway", "add", "--id", "0102030405060708"},
                     outputs.Path().string(), &out, &err),
            admin::kExitDone)
      << err;

  const uint16_t port = FreeUdpPort();
  // The server gets the bare name "data", a second spelling.
  ServerProcess server(QUORVEX_SERVER_BIN, {"--data-dir", "data", "--port", std::to_string(port)},
                       outputs.Path().string());
  GatewaySim gateway(port, kGatewayEui);
  ASSERT_TRUE(WaitUntil([&] {
    gateway.SendPullData();
    return gateway.WaitFor(PfIdentifier::PullAck, 200).has_value();
  })) << server.Stderr();
  // The tool writes through the symlink, a third spelling.
  ASSERT_EQ(RunToEnd(QUORVEX_ADMIN_BIN, {"--data-dir", "link", "app", "add", "--eui", "70B3D57ED0000001"},
                     outputs.Path().string(), &out, &err),
            admin::kExitDone)
      << err;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kPatienceMs), 0);

  // canonical() resolves the real path, which the server prints in its "data in" line.
  const std::filesystem::path data = std::filesystem::canonical(root.Path() / "data");
  EXPECT_THAT(server.Stderr(), testing::HasSubstr("data in " + data.string()));
  // A data/data folder would mean the server looked up "data" again after changing into the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(data / "data")) << "the server made a second database";
  EXPECT_TRUE(std::filesystem::exists(data / "quorvex.cfg"));
  RawDb raw((data / CDbManager::kFileName).string());
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM APPTBL"), "1");
  EXPECT_EQ(raw.Scalar("SELECT group_concat(ID) FROM GATETBL"), "0102030405060708");
}

}  // namespace
}  // namespace quorvex::test
