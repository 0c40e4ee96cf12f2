#include "jobs/job_notice.h"

#include <stdio.h>
#include <string.h>

namespace tolvern {
namespace {

const std::string* stringAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isString() ? &v->string() : nullptr;
}

std::optional<int64_t> integerAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  if (!v || !v->isInteger()) return std::nullopt;
  return v->asInt64();
}

std::string signalName(int64_t number) {
  const char* abbreviation = number > 0 && number < 128 ? sigabbrev_np(static_cast<int>(number)) : nullptr;
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
}

// How the run ended, in a sentence.
std::string howItEnded(const Dictionary& notice) {
  const std::string* result = stringAt(notice, "result");
  const std::optional<int64_t> status = integerAt(notice, "exitStatus");
  const std::optional<int64_t> signal = integerAt(notice, "signal");
  if (result && *result == runOutcomeName(RunOutcome::Killed) && signal)
    return "It was killed by " + signalName(*signal) + ".";
  if (result && *result == runOutcomeName(RunOutcome::NotStarted))
    return "Its program could not be started.";
  if (status) return "Its program ended with exit status " + std::to_string(*status) + ".";
  return "It did not end well.";
}

std::string summaryOf(const std::string& name, const Dictionary& notice) {
  const std::string* result = stringAt(notice, "result");
  if (result && *result == runOutcomeName(RunOutcome::Killed)) return name + " was killed";
  if (result && *result == runOutcomeName(RunOutcome::NotStarted)) return name + " could not start";
  return name + " failed";
}

// Each kind a reader knows and its words.
struct Kind {
  const char* name;
  NoticeText (*words)(const std::string& jobName, const Dictionary& notice);
};

constexpr Kind kKinds[] = {
    {kNoticeRunWentWrong,
     [](const std::string& jobName, const Dictionary& notice) {
       return NoticeText{summaryOf(jobName, notice),
                         howItEnded(notice) + " Its log and the run's history are in Tolvern Settings.",
                         {},
                         {}};
     }},
};

}  // namespace

bool runEndCallsForNotice(RunOutcome result) {
  return result == RunOutcome::Failed || result == RunOutcome::Killed ||
         result == RunOutcome::NotStarted;
}

Dictionary runWentWrongNotice(const std::string& jobID, const std::string& jobName,
                              const RunRecord& run) {
  Dictionary notice{{"kind", kNoticeRunWentWrong}, {"jobID", jobID}, {"jobName", jobName}};
  if (run.start.runID != 0) {
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(run.start.runID));
    notice.set("runID", std::string(hex));
  }
  if (run.end) {
    notice.set("result", runOutcomeName(run.end->result));
    if (run.end->signal != 0) {
      notice.set("signal", run.end->signal);
    } else if (run.end->exitStatus >= 0) {
      notice.set("exitStatus", run.end->exitStatus);
    }
  }
  return notice;
}

std::optional<NoticeText> noticeText(const Dictionary& notice) {
  const std::string* kind = stringAt(notice, "kind");
  const std::string* jobID = stringAt(notice, "jobID");
  if (!kind || !jobID) return std::nullopt;
  const std::string* name = stringAt(notice, "jobName");
  const std::string shown = name && !name->empty() ? *name : "A maintenance job";
  for (const Kind& k : kKinds) {
    if (*kind != k.name) continue;
    NoticeText text = k.words(shown, notice);
    text.jobID = *jobID;
    // Handed to a program as an argument: sixteen hex digits, or nothing.
    if (const std::string* run = stringAt(notice, "runID");
        run && run->size() == 16 && run->find_first_not_of("0123456789abcdef") == std::string::npos)
      text.runID = *run;
    return text;
  }
  return std::nullopt;
}

}  // namespace tolvern
