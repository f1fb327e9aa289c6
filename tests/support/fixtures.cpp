/*
 * Gives tests real files and folders on disk whose lifetime follows a C++ object, plus whole-file
 * reading and writing and a hex dump for comparing bytes. The constructors have the system create
 * a unique entry in the temporary folder and keep its path, by which the destructors delete it.
 * Contents are read from disk at each request, so a test sees what a stream or child process has
 * written meanwhile.
 */
#include "tests/support/fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

FixtureFile::FixtureFile(std::string_view bytes) {
  std::string pattern = temporaryFolder() + "/fixture-XXXXXX";
  // mkstemp replaces the X's in the string's own buffer, so `pattern` holds the real path
  // afterwards.
  int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw std::runtime_error("mkstemp failed");
  ::close(descriptor);
  path_ = pattern;
  writeFile(path_, bytes);
}

FixtureFile::~FixtureFile() {
  ::unlink(path_.c_str());
}

std::string FixtureFile::contents() const {
  return readFile(path_);
}

FixtureFolder::FixtureFolder() {
  std::string pattern = temporaryFolder() + "/folder-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

FixtureFolder::~FixtureFolder() {
  // With an error code remove_all reports a failed removal there; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    // Unsigned first, since a negative char would give a negative index: E1 becomes digits[14] and
    // digits[1].
    auto byte = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string hexBytes(ByteView bytes) {
  return hexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
