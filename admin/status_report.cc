#include "admin/status_report.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <map>

#include "admin/daemon_service.h"
#include "platform/getpath.h"
#include "admin/install_tool.h"
#include "jobs/job_controller.h"
#include "jobs/probes.h"
#include "platform/atomic_file.h"
#include "platform/calendar_date.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"

#ifndef TOLVERN_BUILD_UNIX_TIME
// Without a value from the build, this equals the reference instant of CalendarDate, so the report
// shows build ID 0.
#define TOLVERN_BUILD_UNIX_TIME 978307200
#endif

namespace tolvern {
namespace {

constexpr char kNull[] = "(null)";

// The pointer returned may point into the optional passed in. A temporary lives until the end of
// the logging call that uses it, but the result must not be kept beyond that statement.
const char* orNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : kNull;
}

// One os-release value: quotes removed, backslash escapes inside double
// quotes taken literally.
std::string osReleaseValue(std::string_view raw) {
  // The length check keeps a lone quote character from matching itself as both opening and closing
  // quote. Text with unmatched quotes is returned unchanged.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Skips the backslash and keeps what follows, so say \"hi\" becomes say "hi". A backslash in
      // last place has nothing to escape and is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return std::string(raw);
}

// "Disabled" of the service's job description decides: enabled only when it
// is present and false.
bool serviceEnabled(const std::string& descriptionPath) {
  std::optional<std::string> text = readSmallFile(descriptionPath, nullptr);
  Value description;
  // A description that can't be read or parsed counts as disabled, just like one without the key.
  if (!text || !parseXmlPropertyList(*text, &description, nullptr) || !description.isDictionary())
    return false;
  const Value* disabled = description.dictionary().find("Disabled");
  return disabled && disabled->isNumber() && !disabled->asBool();
}

void logJob(ComOrvaneScheduledJob& job, const CalendarDate& now) {
  logMessage("Job: %s", orNull(job.jobName()));
  logMessage("\tCommand: %s", job.scriptCommand().c_str());
  logMessage("\tLast run: %s", job.lastRunDateMerged().description().c_str());
  logMessage("\tRuns only when idle: %d", job.waitForIdle() ? 1 : 0);
  logMessage("\tRuns on battery power: %d", job.runOnBattery());
  logMessage("\tDue: %d", job.isDue() ? 1 : 0);
  std::optional<CalendarDate> scheduled;
  // A job without a scheduler leaves the date absent and prints as "(null)".
  if (job.scheduler()) scheduled = job.scheduler()->lastScheduledDateBefore(now);
  logMessage("\tLast scheduled: %s", scheduled ? scheduled->description().c_str() : kNull);
}

const char* powerLine(int32_t state) {
  if (state == kPowerSourceMains) return "Plugged in";
  if (state == kPowerSourceBattery) return "Running on batteries";
  return "Not a battery system";
}

void logToolFile() {
  logMessage("TolvernTool status:");
  struct stat st;
  // stat follows symbolic links, so the figures describe the file the link leads to, not the link
  // itself.
  bool found = stat(systemPath(kToolLinkPath).c_str(), &st) == 0;
  std::optional<std::string> owner, group, modified;
  if (found) {
    // An ID with no account entry leaves the name absent. The text is copied because the library
    // may reuse its record on a later lookup.
    if (struct passwd* pw = getpwuid(st.st_uid)) owner = pw->pw_name;
    if (struct group* gr = getgrgid(st.st_gid)) group = gr->gr_name;
    // Shifts Unix seconds to the reference instant: 1704164645 - 978307200 = 725857445, which is
    // 2024-01-02 03:04:05 UTC.
    modified = CalendarDate(static_cast<double>(st.st_mtim.tv_sec) - kReferenceInstantUnixSeconds)
                   .description();
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so mode 04711
  // prints as 4711.
  logMessage("\tpermissions: %o", found ? static_cast<unsigned>(st.st_mode & 07777) : 0u);
  logMessage("\towner: %s", orNull(owner));
  logMessage("\tgroup: %s", orNull(group));
  logMessage("\tsize: %lld", found ? static_cast<long long>(st.st_size) : 0LL);
  logMessage("\tmodification date: %s", orNull(modified));
}

}  // namespace

std::optional<OsRelease> readOsRelease(const std::string& path) {
  std::optional<std::string> text = readSmallFile(path, nullptr);
  if (!text) return std::nullopt;
  std::map<std::string, std::string, std::less<>> fields;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    // The name ends at the first equals sign, so a value may contain more of them. A repeated name
    // keeps its last value.
    fields[std::string(line.substr(0, equals))] = osReleaseValue(line.substr(equals + 1));
  }
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  OsRelease release{field("NAME"), field("VERSION_ID"), field("BUILD_ID")};
  // Applies only when BUILD_ID is absent; one that is present but empty stays.
  if (!release.build) release.build = field("VERSION_CODENAME");
  return release;
}

bool printStatusReport() {
  // The probes' failures show in the report's own texts, every time.
  const ProbeFailureReporting reporting = probeFailureReporting();
  setProbeFailureReporting(ProbeFailureReporting::kStatusReportTexts);
  const int64_t buildUnixTime = TOLVERN_BUILD_UNIX_TIME;
  const int32_t buildId =
      static_cast<int32_t>(buildUnixTime - static_cast<int64_t>(kReferenceInstantUnixSeconds));
  logMessage("Tolvern version: %s", kToolVersion);
  logMessage("Build ID: %d", buildId);
  logMessage("Build date: %s", CalendarDate(static_cast<double>(buildId)).description().c_str());
  logMessage("Path to self: %s", orNull(executablePath()));

  ComOrvaneJobController controller;
  // A store that cannot be read is reported as such (the store logs why),
  // never as an empty list of jobs.
  const bool storeRead = controller.readJobsFromPrefs();

  DaemonService& service = daemonService();
  logLine(service.daemonIsRunning() ? "Tolvern is running" : "Tolvern is not running");
  logLine(serviceEnabled(service.launchdPlistPath()) ? "Tolvern enabled" : "Tolvern disabled");
  logMessage("Tolvern PID file PID: %d", service.pidFilePID());

  std::optional<OsRelease> os = readOsRelease(systemPath("/etc/os-release"));
  if (!os) os = readOsRelease(systemPath("/usr/lib/os-release"));
  if (os) logMessage("OS Version: %s %s (%s)", orNull(os->name), orNull(os->version), orNull(os->build));

  const CalendarDate now = CalendarDate::date();
  for (ComOrvaneScheduledJob* job : controller.jobEnumerator()) logJob(*job, now);

  logLine("Checking history entries that should be expired (but not expiring):");
  controller.expireOldHistoryInfo();

  logLine(powerLine(powerSourceState()));
  logMessage("Idle time in ms: %d", idleTimeMilliseconds());
  logToolFile();
  setProbeFailureReporting(reporting);
  return storeRead;
}

}  // namespace tolvern
