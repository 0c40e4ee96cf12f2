/*
 * Builds small supply trees under a temporary root and checks the power source read from each. A
 * table runs through the combinations of adapters and batteries, and separate tests take the
 * folder itself being missing, not being a folder, or holding links. Trees are written through
 * TempRoot and read back through systemPath(kFolder), so both have to lead to the same place.
 */
#include "platform/power_supply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

constexpr const char* kFolder = "/sys/class/power_supply";

// One supply folder: its name and attribute files (written with the
// kernel's trailing newline).
struct Supply {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// The value is text rather than a number so that a case can also write something unparsable, such
// as "yes".
Supply mains(const char* online) { return {"AC", {{"type", "Mains"}, {"online", online}}}; }
Supply battery(const char* name, const char* status) {
  return {name, {{"type", "Battery"}, {"present", "1"}, {"scope", "System"}, {"status", status}}};
}
// There is no "present" file here: the "Device" scope rules the battery out before that attribute
// is looked at.
Supply mouseBattery(const char* status) {
  return {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", status}}};
}
// The supply is taken by value, so the change stays in this copy and a case can wrap a helper's
// result directly.
Supply without(Supply supply, const std::string& attribute) {
  supply.attributes.erase(attribute);
  return supply;
}
Supply with(Supply supply, const std::string& attribute, const std::string& value) {
  supply.attributes[attribute] = value;
  return supply;
}

// The class folder is made even for an empty list, which keeps the "empty folder" case distinct
// from a missing folder.
void writeSupplies(const TempRoot& root, const std::vector<Supply>& supplies) {
  root.makeDirs(kFolder);
  for (const Supply& s : supplies) {
    root.makeDirs(std::string(kFolder) + "/" + s.name);
    for (const auto& [key, value] : s.attributes)
      root.writeFile(std::string(kFolder) + "/" + s.name + "/" + key, value + "\n");
  }
}

struct PowerCase {
  const char* what;
  std::vector<Supply> supplies;
  PowerSource expected;
};

const char* nameOf(PowerSource s) {
  switch (s) {
    case PowerSource::kMains: return "mains";
    case PowerSource::kBattery: return "battery";
    case PowerSource::kNoBatteryInformation: return "no battery information";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Two cases are easy to misread. The empty status given to battery() is a filler that without()
// erases again, so no status file is written. "yes" is a valid word for parseBoolean, but "online"
// goes through parseUnsigned, which rejects it, so that adapter does not count and the discharging
// battery decides.
TEST(PowerSupplyTest, FollowsTheOnAcPowerRuleForEveryKindOfSupplyTree) {
  const std::vector<PowerCase> cases = {
      {"empty folder", {}, PowerSource::kNoBatteryInformation},
      {"only a device battery", {mouseBattery("Discharging")}, PowerSource::kNoBatteryInformation},
      {"only an offline adapter", {mains("0")}, PowerSource::kNoBatteryInformation},
      {"online adapter without battery", {mains("1")}, PowerSource::kMains},
      {"USB supply online as 2", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "2"}}}},
       PowerSource::kMains},
      {"adapter online, battery discharging", {mains("1"), battery("BAT0", "Discharging")},
       PowerSource::kMains},
      {"battery discharging", {battery("BAT0", "Discharging")}, PowerSource::kBattery},
      {"adapter offline, battery discharging", {mains("0"), battery("BAT0", "Discharging")},
       PowerSource::kBattery},
      {"adapter offline, battery charging", {mains("0"), battery("BAT0", "Charging")},
       PowerSource::kMains},
      {"battery status unknown", {battery("BAT0", "Unknown")}, PowerSource::kMains},
      {"battery full", {battery("BAT0", "Full")}, PowerSource::kMains},
      {"battery not charging", {battery("BAT0", "Not charging")}, PowerSource::kMains},
      {"battery without status file counts as discharging",
       {without(battery("BAT0", ""), "status")}, PowerSource::kBattery},
      {"battery without present file counts as present",
       {without(battery("BAT0", "Discharging"), "present")}, PowerSource::kBattery},
      {"battery without scope file is a system battery",
       {without(battery("BAT0", "Discharging"), "scope")}, PowerSource::kBattery},
      {"absent battery is ignored", {with(battery("BAT0", "Discharging"), "present", "0")},
       PowerSource::kNoBatteryInformation},
      {"device battery discharging beside a charging system battery",
       {mouseBattery("Discharging"), battery("BAT0", "Charging")}, PowerSource::kMains},
      {"one of two system batteries discharging",
       {battery("BAT0", "Charging"), battery("BAT1", "Discharging")}, PowerSource::kBattery},
      {"supply without type is ignored",
       {without(mains("1"), "type"), battery("BAT0", "Discharging")}, PowerSource::kBattery},
      {"unreadable online value is ignored",
       {mains("yes"), battery("BAT0", "Discharging")}, PowerSource::kBattery},
      {"adapter without online file is ignored",
       {without(mains("1"), "online"), battery("BAT0", "Discharging")}, PowerSource::kBattery},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case keeps one case's supplies from being counted in the next.
    TempRoot root;
    writeSupplies(root, c.supplies);
    // Starts from a value that differs from the expected one, so a call that returns true without
    // setting it fails the case. Expecting kBattery starts from kMains; the other two start from
    // kBattery.
    PowerSource source = PowerSource::kBattery == c.expected ? PowerSource::kMains
                                                              : PowerSource::kBattery;
    std::string error;
    // A failed read ends the whole test here, while a wrong source below lets the remaining cases
    // run.
    ASSERT_TRUE(readPowerSource(systemPath(kFolder), &source, &error)) << error;
    EXPECT_STREQ(nameOf(c.expected), nameOf(source));
  }
}

TEST(PowerSupplyTest, MissingFolderMeansNoSupplies) {
  TempRoot root;
  PowerSource source = PowerSource::kMains;
  std::string error;
  ASSERT_TRUE(readPowerSource(systemPath(kFolder), &source, &error));
  EXPECT_EQ(PowerSource::kNoBatteryInformation, source);
}

TEST(PowerSupplyTest, FolderThatCannotBeListedIsAnError) {
  TempRoot root;
  // A regular file in the folder's place makes the O_DIRECTORY open fail with ENOTDIR. Only ENOENT
  // is taken as having no supplies, so this reaches the error path.
  root.writeFile(kFolder, "not a folder");
  PowerSource source;
  std::string error;
  EXPECT_FALSE(readPowerSource(systemPath(kFolder), &source, &error));
  // The message starts with the folder's path; the system's text after it can vary, so only the
  // path is checked.
  EXPECT_NE(std::string::npos, error.find("power_supply")) << error;
}

// The class folder holds links to the device folders, as sysfs lays it out.
TEST(PowerSupplyTest, FollowsTheClassFolderLinksToTheDevices) {
  TempRoot root;
  root.makeDirs(kFolder);
  root.makeDirs("/sys/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0");
  for (const auto& [key, value] : battery("BAT0", "Discharging").attributes)
    root.writeFile("/sys/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0/" + key, value + "\n");
  // The target is relative to the link's own folder: from /sys/class/power_supply, "../.." leads
  // to /sys inside the temporary root. An absolute target would point at the real machine's /sys.
  ASSERT_EQ(0, symlink("../../devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0",
                       root.at("/sys/class/power_supply/BAT0").c_str()));
  PowerSource source = PowerSource::kMains;
  // A null error is allowed, since readPowerSource checks the pointer before writing a message.
  ASSERT_TRUE(readPowerSource(systemPath(kFolder), &source, nullptr));
  // kBattery shows that the attributes were read through the link; had "type" been out of reach,
  // the supply would be skipped and the result would be kNoBatteryInformation.
  EXPECT_EQ(PowerSource::kBattery, source);
}

}  // namespace
}  // namespace tolvern
