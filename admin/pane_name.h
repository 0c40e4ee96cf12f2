// The name under which a front-end serves its configuration to the tool.
//
// The link name is what -N gives, taken as it stands, or "Tolvern%d" with
// the process id of the tool's parent (the front-end that started it). On
// the bus it becomes the well-known name kPaneBusNamePrefix followed by the
// link name escaped so that any text makes a valid name: every byte outside
// [A-Za-z0-9], and a leading digit, as '_' and two lower-case hex digits,
// the empty name as "_". A name that would exceed the bus's 255 characters
// uses "_h" and the SHA-256 of the link name in hex instead; escaping never
// writes '_' before a letter above 'f', so the two forms cannot meet.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

/// The link name: `connectionName` when given, else "Tolvern<parent>".
std::string paneLinkName(const std::optional<std::string>& connectionName, pid_t parent);

/// The escaped form of `linkName` (without the prefix).
std::string escapeBusLabel(std::string_view linkName);

/// The well-known bus name of the front-end serving `linkName`.
std::string paneBusName(std::string_view linkName);

}  // namespace tolvern
