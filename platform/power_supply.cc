/*
 * Walks the supply folders one by one, gathers what they show into a single SupplyFindings, and
 * picks the power source only once the walk has ended. The findings are flags that are raised and
 * never lowered, so the order in which readdir lists the supplies cannot change the answer. An
 * attribute that cannot be read comes back as nullopt, and the examining functions decide what its
 * absence means.
 */
#include "platform/power_supply.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// One attribute file's value without its trailing newline; absent when the
// file cannot be read.
std::optional<std::string> readAttribute(const std::string& supply, const char* name) {
  UniqueFd fd(::open((supply + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  // One successful read is taken as the whole value, so at most 256 bytes are kept. An empty file
  // gives an empty string, which callers can tell from nullopt.
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  std::string value(buffer, static_cast<size_t>(n));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::optional<unsigned long> parseUnsigned(const std::string& text) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge positive number,
  // so the first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // strtoul reports overflow only through errno and leaves it alone on success, so an older error
  // must be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

std::optional<bool> parseBoolean(const std::string& text) {
  for (const char* yes : {"1", "yes", "y", "true", "t", "on"})
    if (strcasecmp(text.c_str(), yes) == 0) return true;
  for (const char* no : {"0", "no", "n", "false", "f", "off"})
    if (strcasecmp(text.c_str(), no) == 0) return false;
  return std::nullopt;
}

// What one supply contributes to the decision.
struct SupplyFindings {
  bool mainsOnline = false;
  bool systemBattery = false;
  bool dischargingBattery = false;
};

void examineBattery(const std::string& supply, SupplyFindings* findings) {
  std::optional<std::string> scope = readAttribute(supply, "scope");
  if (scope && *scope == "Device") return;
  std::optional<std::string> present = readAttribute(supply, "present");
  std::optional<bool> isPresent = present ? parseBoolean(*present) : std::nullopt;
  // Only a clear "no" drops the battery; a missing file or an unrecognised word counts as present.
  if (isPresent && !*isPresent) return;
  findings->systemBattery = true;
  std::optional<std::string> status = readAttribute(supply, "status");
  // An empty status file was still read, so it does not count as discharging.
  if (!status || *status == "Discharging") findings->dischargingBattery = true;
}

void examineSupply(const std::string& supply, SupplyFindings* findings) {
  std::optional<std::string> type = readAttribute(supply, "type");
  if (!type) return;
  if (*type == "Battery") {
    examineBattery(supply, findings);
    return;
  }
  std::optional<std::string> online = readAttribute(supply, "online");
  std::optional<unsigned long> level = online ? parseUnsigned(*online) : std::nullopt;
  if (level && *level > 0) findings->mainsOnline = true;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool readPowerSource(const std::string& folder, PowerSource* source, std::string* error) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *source = PowerSource::kNoBatteryInformation;
      return true;
    }
    if (error) *error = folder + ": " + strerror(errno);
    return false;
  }
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours to close.
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    if (error) *error = folder + ": " + strerror(errno);
    ::close(fd);
    return false;
  }
  SupplyFindings findings;
  while (struct dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    examineSupply(folder + "/" + entry->d_name, &findings);
  }
  // The order of these tests is the rule: an online adapter outweighs a discharging battery, and
  // one discharging battery outweighs others that charge. BAT0 charging with BAT1 discharging
  // raises both battery flags and gives kBattery.
  if (findings.mainsOnline)
    *source = PowerSource::kMains;
  else if (findings.dischargingBattery)
    *source = PowerSource::kBattery;
  else if (findings.systemBattery)
    *source = PowerSource::kMains;
  else
    *source = PowerSource::kNoBatteryInformation;
  return true;
}

}  // namespace tolvern
