/*
 * Builds the dictionaries that announce trouble with a job and turns such a dictionary back into
 * words for a person. runWentWrongNotice() and pastDeadlineNotice() leave out details that are not
 * known, and the reading side checks the type of each value, so a missing or mistyped detail leads
 * to more general words or none. noticeText() picks the entry of kKinds that matches the kind,
 * lets it write the summary and body, and then fills in the ids itself. Result words come from
 * runOutcomeName() on both sides, which keeps writer and reader in step.
 */
#include "jobs/job_notice.h"

#include <stdio.h>
#include <string.h>

namespace tolvern {
namespace {

// Null when the key is absent or holds another type. The pointer leads into the dictionary, so it
// must not outlive it.
const std::string* stringAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isString() ? &v->string() : nullptr;
}

std::optional<int64_t> integerAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  if (!v || !v->isInteger()) return std::nullopt;
  return v->asInt64();
}

// For 9 sigabbrev_np() gives "KILL", hence "SIGKILL"; 200 is out of range and reads "signal 200".
// The range is checked before the cast, since 4294967305 would otherwise narrow to 9 and read as
// SIGKILL.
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
  // Comes before the exit status because a run that never started can carry one too, such as 127,
  // which must not be shown as the program's own.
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

// A missing, zero or negative count falls back to words that still fit after "It has been due
// for"; 1 gives "1 day or more" and 7 gives "7 days or more".
std::string daysText(const Dictionary& notice) {
  const int64_t days = integerAt(notice, "deadlineDays").value_or(0);
  if (days <= 0) return "longer than its deadline";
  return std::to_string(days) + (days == 1 ? " day" : " days") + " or more";
}

// Pads to the sixteen lowercase digits that noticeText() insists on: 0x12 becomes
// "0000000000000012". The buffer has one more byte for the terminating NUL.
std::string runIDText(uint64_t runID) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(runID));
  return hex;
}

// The lambdas capture nothing, so they convert to the plain function pointers of Kind. They leave
// both ids empty for noticeText() to fill.
constexpr Kind kKinds[] = {
    {kNoticeRunWentWrong,
     [](const std::string& jobName, const Dictionary& notice) {
       return NoticeText{summaryOf(jobName, notice),
                         howItEnded(notice) + " Its log and the run's history are in Tolvern Settings.",
                         {},
                         {}};
     }},
    {kNoticePastDeadline,
     [](const std::string& jobName, const Dictionary& notice) {
       const Value* neverRan = notice.find("neverRan");
       const std::string why = neverRan && neverRan->isBoolean() && neverRan->asBool()
                                   ? "It has never run"
                                   : "It has been due for " + daysText(notice);
       return NoticeText{jobName + " runs past its deadline",
                         why + ", so it runs now without waiting for the computer to be idle.",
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
  if (run.start.runID != 0) notice.set("runID", runIDText(run.start.runID));
  if (run.end) {
    notice.set("result", runOutcomeName(run.end->result));
    // At most one of the two is sent: a signal wins, and an exit status of -1 without a signal
    // sends neither.
    if (run.end->signal != 0) {
      notice.set("signal", run.end->signal);
    } else if (run.end->exitStatus >= 0) {
      notice.set("exitStatus", run.end->exitStatus);
    }
  }
  return notice;
}

Dictionary pastDeadlineNotice(const std::string& jobID, const std::string& jobName, int64_t days,
                              uint64_t runID, bool neverRan) {
  Dictionary notice{{"kind", kNoticePastDeadline}, {"jobID", jobID}, {"jobName", jobName},
                    {"deadlineDays", days}};
  if (neverRan) notice.set("neverRan", true);
  if (runID != 0) notice.set("runID", runIDText(runID));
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
