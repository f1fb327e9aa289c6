// The identities of this machine and of this run's set of process numbers.
#include "batch/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "batch/file_access.h"
#include "batch/recipe.h"

namespace {

// The first line of a small system file, or empty.
std::string firstLineOf(const char* file) {
  std::string text;
  if (readFile(file, text, 256)) return {};
  return text.substr(0, text.find('\n'));
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool isFolderNameByte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' || byte == '_';
}

std::string makeRunnerTag() {
  struct stat namespaceStatus {};
  std::string identity = firstLineOf("/proc/sys/kernel/random/boot_id");
  // Without the kernel's word, the host name at least keeps two machines
  // apart.
  if (identity.empty()) identity = hostName();
  if (::stat("/proc/self/ns/pid", &namespaceStatus) == 0) {
    identity +=
        ' ' + std::to_string(namespaceStatus.st_dev) + ':' + std::to_string(namespaceStatus.st_ino);
  }
  return contentHash(identity).substr(0, 12);
}

std::string makeMachineName() {
  std::string host = hostName();
  std::string name;
  for (char byte : host) {
    if (isFolderNameByte(byte) && name.size() < 64) name += byte;
  }
  if (name.empty() || name == "." || name == "..") name = "host";
  std::string machine = firstLineOf("/etc/machine-id");
  if (machine.empty()) machine = firstLineOf("/var/lib/dbus/machine-id");
  return name + "-" + contentHash(machine + " " + host).substr(0, 8);
}

}  // namespace

const std::string& runnerTag() {
  static const std::string tag = makeRunnerTag();
  return tag;
}

const std::string& machineName() {
  static const std::string name = makeMachineName();
  return name;
}
