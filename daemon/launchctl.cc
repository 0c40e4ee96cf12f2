/*
 * Turns a job description into systemctl calls and a few file changes. runLaunchctl parses the
 * verb and hands each path to handleDescription, which reads and checks the description, updates
 * its Disabled key under -w, then goes one of two ways. A service goes through loadService or
 * unloadService; a StandsFor description goes through switchParts, which counts holders per part
 * in a state file, so that the first one parks the part and the last one restores it. Failures
 * print to standard error and come back as false, which ends up as exit status 1.
 */
#include "daemon/launchctl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr const char* kSystemctl = "/bin/systemctl";
constexpr const char* kUnitFolder = "/etc/systemd/system";
constexpr const char* kStateFolder = "/var/lib/tolvern";
// The state is a dictionary of two groups, "Units" and "CronFiles", each keyed by part name. A
// part's entry holds ParkedBy, the labels that keep it parked, plus WasEnabled and WasActive for a
// unit or WasPresent for a cron file.
constexpr const char* kParkedState = "/var/lib/tolvern/parked.plist";
constexpr const char* kParkedFolder = "/var/lib/tolvern/parked";

void complain(const std::string& message) { fprintf(stderr, "launchctl: %s\n", message.c_str()); }

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Creates each missing level in turn, because mkdir makes only one. For "/var/lib/tolvern" the
// loop cuts at 4, 8 and 16 and so tries "/var", "/var/lib" and the full path; a level that exists
// already is passed over. The path has to be absolute, since the search starts after its first
// character.
bool makeFolder(const std::string& path) {
  std::string partial;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      complain(errnoText("cannot create " + partial));
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// ---- Descriptions ----------------------------------------------------------

std::optional<Dictionary> readDescription(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. O_NONBLOCK keeps a
  // FIFO with no writer from hanging the open, so that the file type check below can turn it down.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    complain(errnoText(path));
    return std::nullopt;
  }
  // Type, owner and mode are taken from the open descriptor, so they belong to the very file that
  // is read below, even if the path is replaced in between.
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    complain(path + ": not a regular file");
    return std::nullopt;
  }
  // Applies only when running as root; another user may load descriptions of any owner and mode.
  // Mode 0664, for example, has the group write bit 0020 set and is refused.
  if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
    complain(path + ": refused, it is not owned by root or others may write to it");
    return std::nullopt;
  }
  std::string text = readToEnd(fd.get());
  Value value;
  std::string error;
  if (!parseXmlPropertyList(text, &value, &error) || !value.isDictionary()) {
    complain(path + ": not a job description" + (error.empty() ? "" : ": " + error));
    return std::nullopt;
  }
  return value.dictionary();
}

bool writeDescription(const std::string& path, const Dictionary& description) {
  std::string error;
  if (!writeFileAtomically(path, writeXmlPropertyList(Value(description)), 0644, &error)) {
    complain(error);
    return false;
  }
  return true;
}

// Gives a pointer into the dictionary, or null when the key is missing or holds another type. The
// pointer must not be kept across a change to that dictionary, which is why handleDescription
// copies the label.
const std::string* stringValue(const Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  return value && value->isString() ? &value->string() : nullptr;
}

// ---- systemctl -------------------------------------------------------------

// Runs systemctl with `arguments`; its exit status, or absent when it could
// not be run or was killed. `quiet` sends its standard output to /dev/null.
std::optional<int> systemctl(const std::vector<std::string>& arguments, bool quiet = false) {
  Task task;
  task.setLaunchPath(systemPath(kSystemctl));
  task.setArguments(arguments);
  if (quiet) {
    UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devnull) task.setStandardOutput(devnull.get());
  }
  std::string error;
  if (!task.launch(&error)) {
    complain("cannot run " + systemPath(kSystemctl) + ": " + error);
    return std::nullopt;
  }
  task.waitUntilExit();
  if (task.terminationReason() != Task::TerminationReason::Exit) return std::nullopt;
  return task.terminationStatus();
}

// Folds a nonzero status, a failed launch and a killed systemctl into false. For is-enabled and
// is-active, false therefore means no or unknown, and parkUnit records both as false.
bool systemctlSucceeds(const std::vector<std::string>& arguments, bool quiet = false) {
  std::optional<int> status = systemctl(arguments, quiet);
  return status && *status == 0;
}

// ---- Services --------------------------------------------------------------

bool isUnitNameCharacter(char c) {
  // Plain ASCII ranges, independent of the locale. Dot, '@' and slash are left out:
  // serviceUnitName has already cut at the dots, and standsForOf allows '.' and '@' itself.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One ExecStart word: quoted, with the characters systemd gives a meaning
// inside quotes escaped, so the argument reaches the program unchanged.
std::string execWord(const std::string& argument) {
  // The quotes are added even around an empty argument, which thus stays an argument of its own.
  // An argument of 50% $HOME becomes "50%% $$HOME", so systemd expands neither a specifier nor a
  // variable.
  std::string word = "\"";
  for (char c : argument) {
    switch (c) {
      case '\\': word += "\\\\"; break;
      case '"': word += "\\\""; break;
      case '%': word += "%%"; break;
      case '$': word += "$$"; break;
      default: word += c;
    }
  }
  return word + "\"";
}

// The checked unit of a service description: its name, and its text when
// it is to be loaded.
struct ServiceUnit {
  std::string name;
  // Empty on unload when the text could not be built; unloadService uses only the name.
  std::string text;
};

std::optional<ServiceUnit> checkedServiceUnit(const std::string& path,
                                              const Dictionary& description, bool load) {
  std::optional<std::string> name = serviceUnitName(description);
  if (!name) {
    complain(path + ": its Label gives no unit name");
    return std::nullopt;
  }
  std::string error;
  std::optional<std::string> text = serviceUnitText(description, path, &error);
  // A text that cannot be built stops only a load. A job whose ProgramArguments have since become
  // unusable can still be stopped and disabled, as that takes no more than the unit name.
  if (load && !text) {
    complain(path + ": " + error);
    return std::nullopt;
  }
  return ServiceUnit{*name, text.value_or("")};
}

// Writes the unit file first, since every systemctl step below works on it. A failed write returns
// before systemctl is called.
bool loadService(const ServiceUnit& unit) {
  std::string folder = systemPath(kUnitFolder);
  if (!makeFolder(folder)) return false;
  std::string error;
  if (!writeFileAtomically(folder + "/" + unit.name, unit.text, 0644, &error)) {
    complain(error);
    return false;
  }
  bool booted = systemdIsRunning();
  bool ok = true;
  // The reload has to come before the start, or systemd would start the unit from the definition
  // it read earlier. Reload and start need a running systemd, while enable only makes links and
  // works without one. The call stands left of "&& ok" so that it runs even after an earlier
  // failure.
  if (booted) ok = systemctlSucceeds({"daemon-reload"}) && ok;
  ok = systemctlSucceeds({"enable", unit.name}) && ok;
  if (booted) ok = systemctlSucceeds({"start", unit.name}) && ok;
  return ok;
}

// Stops before disabling, and attempts the disable even when the stop fails, so the job does not
// come back at the next boot merely because it could not be stopped now.
bool unloadService(const ServiceUnit& unit) {
  bool ok = true;
  if (systemdIsRunning()) ok = systemctlSucceeds({"stop", unit.name}) && ok;
  ok = systemctlSucceeds({"disable", unit.name}) && ok;
  return ok;
}

// ---- Parked parts of the system ----------------------------------------------

struct StandsFor {
  std::vector<std::string> units;
  // Holds at most one path as standsForOf fills it; being a list, it lets switchParts loop over it
  // just as it does over the units.
  std::vector<std::string> cronFiles;
};

// An absolute path without "." or ".." components, which could lead the
// file that is moved aside out of the folder it names.
bool isPlainAbsolutePath(const std::string& path) {
  // A trailing slash is refused because it leaves no file name to move. The loop then checks the
  // components one by one: "/etc/./passwd" yields "etc" and then ".", which fails, and a double
  // slash fails through its empty component.
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Collects the parts without touching any. One bad name gives up the whole description, so a list
// is never parked halfway because of a bad later entry.
std::optional<StandsFor> standsForOf(const std::string& path, const Dictionary& description) {
  const Value* value = description.find("StandsFor");
  if (!value || !value->isDictionary()) return std::nullopt;
  StandsFor parts;
  if (const Value* units = value->dictionary().find("Units"); units && units->isArray()) {
    for (const Value& unit : units->array()) {
      // No slash is accepted, so a name cannot be a path. "anacron.timer" passes;
      // "system/anacron.service" does not. The test for emptiness is needed because all_of is true
      // for an empty string.
      bool usable = unit.isString() && !unit.string().empty() &&
                    std::all_of(unit.string().begin(), unit.string().end(), [](char c) {
                      return isUnitNameCharacter(c) || c == '.' || c == '@';
                    });
      if (!usable) {
        complain(path + ": StandsFor holds a unit name that is not one");
        return std::nullopt;
      }
      parts.units.push_back(unit.string());
    }
  }
  if (const std::string* cron = stringValue(value->dictionary(), "CronFile")) {
    if (!isPlainAbsolutePath(*cron)) {
      complain(path + ": StandsFor's CronFile is not an absolute path without . or .. in it");
      return std::nullopt;
    }
    parts.cronFiles.push_back(*cron);
  }
  return parts;
}

Dictionary readParkedState() {
  // The file is there only while something is parked, so its absence is ordinary and reads as an
  // empty state, without a message.
  std::optional<std::string> text = readSmallFile(systemPath(kParkedState), nullptr);
  Value value;
  if (!text || !parseXmlPropertyList(*text, &value, nullptr) || !value.isDictionary())
    return Dictionary{};
  return value.dictionary();
}

bool writeParkedState(const Dictionary& state) {
  // Empty groups do not count as content. After the last restore the state is still {"Units": {},
  // "CronFiles": {}}, which leads to the file being removed rather than rewritten.
  bool empty = true;
  for (const auto& [key, value] : state)
    if (value.isDictionary() && !value.dictionary().empty()) empty = false;
  if (empty) {
    // ENOENT is no failure: loading a description that was never unloaded arrives here with no
    // file to remove.
    if (unlink(systemPath(kParkedState).c_str()) != 0 && errno != ENOENT) {
      complain(errnoText("cannot remove " + systemPath(kParkedState)));
      return false;
    }
    return true;
  }
  if (!makeFolder(systemPath(kStateFolder))) return false;
  std::string error;
  if (!writeFileAtomically(systemPath(kParkedState), writeXmlPropertyList(Value(state)), 0644,
                           &error)) {
    complain(error);
    return false;
  }
  return true;
}

// The entry for `part` in the state's `group`, made when missing.
Dictionary& entryFor(Dictionary& state, const char* group, const std::string& part) {
  Value* groupValue = state.find(group);
  if (!groupValue || !groupValue->isDictionary()) {
    state.set(group, Value(Dictionary{}));
    // Looked up again after the set, because the caller needs a reference to the value stored in
    // the state, not to the temporary handed over. Changes made through that reference are what
    // writeParkedState later writes.
    groupValue = state.find(group);
  }
  Value* entry = groupValue->dictionary().find(part);
  if (!entry || !entry->isDictionary()) {
    groupValue->dictionary().set(part, Value(Dictionary{}));
    entry = groupValue->dictionary().find(part);
  }
  return entry->dictionary();
}

std::vector<std::string> parkedBy(const Dictionary& entry) {
  std::vector<std::string> labels;
  if (const Value* list = entry.find("ParkedBy"); list && list->isArray())
    for (const Value& label : list->array())
      if (label.isString()) labels.push_back(label.string());
  return labels;
}

void setParkedBy(Dictionary& entry, const std::vector<std::string>& labels) {
  Array list;
  for (const std::string& label : labels) list.push_back(Value(label));
  entry.set("ParkedBy", Value(std::move(list)));
}

// A missing key or one of another type counts as false, so the restore functions bring back only
// what was positively recorded.
bool flag(const Dictionary& entry, std::string_view key) {
  const Value* value = entry.find(key);
  return value && value->isBoolean() && value->boolean();
}

// The length must exceed 6, the length of ".timer", so the bare suffix is not taken for a timer.
bool isTimer(const std::string& unit) {
  return unit.size() > 6 && unit.compare(unit.size() - 6, 6, ".timer") == 0;
}

// Flattens the path into one file name: "/etc/cron.d/anacron" becomes "etc_cron.d_anacron" in the
// parked folder. Dropping the first character relies on the leading slash that isPlainAbsolutePath
// demands.
std::string parkedCopyOf(const std::string& cronFile) {
  std::string name = cronFile.substr(1);
  std::replace(name.begin(), name.end(), '/', '_');
  return systemPath(kParkedFolder) + "/" + name;
}

// Moves `from` to `to`, copying when they lie on different file systems.
bool moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  // Only EXDEV, the sign of two file systems, leads on to the copy; any other error is final.
  if (errno != EXDEV) {
    complain(errnoText("cannot move " + from + " to " + to));
    return false;
  }
  struct stat st;
  std::string error;
  // The source is unlinked last, once the copy is written in full with the same permission bits,
  // so a failure at any step leaves the original in place.
  std::optional<std::string> content = readSmallFile(from, &error);
  if (!content || lstat(from.c_str(), &st) != 0 ||
      !writeFileAtomically(to, *content, st.st_mode & 07777, &error) || unlink(from.c_str()) != 0) {
    complain("cannot move " + from + " to " + to + (error.empty() ? "" : ": " + error));
    return false;
  }
  return true;
}

bool parkUnit(Dictionary& entry, const std::string& unit, bool booted) {
  // Both questions must be asked before the disable and stop below, which would change the
  // answers. The answers go into the entry for restoreUnit. Without a running systemd nothing can
  // be active, so is-active is not asked.
  bool enabled = systemctlSucceeds({"is-enabled", unit}, true);
  bool active = booted && systemctlSucceeds({"is-active", unit}, true);
  entry.set("WasEnabled", Value(enabled));
  entry.set("WasActive", Value(active));
  bool ok = true;
  if (enabled) ok = systemctlSucceeds({"disable", unit}) && ok;
  // A running service is asked to stop, and not waited for: anacron's stop
  // (SIGUSR1) makes it start no further job, let a running one finish and
  // record it, then exit, which may take as long as a maintenance script.
  if (active && isTimer(unit)) ok = systemctlSucceeds({"stop", unit}) && ok;
  if (active && !isTimer(unit)) ok = systemctlSucceeds({"stop", "--no-block", unit}) && ok;
  return ok;
}

// Replays the two flags from parkUnit: a unit that was disabled or idle when parked stays so. The
// start also needs systemd to be running now, whatever was the case at parking.
bool restoreUnit(const Dictionary& entry, const std::string& unit, bool booted) {
  bool ok = true;
  if (flag(entry, "WasEnabled")) ok = systemctlSucceeds({"enable", unit}) && ok;
  if (flag(entry, "WasActive") && booted) ok = systemctlSucceeds({"start", unit}) && ok;
  return ok;
}

bool parkCronFile(Dictionary& entry, const std::string& cronFile) {
  std::string original = systemPath(cronFile);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as present even when it leads
  // nowhere. An absent file is recorded as such and is a success, and restoreCronFile then creates
  // nothing.
  bool present = lstat(original.c_str(), &st) == 0;
  entry.set("WasPresent", Value(present));
  if (!present) return true;
  if (!makeFolder(systemPath(kParkedFolder))) return false;
  return moveFile(original, parkedCopyOf(cronFile));
}

bool restoreCronFile(const Dictionary& entry, const std::string& cronFile) {
  if (!flag(entry, "WasPresent")) return true;
  std::string original = systemPath(cronFile);
  struct stat st;
  if (lstat(original.c_str(), &st) == 0) {
    // Something was put there meanwhile (a package upgrade): it wins.
    unlink(parkedCopyOf(cronFile).c_str());
    return true;
  }
  return moveFile(parkedCopyOf(cronFile), original);
}

// Adds (park) or removes (restore) `label` as a holder of every part; a
// part is parked by its first holder and restored when its last one goes.
bool switchParts(const std::string& label, const StandsFor& parts, bool park) {
  // The state is read once, changed in memory by handle for each part, and written once at the
  // end.
  Dictionary state = readParkedState();
  bool booted = systemdIsRunning();
  bool ok = true;
  auto handle = [&](const char* group, const std::string& part, auto parkPart, auto restorePart) {
    Dictionary& entry = entryFor(state, group, part);
    std::vector<std::string> holders = parkedBy(entry);
    bool held = std::find(holders.begin(), holders.end(), label) != holders.end();
    if (park) {
      // Unloading the same description twice must not count it twice, or a single load would leave
      // the part parked.
      if (held) return;
      // Only the first holder parks. Later ones must not, because the part is switched off by then
      // and parkPart would overwrite the recorded flags with false. With daily, weekly and monthly
      // unloaded in turn, daily parks and the other two only add their labels.
      if (holders.empty()) ok = parkPart(entry) && ok;
      holders.push_back(label);
      setParkedBy(entry, holders);
      return;
    }
    if (held) holders.erase(std::find(holders.begin(), holders.end(), label));
    if (!holders.empty()) {
      setParkedBy(entry, holders);
      return;
    }
    // An entry without ParkedBy was just made by entryFor, so nothing was parked and nothing is
    // restored. This makes loading a description that was never unloaded free of systemctl calls.
    // The erase below then drops the entry.
    if (entry.contains("ParkedBy")) ok = restorePart(entry) && ok;
    state.find(group)->dictionary().erase(part);
  };
  for (const std::string& unit : parts.units) {
    handle(
        "Units", unit, [&](Dictionary& e) { return parkUnit(e, unit, booted); },
        [&](const Dictionary& e) { return restoreUnit(e, unit, booted); });
  }
  for (const std::string& cron : parts.cronFiles) {
    handle(
        "CronFiles", cron, [&](Dictionary& e) { return parkCronFile(e, cron); },
        [&](const Dictionary& e) { return restoreCronFile(e, cron); });
  }
  // The state is written even when a step failed, so that the flags recorded and the holders added
  // are not lost; the failure still shows in the result.
  return writeParkedState(state) && ok;
}

// ---- The verbs ----------------------------------------------------------------

bool handleDescription(const std::string& path, bool load, bool write) {
  std::optional<Dictionary> description = readDescription(path);
  if (!description) return false;
  const std::string* labelValue = stringValue(*description, "Label");
  if (!labelValue || labelValue->empty()) {
    complain(path + ": no Label");
    return false;
  }
  const std::string label = *labelValue;  // the description changes below
  // Everything is checked before anything changes.
  std::optional<ServiceUnit> unit;
  std::optional<StandsFor> parts;
  // ProgramArguments wins when both keys are there. Exactly one of unit and parts is set after
  // this block, and the last two lines of the function rely on it.
  if (description->contains("ProgramArguments")) {
    if (!(unit = checkedServiceUnit(path, *description, load))) return false;
  } else if (description->contains("StandsFor")) {
    if (!(parts = standsForOf(path, *description))) return false;
  } else {
    complain(path + ": neither ProgramArguments nor StandsFor");
    return false;
  }
  const Value* disabled = description->find("Disabled");
  bool isDisabled = disabled && disabled->isBoolean() && disabled->boolean();
  if (write) {
    // Writes only when the key would change: load wants false and unload wants true. A missing or
    // non-boolean Disabled counts as false, so "load -w" leaves such a file untouched while
    // "unload -w" adds true.
    if (isDisabled != !load) {
      description->set("Disabled", Value(!load));
      if (!writeDescription(path, *description)) return false;
    }
  } else if (load && isDisabled) {
    complain(path + ": the job is disabled (load it with -w)");
    return false;
  }
  if (unit) return load ? loadService(*unit) : unloadService(*unit);
  // Loading the description restores the parts it stands for and unloading parks them, hence the
  // negation.
  return switchParts(label, *parts, !load);
}

}  // namespace

std::optional<std::string> serviceUnitName(const Dictionary& description) {
  const std::string* label = stringValue(description, "Label");
  if (!label) return std::nullopt;
  // For "com.orvane.tolvernd" the last dot is at 10, so the name starts at 11. Without a dot,
  // rfind gives npos, which wraps to 0 when 1 is added, and the whole label is the name. A label
  // that ends in a dot leaves nothing and is refused.
  std::string name = label->substr(label->rfind('.') + 1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isUnitNameCharacter))
    return std::nullopt;
  return name + ".service";
}

std::optional<std::string> serviceUnitText(const Dictionary& description,
                                           const std::string& descriptionPath,
                                           std::string* error) {
  const Value* arguments = description.find("ProgramArguments");
  if (!arguments || !arguments->isArray() || arguments->array().empty()) {
    *error = "ProgramArguments is missing or empty";
    return std::nullopt;
  }
  std::string exec;
  for (const Value& argument : arguments->array()) {
    if (!argument.isString()) {
      *error = "ProgramArguments holds something that is not a string";
      return std::nullopt;
    }
    const std::string& text = argument.string();
    // A newline in an argument would end the ExecStart line and begin a new line of the unit. The
    // cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative where char
    // is signed.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      *error = "ProgramArguments holds a control character";
      return std::nullopt;
    }
    if (!exec.empty()) exec += ' ';
    exec += execWord(text);
  }
  const std::string& program = arguments->array().front().string();
  if (program.empty() || program.front() != '/') {
    *error = "ProgramArguments does not start with an absolute path";
    return std::nullopt;
  }
  const std::string* label = stringValue(description, "Label");
  const std::string* summary = stringValue(description, "ServiceDescription");
  std::string title = summary ? *summary : label ? *label : "service";
  // A ServiceDescription with a control character does not fail the load; the label, or the word
  // "service", takes its place.
  if (std::any_of(title.begin(), title.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    title = label ? *label : "service";
  // The path goes into a comment line of the unit, and a newline in it would end that comment, so
  // control characters become '?'.
  std::string source = descriptionPath;
  std::replace_if(source.begin(), source.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
  return "# Written by the launchctl stand-in from " + source +
         "\n# at every load of that description; edit the description, not this file.\n"
         "[Unit]\n"
         "Description=" + title + "\n"
         "After=dbus.service systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec + "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool systemdIsRunning() {
  struct stat st;
  return lstat(systemPath("/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int runLaunchctl(const std::vector<std::string>& arguments) {
  auto usage = [] {
    fputs("usage: launchctl load|unload [-w] PATH...\n", stderr);
    return 2;
  };
  if (arguments.empty() || (arguments[0] != "load" && arguments[0] != "unload")) return usage();
  bool load = arguments[0] == "load";
  bool write = false;
  std::vector<std::string> paths;
  for (size_t i = 1; i < arguments.size(); ++i) {
    // "-w" may stand anywhere after the verb and applies to all paths, including those before it.
    // Any other argument with a leading dash is a usage error, found before the first description
    // is handled.
    if (arguments[i] == "-w")
      write = true;
    else if (!arguments[i].empty() && arguments[i][0] == '-')
      return usage();
    else
      paths.push_back(arguments[i]);
  }
  if (paths.empty()) return usage();
  bool ok = true;
  // The call comes first so that one failing description does not keep the later ones from being
  // handled.
  for (const std::string& path : paths) ok = handleDescription(path, load, write) && ok;
  return ok ? 0 : 1;
}

}  // namespace tolvern
