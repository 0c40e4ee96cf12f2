/*
 * Works TolvernTool for a front-end and reports each outcome as a bool and, on failure, a sentence
 * in *error. The commands go through run(), which obtains the authorization when asked to, then
 * serves the pane link when asked to, then starts the tool and keeps its result in lastResult_.
 * With -r the tool fills configuration_ through the link, and with -w it takes the edited list
 * from there, so loadJobs() normally comes before storeConfiguration(). The link and the
 * authorization object stay with the Frontend between commands. The two readStored functions use
 * no tool and read the preferences directly.
 */
#include "frontend/frontend.h"

#include <string.h>

#include "admin/pane_contract.h"
#include "frontend/pane_server.h"
#include "jobs/job_controller.h"
#include "jobs/probes.h"
#include "jobs/product_settings.h"
#include "platform/distributed_notification_center.h"
#include "platform/preferences.h"
#include "platform/run_loop.h"

namespace tolvern::frontend {

// The default path is asked of frontend::toolPath() by its qualified name, since the member
// toolPath() hides it here. pane_ is built on configuration_, which the class declares before it
// and which therefore exists already.
Frontend::Frontend(FrontendOptions options)
    : options_(std::move(options)),
      toolPath_(options_.toolPath.empty() ? frontend::toolPath() : options_.toolPath),
      pane_(configuration_) {}

// Defined where pane_server.h is included: deleting server_ needs the complete PaneServer type.
Frontend::~Frontend() = default;

bool Frontend::ensureServing(std::string* error) {
  // A link still being served is kept for the next command; one that has stopped is replaced by a
  // new one.
  if (server_ && server_->serving()) return true;
  server_ = options_.linkName
                ? PaneServer::start(pane_, *options_.linkName, error, options_.busAddress)
                : PaneServer::startUnderFreshName(pane_, error, options_.busAddress);
  return server_ != nullptr;
}

// The commands ask this before run(), so a tool that could not act is reported before anyone is
// asked for a password.
bool Frontend::ensureRoot(std::string* error) const {
  if (toolRunsAsRoot(toolPath_)) return true;
  *error = "TolvernTool at " + toolPath_ +
           " is not set-user-ID root, so it would not act (try: tolvernctl repair)";
  return false;
}

void Frontend::explainUnprivilegedFailure(std::string* error) const {
  if (toolRunsAsRoot(toolPath_)) return;
  // The system bus lets only root call a front-end, so a tool that lost its
  // set-user-ID bit cannot hand over the job list either.
  *error += " (TolvernTool at " + toolPath_ + " is not set-user-ID root; try: tolvernctl repair)";
}

bool Frontend::run(std::vector<std::string> arguments, bool authorized, bool servePane,
                   std::string input, const std::function<void()>& progress,
                   std::string* error) {
  ToolRequest request;
  request.arguments = std::move(arguments);
  request.input = std::move(input);
  request.progress = progress;
  request.errorOutput = logOutput_;
  if (authorized) {
    // The authorization comes before the link, so a refusal opens no link and starts no tool.
    // lastResult_ then still describes the run before.
    if (!authorization_.obtain(options_.interactive, error)) return false;
    request.authorization = authorization_.externalForm();
  }
  if (servePane) {
    if (!ensureServing(error)) return false;
    // The request only borrows the server; server_ owns it and keeps it while the tool runs.
    request.pane = server_.get();
  }
  lastResult_ = runTool(toolPath_, request);
  // The form is a secret: no copy of it outlives the run.
  if (request.authorization)
    explicit_bzero(request.authorization->bytes, kAuthorizationExternalFormLength);
  if (lastResult_.succeeded()) return true;
  *error = describeFailure(lastResult_);
  return false;
}

bool Frontend::loadJobs(std::string* error) {
  // Both are emptied first, so a list from an earlier load can neither pass for the new one below
  // nor be stored after a failed load.
  configuration_.jobs.reset();
  configuration_.jobsAsRead.reset();
  if (!run({"-r"}, false, true, "", nullptr, error)) {
    explainUnprivilegedFailure(error);
    return false;
  }
  // The tool can end successfully without having handed a list over, so its exit status alone does
  // not settle it.
  if (!configuration_.jobs) {
    *error = "TolvernTool sent no job list";
    return false;
  }
  return true;
}

bool Frontend::storeConfiguration(std::string* error) {
  // Only a missing list is refused; an empty one is stored like any other.
  if (!configuration_.jobs) {
    *error = "there is no job list to store";
    return false;
  }
  if (!ensureRoot(error) || !run({"-w"}, true, true, "", nullptr, error)) return false;
  announceStoredChange();
  return true;
}

void Frontend::announceStoredChange() {
  RunLoop& loop = currentRunLoop();
  std::unique_ptr<DistributedNotificationCenter> center =
      options_.busAddress ? std::make_unique<DistributedNotificationCenter>(loop, *options_.busAddress)
                          : std::make_unique<DistributedNotificationCenter>(loop);
  center->postNotificationName(pane::kPrefsUpdated);
}

bool Frontend::prepareAuthorized(std::string* error) {
  return ensureRoot(error) && authorization_.obtain(options_.interactive, error);
}

bool Frontend::runJob(const std::string& jobId, const std::function<void()>& progress,
                      std::string* error) {
  // The job's id reaches the tool as its input, not as an argument; stopJob() does the same.
  return ensureRoot(error) && run({"-x"}, true, false, jobId, progress, error);
}

bool Frontend::stopJob(const std::string& jobId, std::string* error) {
  return ensureRoot(error) && run({"-k"}, true, false, jobId, nullptr, error);
}

bool Frontend::setServiceState(bool on, std::string* error) {
  return ensureRoot(error) && run({"-d", on ? "1" : "0"}, true, false, "", nullptr, error);
}

// There is no ensureRoot() here: it would refuse a tool without its set-user-ID bit by advising
// this very command.
bool Frontend::repair(std::string* error) { return run({"-R"}, true, false, "", nullptr, error); }

bool Frontend::install(std::string* error) {
  return ensureRoot(error) && run({"-S"}, true, false, "", nullptr, error);
}

std::optional<std::vector<std::string>> Frontend::statusReport(std::string* error) {
  if (!run({"-c"}, false, false, "", nullptr, error)) return std::nullopt;
  // The report arrives on the tool's error output. Probe texts are removed before the empty lines
  // at the end, because removing them can leave further empty lines last.
  std::vector<std::string> lines = logMessages(lastResult_.errorOutput);
  // The probes' failure texts are the tool's, not report lines for people.
  std::erase_if(lines, [](const std::string& line) { return isProbeFailureText(line); });
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

StoredSettings Frontend::readStoredSettings() {
  StoredSettings settings;
  Preferences store(Preferences::domainFilePath());
  if (std::optional<Value> v = store.copyValue(kNotifyOnFailureKey); v && v->isBoolean())
    settings.notifyOnFailure = v->asBool();
  settings.metricsFile = kDefaultMetricsFile;
  // A stored value that whyNotAMetricsFile() objects to is passed over, and the default path set
  // above stays.
  if (std::optional<Value> v = store.copyValue(kMetricsFileKey); v && !whyNotAMetricsFile(*v)) {
    settings.metricsFile = v->string();
    // "default" stores the default's path: it is the default all the same.
    settings.metricsFileIsDefault = settings.metricsFile == kDefaultMetricsFile;
  }
  return settings;
}

StoredHistory Frontend::readStoredHistory() {
  StoredHistory history;
  Preferences store(Preferences::domainFilePath());
  if (std::optional<Value> v = store.copyValue(kHistoryAutoExpireEnableKey); v && v->isNumber())
    history.expireEnabled = v->asBool();
  if (std::optional<Value> v = store.copyValue(kHistoryExpireTimeKey); v && v->isNumber())
    history.expireDays = v->asInt64();
  // The expiry settings are read before the entries, so they are returned even when no history
  // list is stored.
  std::optional<Value> entries = store.copyValue(kJobHistoryKey);
  if (!entries || !entries->isArray()) return history;
  for (const Value& entry : entries->array()) {
    if (!entry.isDictionary()) continue;
    const Value* date = entry.dictionary().find("Date");
    const Value* message = entry.dictionary().find("Message");
    // An entry without a proper date or message is skipped by itself; the others are still
    // returned.
    if (!date || !date->isDate() || !message || !message->isString()) continue;
    history.entries.push_back({CalendarDate(date->date()), message->string()});
  }
  return history;
}

}  // namespace tolvern::frontend
