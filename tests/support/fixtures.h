// Fixtures shared by the tests: temporary files and folders, byte dumps.
#pragma once

#include <string>
#include <string_view>

#include "textstream/textstream.h"

// A temporary file holding the given bytes, removed at scope end.
class FixtureFile {
 public:
  explicit FixtureFile(std::string_view bytes = {});
  ~FixtureFile();
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;

  const std::string& path() const { return path_; }
  ByteView name() const { return asBytes(path_); }
  std::string contents() const;

 private:
  std::string path_;
};

// A temporary folder, removed with what it holds at scope end.
class FixtureFolder {
 public:
  FixtureFolder();
  ~FixtureFolder();
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The bytes as two-digit hexadecimal numbers separated by spaces ("23 31 0D").
std::string hexBytes(std::string_view bytes);
std::string hexBytes(ByteView bytes);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);
