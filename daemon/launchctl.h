// The launchctl stand-in: "load" and "unload" (with "-w") of job
// descriptions, carried out through systemd. Installed as
// /usr/libexec/tolvern/launchctl; launchctl_main.cc is its entry point.
//
// A job description is an XML property list. Two kinds are understood:
//
// - A service: it has "Label" and "ProgramArguments". "load" writes the
//   systemd unit named after the label's last dot-separated component
//   ("com.orvane.tolvernd" gives tolvernd.service) into
//   /etc/systemd/system, with ExecStart from "ProgramArguments" and
//   Restart=on-failure, then enables it ("systemctl enable") and, when
//   systemd runs, reloads systemd and starts it. "unload" stops it (when
//   systemd runs) and disables it. The unit file is left in place.
//
// - A stand-in for a part of the system: it has "Label" and "StandsFor", a
//   dictionary naming systemd units ("Units", an array of names) and a cron
//   file ("CronFile", a path) that do the job the description stands for.
//   "unload" parks them: it records, in /var/lib/tolvern/parked.plist,
//   whether each unit was enabled and active and whether the cron file was
//   there, then disables the units, stops the timers among them, asks a
//   running service among them to stop without waiting for it ("systemctl
//   stop --no-block": an anacron waiting in its delay exits at once, one
//   running a job lets that job finish, records it and starts no other; no
//   maintenance script is killed) and moves the cron file into
//   /var/lib/tolvern/parked/. "load" puts back exactly what was recorded:
//   a service that was running is started again, and an anacron started
//   then runs only what no one ran in its period (jobs/periodic_run.h).
//   Several descriptions may stand for the same parts (the daily, weekly and
//   monthly maintenance are all anacron's): the parts stay parked while any
//   of them is unloaded, and come back when the last one is loaded again.
//
// "-w" records the change in the description's "Disabled" key (false on
// load, true on unload), written back atomically; without it, "load" of a
// description whose "Disabled" is true does nothing and fails.
//
// The tool runs this as root, and a description says what root's service
// runs: a description that is a symbolic link, not a regular file, not
// owned by root, or writable by group or others is refused when running as
// root. Every fixed path ("/bin/systemctl", "/etc/systemd/system",
// "/run/systemd/system", "/var/lib/tolvern") goes through systemPath(), so
// tests run the stand-in inside a temporary root with a recording systemctl.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace tolvern {

/// Runs the stand-in with `arguments` (without the program name); messages
/// go to standard error. Returns the exit status: 0 when every description
/// was handled, 1 when one failed, 2 for a usage error.
int runLaunchctl(const std::vector<std::string>& arguments);

/// The unit name for a service description's "Label"; absent when the label
/// gives no usable name.
std::optional<std::string> serviceUnitName(const Dictionary& description);

/// The text of the systemd unit for the service `description` read from
/// `descriptionPath`; absent with *error set when "ProgramArguments" is
/// missing, empty, holds something other than strings, does not start with
/// an absolute path, or holds a control character.
std::optional<std::string> serviceUnitText(const Dictionary& description,
                                           const std::string& descriptionPath,
                                           std::string* error);

/// True when systemd runs the system (systemPath("/run/systemd/system") is a
/// directory), as sd_booted() tells it.
bool systemdIsRunning();

}  // namespace tolvern
