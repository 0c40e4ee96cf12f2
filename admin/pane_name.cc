/*
 * Turns a link name of any bytes into one valid bus name: the given name or the parent's is picked
 * first, then escaped or hashed behind the prefix. The result depends on the input alone, so the
 * same link name gives the same bus name in any process.
 */
#include "admin/pane_name.h"

#include <stdio.h>

#include "admin/pane_contract.h"
#include "platform/sha256.h"

namespace tolvern {
namespace {

constexpr size_t kMaxBusNameLength = 255;

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string paneLinkName(const std::optional<std::string>& connectionName, pid_t parent) {
  if (connectionName) return *connectionName;
  char name[32];
  snprintf(name, sizeof name, pane::kConnectionNameFormat, static_cast<int>(parent));
  return name;
}

std::string escapeBusLabel(std::string_view linkName) {
  if (linkName.empty()) return "_";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(linkName.size());
  for (size_t i = 0; i < linkName.size(); ++i) {
    // Made unsigned first: as a negative char, a byte such as 0xc3 would index kHex out of range
    // instead of giving _c3.
    unsigned char c = static_cast<unsigned char>(linkName[i]);
    if (isAsciiLetter(c) || (i > 0 && isAsciiDigit(c))) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '_';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

std::string paneBusName(std::string_view linkName) {
  std::string name = std::string(pane::kPaneBusNamePrefix) + escapeBusLabel(linkName);
  if (name.size() <= kMaxBusNameLength) return name;
  // This form has 24 + 2 + 64 = 90 characters, however long the link name is.
  return std::string(pane::kPaneBusNamePrefix) + "_h" + hexDigest(Sha256::of(linkName));
}

}  // namespace tolvern
