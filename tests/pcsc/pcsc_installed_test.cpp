// The installed PC/SC files as their consumer reads them: the build tree
// installed with `cmake --install`, the installed reader.conf.d entry copied
// with only its DEVICENAME changed (as the user guide tells a user to do),
// and a private pcscd started with it and with the installed bundle in its
// driver folder. pcscd must start, list the reader, serve the card's ATR to
// a client, and take the bundle's Info.plist for its USB hotplug. Skips,
// with the reason, where pcscd or a mount namespace is not available.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pcsc/pcscd_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvar::test {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The virtual reader's built-in card.
constexpr const char* kAtr = "3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E\n";

TEST(InstalledFiles, PcscdTakesTheEntryAndTheBundle) {
  const std::string unavailable = PcscdUnavailableReason();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDirectory dir;
  const fs::path prefix = dir.Path() / "installed";
  const ProcessResult install = RunProcess(
      {ZELVAR_CMAKE_COMMAND, "--install", ZELVAR_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  // The entry exactly as installed, but for the device.
  const std::string entry = ReadText(prefix / ZELVAR_INSTALL_DOC_DIR / "reader.conf.d/zelvar");
  ASSERT_FALSE(entry.empty());
  VirtualReaderProcess reader;
  ASSERT_TRUE(reader.Start(ZELVAR_VIRTUAL_READER_PATH, {})) << reader.Log();
  const std::regex device("^DEVICENAME([ \t]+)[^ \t\n]+$", std::regex::multiline);
  ASSERT_EQ(std::distance(std::sregex_iterator(entry.begin(), entry.end(), device),
                          std::sregex_iterator()),
            1)
      << entry;
  const std::string edited = std::regex_replace(entry, device, "DEVICENAME$1" + reader.DevicePath());
  ASSERT_NE(edited, entry);

  PrivatePcscd pcscd;
  ASSERT_TRUE(pcscd.AddEntry("zelvar", edited));
  std::string reason;
  const fs::path drivers = prefix / ZELVAR_INSTALL_DRIVER_DIR;
  switch (pcscd.Start(&reason, drivers.string())) {
    case PrivatePcscd::StartResult::kRunning:
      break;
    case PrivatePcscd::StartResult::kUnavailable:
      GTEST_SKIP() << reason;
    case PrivatePcscd::StartResult::kFailed:
      FAIL() << reason << "\nthe entry:\n" << edited;
  }
  pcscd.ExportSocket();

  const std::string name = "ZelvarReader serial 00 00";
  const ProcessResult list = RunProcess({ZELVAR_PCSC_CLIENT_PATH, "list"});
  EXPECT_EQ(list.out, name + "\n") << pcscd.Log();
  const ProcessResult wait = RunProcess({ZELVAR_PCSC_CLIENT_PATH, "wait", name, "present", "10"});
  ASSERT_EQ(wait.exitCode, 0) << wait.out << pcscd.Log();
  const ProcessResult atr = RunProcess({ZELVAR_PCSC_CLIENT_PATH, "atr", name});
  EXPECT_EQ(atr.out, kAtr) << atr.err << pcscd.Log();

  // pcscd's hotplug took the installed bundle: it has USB support, which it
  // turns off when no bundle of its driver folder parses.
  const std::string noBundle = "No bundle files in pcsc drivers directory";
  EXPECT_EQ(pcscd.Log().find(noBundle), std::string::npos) << pcscd.Log();
  EXPECT_EQ(pcscd.Log().find("Disabling USB support"), std::string::npos) << pcscd.Log();
  EXPECT_TRUE(pcscd.Running());
  pcscd.Stop();

  // The same bundle with one of the keys pcscd needs taken out: pcscd says
  // so, and turns USB support off (what the checks above look for).
  const fs::path broken = dir.Path() / "broken";
  fs::create_directories(broken);
  fs::copy(drivers / "ifd-zelvar.bundle", broken / "ifd-zelvar.bundle", fs::copy_options::recursive);
  const fs::path plist = broken / "ifd-zelvar.bundle/Contents/Info.plist";
  std::string text = ReadText(plist);
  const std::size_t key = text.find("<key>ifdProductID</key>");
  ASSERT_NE(key, std::string::npos) << text;
  text.erase(key, std::string("<key>ifdProductID</key>").size());
  std::ofstream(plist, std::ios::trunc | std::ios::binary) << text;
  PrivatePcscd control;
  ASSERT_TRUE(control.AddEntry("zelvar", edited));
  ASSERT_EQ(control.Start(&reason, broken.string()), PrivatePcscd::StartResult::kRunning) << reason;
  EXPECT_NE(control.Log().find("Value/Key not defined for ifdProductID"), std::string::npos)
      << control.Log();
  EXPECT_NE(control.Log().find(noBundle), std::string::npos) << control.Log();
}

}  // namespace
}  // namespace zelvar::test
