/*
 * Turns job notices from the system bus into desktop notifications, and a click on one into a
 * settings window for that run. start() connects the desktop side before it listens for notices,
 * and run() then lasts until the session bus is lost. onNotice records what it showed in two maps,
 * which the closed handler trims: shown_ leads from a click to its run, shownForJob_ from a job to
 * the notification its next notice replaces.
 */
#include "notify/notify_agent.h"

#include <algorithm>

#include "jobs/job_notice.h"
#include "jobs/product_settings.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/task.h"

namespace tolvern::notify {

NotifyAgent::NotifyAgent(RunLoop& loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      system_(loop, options_.systemBus.value_or("")),
      desktop_(loop, options_.sessionBus) {}

NotifyAgent::~NotifyAgent() { system_.removeObserver(this); }

bool NotifyAgent::start(std::string* error) {
  if (!desktop_.connect(error)) return false;
  desktop_.setActionHandler([this](uint32_t id) { openRun(id); });
  desktop_.setClosedHandler([this](uint32_t id) {
    shown_.erase(id);
    // This map is keyed by job, so the id has to be sought among the values. Left behind, it would
    // have the next notice replace a closed notification.
    std::erase_if(shownForJob_, [id](const auto& entry) { return entry.second == id; });
  });
  desktop_.setLostHandler([this] { loop_.stop(); });
  system_.setReconnectWhenLost(true);
  // Failure here does not fail start(): reconnecting was switched on just before, so the agent
  // goes on and waits.
  if (!system_.addObserver(this, [this](const DistributedNotification& n) { onNotice(n); },
                           kJobNoticeNotification))
    logMessage("No system bus yet (%s); notices are heard once it is there",
               system_.lastError().c_str());
  // Taken last: whoever sees the name can count on the agent listening.
  return desktop_.claimName(kAgentBusName, error);
}

void NotifyAgent::run() { loop_.run(); }

bool NotifyAgent::notifying() const {
  // Read afresh, so a change of the setting counts at once.
  Preferences store(Preferences::domainFilePath());
  std::optional<Value> setting = store.copyValue(kNotifyOnFailureKey);
  // Only a stored boolean false silences the agent; a missing setting or one of another type
  // counts as on.
  return !setting || !setting->isBoolean() || setting->asBool();
}

void NotifyAgent::onNotice(const DistributedNotification& notice) {
  if (!notice.senderUid || *notice.senderUid != 0) {
    if (notice.senderUid)
      logMessage("Ignoring a notice from user %u: only root's runners tell of jobs",
                 static_cast<unsigned>(*notice.senderUid));
    else
      logMessage("Ignoring a notice from a sender the bus could not name");
    return;
  }
  if (!notice.userInfo) return;
  std::optional<NoticeText> text = noticeText(*notice.userInfo);
  if (!text || !notifying()) return;
  DesktopNotifier::Notice shown{text->summary, text->body, 0, "Show the run"};
  if (auto before = shownForJob_.find(text->jobID); before != shownForJob_.end())
    shown.replaces = before->second;
  std::string error;
  std::optional<uint32_t> id = desktop_.show(shown, &error);
  if (!id) {
    logMessage("Cannot tell of %s: %s", text->summary.c_str(), error.c_str());
    return;
  }
  // Usually the server keeps the id: replacing 7 returns 7, and a click then opens the newer run.
  // If it returns 9 instead, the entry for 7 is dropped and the job now points to 9.
  if (shown.replaces != 0 && shown.replaces != *id) shown_.erase(shown.replaces);
  shown_[*id] = text->runID;
  shownForJob_[text->jobID] = *id;
}

void NotifyAgent::openRun(uint32_t id) {
  auto found = shown_.find(id);
  if (found == shown_.end()) return;  // not one of ours
  auto task = std::make_unique<Task>();
  task->setLaunchPath(options_.settingsProgram);
  std::vector<std::string> arguments;
  if (found->second) arguments = {"--run", *found->second};
  task->setArguments(arguments);
  task->setNewSession(true);
  // The handler needs the plain pointer because the unique_ptr is moved into started_ below. It is
  // used there just to find the entry.
  Task* raw = task.get();
  task->setTerminationHandler([this, raw](Task&) {
    // Let go of it once its end has been delivered.
    loop_.performOnLoop([this, raw] {
      std::erase_if(started_, [raw](const std::unique_ptr<Task>& t) { return t.get() == raw; });
    });
  });
  std::string error;
  // A task that did not launch is destroyed on return and never enters started_.
  if (!task->launch(&error)) {
    logMessage("Cannot open %s: %s", options_.settingsProgram.c_str(), error.c_str());
    return;
  }
  started_.push_back(std::move(task));
}

}  // namespace tolvern::notify
