// monitor and wait on a type that tells only whether its device is there
// (the software card's file here): each line says it is the device that is
// watched, and a change is a connection or a disconnection, in text and JSON.
// (The PC/SC form, which follows a card, is tested with a private pcscd in
// tests/pcsc/.)
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/running_process.h"
#include "support/temp_dir.h"

namespace zelvar {
namespace {

using test::ProcessResult;

// A card file whose answer to reset is 3B 00.
void WriteCardFile(const std::string& name) { test::WriteCardFile(name, {0x3B, 0x00}); }

TEST(ZelvarWatch, ADeviceIsWatchedAsADeviceAndSaysSo) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris7");
  {
    test::RunningProcess monitor({ZELVAR_TOOL_PATH, "--json", "monitor", "PALIMOR7", "-t", "60"});
    const nlohmann::json first = nlohmann::json::parse(monitor.NextLine(20));
    EXPECT_EQ(first["watching"], "device");
    EXPECT_EQ(first["status"], "present");
    EXPECT_TRUE(first["event"].is_null());
    EXPECT_FALSE(first.contains("reader"));
    std::filesystem::remove("Quendaris7");
    const nlohmann::json change = nlohmann::json::parse(monitor.NextLine(20));
    EXPECT_EQ(change["event"], "disconnected");
    EXPECT_EQ(change["status"], "absent");
    WriteCardFile("Quendaris7");
    EXPECT_EQ(nlohmann::json::parse(monitor.NextLine(20))["event"], "connected");
  }
  {
    test::RunningProcess monitor({ZELVAR_TOOL_PATH, "monitor", "PALIMOR7", "-t", "60"});
    const std::string first = monitor.NextLine(20);
    EXPECT_NE(first.find(" s  PALIMOR7: device present (this reader type tells whether its device "
                         "is there, not a card)"),
              std::string::npos)
        << first;
    std::filesystem::remove("Quendaris7");
    const std::string change = monitor.NextLine(20);
    EXPECT_NE(change.find(" s  PALIMOR7: device disconnected"), std::string::npos) << change;
  }

  // wait says the same, and its time-out names the device.
  WriteCardFile("Quendaris7");
  const ProcessResult came = test::RunProcess({ZELVAR_TOOL_PATH, "wait", "PALIMOR7", "-t", "5"});
  EXPECT_EQ(came.out, "PALIMOR7: device present\n");
  const ProcessResult gone =
      test::RunProcess({ZELVAR_TOOL_PATH, "--json", "wait", "--gone", "PALIMOR7", "-t", "0.1"});
  EXPECT_EQ(gone.exitCode, 3);
  const nlohmann::json object = nlohmann::json::parse(gone.out);
  EXPECT_EQ(object["watching"], "device");
  EXPECT_EQ(object["error"], "PALIMOR7 is still present within 0.1 s");
}

}  // namespace
}  // namespace zelvar
