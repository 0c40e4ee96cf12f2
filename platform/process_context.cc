/*
 * Hands out one process-wide context object and converts a core-dump limit to text and back, with
 * malformed text coming back as an empty optional.
 */
#include "platform/process_context.h"

namespace tolvern {

ProcessContext& processContext() {
  static ProcessContext context;
  return context;
}

namespace {

std::string limitValueText(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

std::optional<rlim_t> parseLimitValue(std::string_view text) {
  if (text == "unlimited") return RLIM_INFINITY;
  if (text.empty() || text.size() > 20) return std::nullopt;
  rlim_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    rlim_t next = value * 10 + static_cast<rlim_t>(c - '0');
    if (next / 10 != value) return std::nullopt;  // overflow
    value = next;
  }
  // A decimal number equal to RLIM_INFINITY is refused, so infinity has one spelling, "unlimited".
  return value == RLIM_INFINITY ? std::nullopt : std::optional<rlim_t>(value);
}

}  // namespace

std::string coreLimitText(const struct rlimit& limit) {
  return limitValueText(limit.rlim_cur) + " " + limitValueText(limit.rlim_max);
}

std::optional<struct rlimit> parseCoreLimitText(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<rlim_t> soft = parseLimitValue(text.substr(0, space));
  // Any further space stays in this part and fails as a non-digit, so "0 0 0" is refused.
  std::optional<rlim_t> hard = parseLimitValue(text.substr(space + 1));
  // RLIM_INFINITY compares as the largest value, so "0 unlimited" passes and "unlimited 0" fails.
  if (!soft || !hard || *soft > *hard) return std::nullopt;
  return rlimit{*soft, *hard};
}

}  // namespace tolvern
