// The names of what a run leaves while it works.
#include "batch/leftover_names.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "batch/host.h"

namespace fs = std::filesystem;

namespace {

bool isLetterOrDigit(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9');
}

bool isDigits(std::string_view text) {
  // `all_of` is true for an empty range, so emptiness is tested apart; `leftoverMaker` relies on
  // it when it reads `digits[0]`.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char byte) { return byte >= '0' && byte <= '9'; });
}

// Six letters and digits, as unforeseeable as the system gives them, so that
// nobody can take a name in advance.
std::string randomSuffix() {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter = 0;
  std::uint64_t value = 0;
  // Without blocking, the call can fail while the system has no random bytes ready. The counter
  // then keeps apart names made by two threads in the same clock tick.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    value = counter++ * 2654435761u ^ unsigned(::getpid()) ^
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string suffix;
  // The value is written in base 62, lowest digit first: 64 gives 2, then 1, then zeros, so
  // "cbaaaa".
  for (std::size_t i = 0; i < suffixLength; ++i, value /= 62) suffix += letters[value % 62];
  return suffix;
}

}  // namespace

std::string leftoverName(std::string_view prefix) {
  return std::string(prefix) + runnerTag() + '-' + std::to_string(::getpid()) + '-' +
         randomSuffix();
}

pid_t leftoverMaker(std::string_view name, std::string_view prefix) {
  const std::string& tag = runnerTag();
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  // The size is tested before the byte after the tag is read.
  if (!name.starts_with(tag) || name.size() <= tag.size() || name[tag.size()] != '-') return 0;
  name.remove_prefix(tag.size() + 1);
  std::size_t dash = name.find('-');
  // For "1234-abcdef" the dash is at 4 and the size is 4 + 1 + 6 = 11; anything longer or shorter
  // is not a leftover.
  if (dash == std::string_view::npos || name.size() != dash + 1 + suffixLength) return 0;
  std::string_view digits = name.substr(0, dash), suffix = name.substr(dash + 1);
  // `leftoverName` never writes a leading zero, and nine digits, at most 999999999, fit a 32-bit
  // `pid_t`.
  if (!isDigits(digits) || digits[0] == '0' || digits.size() > 9) return 0;
  if (!std::all_of(suffix.begin(), suffix.end(), isLetterOrDigit)) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

fs::path temporaryFolder() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

fs::path privateHome() {
  return temporaryFolder() / (std::string(batchPrefix) + std::to_string(::geteuid()));
}
