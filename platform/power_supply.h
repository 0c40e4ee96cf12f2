// The machine's power source as the kernel's power-supply class shows it
// (/sys/class/power_supply: one folder per supply with attribute files such
// as "type", "online", "scope", "present" and "status").
//
// The rule is the one systemd's on_ac_power follows, with the case of a
// machine without battery kept apart:
//  - any supply that is not a battery and reports "online" above 0: mains;
//  - otherwise a system battery (scope not "Device", "present" not false)
//    whose status is "Discharging" (or unreadable): battery;
//  - otherwise a system battery in any other state: mains;
//  - otherwise (no supplies, only device batteries such as a mouse's, only
//    offline adapters): no battery information.
// Supplies whose "type" cannot be read, and non-battery supplies whose
// "online" cannot be read, are left out.
#pragma once

#include <string>

namespace tolvern {

enum class PowerSource { kMains, kBattery, kNoBatteryInformation };

/// Reads the supplies listed in `folder` (the power-supply class folder, or
/// a fixture of it). A folder that does not exist has no supplies. Returns
/// false with `error` set only when the folder exists but cannot be listed.
bool readPowerSource(const std::string& folder, PowerSource* source, std::string* error);

}  // namespace tolvern
