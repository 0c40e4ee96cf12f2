// Whether only root can change what a path names: the check before root
// runs a program a job names. A program in a folder an ordinary user owns
// or may write to, or reached through a link such a user may re-point, or a
// file of that user's, would let that user's code run as root.
//
// The path is followed as the kernel follows it, one component at a time:
// every folder on the way (the root folder included) and every link's
// folder must be root's and writable by no one else (group write only for
// root's group), and the file at the end root's and writable by no one
// else. The user the program would run as counts as root does (this
// process's, unless another is named): nobody else can change what it runs.
// Under a test root, a path inside it is checked from the test root down.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvern {

/// True when only root (see above) can change the file `path` names, or,
/// when `mayBeMissing`, what would be created there: what exists of the
/// path is checked and the rest could only be made by root. False, with
/// *why (a phrase such as "/home/u is owned by user 1000"), otherwise.
/// `runner` is the user the program would run as (none: this process's
/// effective user); a front-end asks for the root tool's runs with 0.
bool onlyRootCanChange(const std::string& path, bool mayBeMissing, std::string* why,
                       std::optional<uid_t> runner = std::nullopt);

}  // namespace tolvern
