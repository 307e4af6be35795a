/*
 * Gives a test its own current directory and fills it with files. The constructor remembers the
 * old directory and enters a new one, and the destructor undoes both; the file helpers take
 * relative names, so they write there while a TempDirectory lives.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zelvar::test {

TempDirectory::TempDirectory() : previous_(std::filesystem::current_path()) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("zelvar-test-" + std::to_string(random()));
    std::error_code error;
    // create_directory returns false for a name that already exists, so path_ is set only to a
    // directory made here.
    if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
  }
  if (path_.empty()) {
    ADD_FAILURE() << "no temporary directory could be made under " << base;
    return;
  }
  std::filesystem::current_path(path_);
}

TempDirectory::~TempDirectory() {
  std::error_code error;
  // Goes back before removing, as some systems refuse to delete a current directory. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::current_path(previous_, error);
  if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // close flushes first, so a late write failure shows here too.
  if (!out) ADD_FAILURE() << "cannot write " << name;
}

void WriteCardFile(const std::string& name, const std::vector<std::uint8_t>& atr) {
  std::vector<std::uint8_t> bytes(10656, 0x00);
  // A 4-byte atr puts 4 in byte 1 and fills bytes 2 to 5.
  bytes[1] = static_cast<std::uint8_t>(atr.size());
  for (std::size_t i = 0; i < atr.size(); ++i) bytes[2 + i] = atr[i];
  WriteBytes(name, bytes);
}

bool MakeFifo(const std::string& name) {
#if defined(_WIN32)
  (void)name;
  return false;
#else
  return ::mkfifo(name.c_str(), 0600) == 0;
#endif
}

}  // namespace zelvar::test
