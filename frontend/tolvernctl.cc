/*
 * Turns a command line into one command's output and exit status. runTolvernctl reads the leading
 * options, finds the command in a table, parses the rest, and hands the result to a handler of a
 * Ctl object built for that one call. A handler that works on jobs loads the job list first, then
 * reads or edits the loaded array, and a change takes effect when the configuration is stored.
 * Results leave as either text or JSON, never both, while errors go to the error stream and, with
 * --json, to the output as well. Output of paged commands is gathered in memory and shown after
 * the handler has returned.
 */
#include "frontend/tolvernctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "admin/pane_contract.h"
#include "daemon/tolvern_daemon.h"
#include "frontend/frontend.h"
#include "frontend/job_edit.h"
#include "frontend/job_summary.h"
#include "frontend/json.h"
#include "frontend/run_history.h"
#include "frontend/running_jobs.h"
#include "frontend/terminal_output.h"
#include "frontend/text_table.h"
#include "frontend/tolvernctl_args.h"
#include "jobs/managed_jobs.h"
#include "jobs/probes.h"
#include "jobs/product_settings.h"
#include "platform/atomic_file.h"
#include "platform/plist_xml.h"
#include "platform/unique_fd.h"

namespace tolvern::frontend {
namespace {

// The exit statuses scripts rely on. A refusal (2) means the request itself was not acceptable,
// such as a bad option, an unknown job or a change the checks reject; a failure (1) means an
// acceptable request could not be carried out.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;
constexpr int kJobWentWrong = 3;  // run: the job ran and failed, was killed or could not start

// Goes to the output when help is asked for, but to the error stream with status 2 when no command
// is given. It is kept by hand beside the command table, so a new command has to be added in both
// places to be listed.
constexpr char kUsage[] =
    "Usage: tolvernctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  status               the daemon, the service switch, power, idle, the next due job\n"
    "  list                 every job: schedule, last run, next due, conditions, state\n"
    "  show JOB             one job in full\n"
    "  add --name NAME --program PATH --log PATH [JOB OPTIONS]\n"
    "                       add a job (every day unless --schedule says otherwise)\n"
    "  edit JOB [JOB OPTIONS]\n"
    "                       change the fields given, keep the rest\n"
    "  remove JOB           remove a job\n"
    "  enable JOB, disable JOB\n"
    "  run JOB              run a job now and show its log while it runs\n"
    "  stop JOB             stop a job that runs now (its program and all it started)\n"
    "  log JOB              print a job's log file\n"
    "  history [--since DATE] [--messages]\n"
    "                       the runs, newest first (or the history's messages)\n"
    "  service on|off       switch the background service on or off\n"
    "  settings [--notify-on-failure yes|no] [--metrics-file PATH|default|none]\n"
    "                       failure notices and the run metrics' file\n"
    "  repair               repair the installation (set-user-ID tool, link, service)\n"
    "  report               the tool's status report\n"
    "  help [COMMAND]       this text, or a command's\n"
    "\n"
    "Options (before or after the command):\n"
    "  --json               print JSON for scripts\n"
    "  --no-pager           never show long output through a pager\n"
    "  --full               cut nothing to fit the terminal's width\n"
    "  --no-ask             never ask for a password (an administrator authorization\n"
    "                       must be at hand)\n"
    "  --tool PATH          the TolvernTool to use\n"
    "\n"
    "JOB is a job's name (in any letter case) or its id. Commands that change\n"
    "something ask for an administrator's password (polkit), each command once, on\n"
    "the terminal of a login session. On a terminal, long output goes through\n"
    "$PAGER (else less), and states show in colour unless NO_COLOR is set.\n";

// helpText appends this to the help of commands whose entry sets jobOptions, so add and edit share
// one description of their options.
constexpr char kJobOptionsHelp[] =
    "Job options:\n"
    "  --name NAME             the job's name (unique)\n"
    "  --schedule KIND         interval, weekly, monthly or wake\n"
    "  --days DAYS             interval: every DAYS days (1 or more); weekly: weekdays\n"
    "                          0 to 6 or sun..sat, e.g. mon,thu or mon-fri; monthly:\n"
    "                          days 1 to 31, e.g. 1,15 or 1-7\n"
    "  --program PATH          the program to run (an absolute path)\n"
    "  --arg ARG               one argument (repeat for more; replaces the old ones)\n"
    "  --no-args               no arguments\n"
    "  --log PATH              the log file (an absolute path; a job needs one)\n"
    "  --wait-idle yes|no      wait until the user has been idle\n"
    "  --idle-seconds N        ...for N seconds (0 to 2147483647)\n"
    "  --battery yes|no        run on battery power too\n"
    "  --wake-to-run yes|no    wake the computer from sleep (on mains power) for the\n"
    "                          job's due day (not for a job run after each wake)\n"
    "  --enabled yes|no        whether the job runs at all\n"
    "  --config KEY=VALUE      a configuration value for the job (repeatable)\n"
    "  --unset-config KEY      remove one; --clear-config removes them all\n"
    "  --config-file NAME      the job's configuration file; --no-config-file for none\n"
    "  --deadline-days N       once due for N days (1 to 3650), run without waiting\n"
    "                          for idle (still not on battery unless --battery yes);\n"
    "                          none for no deadline\n"
    "  --time-limit SECONDS    stop a run that has run this long (1 to 31622400; time\n"
    "                          paused or asleep does not count); none for no limit\n"
    "  --retries N             try a failed run again up to N times (1 to 100)\n"
    "                          before the job waits for its next day; none for no\n"
    "                          retries\n"
    "  --retry-delay SECONDS   wait this long before each try again (0 to 86400;\n"
    "                          default: 60)\n";

// One command's help. The strings are literals, so plain pointers to them stay valid for the whole
// program.
struct CommandHelp {
  const char* usage;
  const char* text;
  // Set for add and edit, whose help then goes on with the shared list of job options.
  bool jobOptions = false;
};

// Help texts by command name. The keys are matched with those of commandTable by name alone:
// "help" has a text here but no handler there, and "names" has a handler but no text, so asking
// for its help is refused.
const std::map<std::string, CommandHelp>& commandHelp() {
  static const std::map<std::string, CommandHelp> help = {
      {"status", {"tolvernctl status", "Whether the daemon runs, whether the service is switched on, the\n"
                                       "power source, the idle time and the next job due.\n"}},
      {"list", {"tolvernctl list", "Every job with its schedule in words, its last run, when it is next\n"
                                   "due, whether it is enabled, how long it waits for an idle user (IDLE),\n"
                                   "whether it runs on battery power or waits for mains (BATTERY), whether\n"
                                   "it wakes the computer for its due days (WAKES, where a job does), and\n"
                                   "whether it runs now or is paused (and why), could not start, or is\n"
                                   "overdue (due for longer than its deadline: it no longer waits for\n"
                                   "idle). On a terminal the table fits its width: names and schedules are\n"
                                   "cut (--full keeps them whole), and the conditions are left out where\n"
                                   "there is no room (show tells them).\n"}},
      {"show", {"tolvernctl show JOB", "Every field of one job.\n"}},
      {"add", {"tolvernctl add --name NAME --program PATH --log PATH [JOB OPTIONS]",
               "Adds a job. It runs every day, waits for 300 idle seconds and holds\n"
               "back on battery unless the options say otherwise. A job the tool would\n"
               "not start is refused, naming the field and why (no log file, a log\n"
               "folder that is not there or that others may write to, a program that\n"
               "is not executable or that another user could replace); a program that\n"
               "is not there yet is stored with a warning.\n", true}},
      {"edit", {"tolvernctl edit JOB [JOB OPTIONS]",
                "Changes the fields given and keeps the others. What it changes is\n"
                "checked as add checks it; a change that is refused stores nothing.\n", true}},
      {"remove", {"tolvernctl remove JOB", "Removes the job.\n"}},
      {"enable", {"tolvernctl enable JOB", "Lets the job run by its schedule.\n"}},
      {"disable", {"tolvernctl disable JOB", "Keeps the job from running by its schedule.\n"}},
      {"run", {"tolvernctl run JOB", "Runs the job now, whatever its schedule, and shows its log file while\n"
                                     "it runs. A job that runs already (by the daemon or anyone) is not\n"
                                     "started again. A run that fails, is killed or cannot start is\n"
                                     "told as such and ends the command with exit status 3.\n"}},
      {"stop", {"tolvernctl stop JOB",
                "Stops the job that runs now, whoever runs it (the daemon, or a run of\n"
                "tolvernctl or the settings window): its program and everything it started\n"
                "are asked to end (SIGTERM; a paused job is continued so it can; what is\n"
                "still there 20 seconds later is killed), and the history records that it\n"
                "was stopped. Waits until it has ended.\n"}},
      {"log", {"tolvernctl log JOB", "Prints the job's log file (its last run's output).\n"}},
      {"history", {"tolvernctl history [--since DATE] [--messages]",
                   "The runs, newest first: when each started and ended, how long it took\n"
                   "and was paused, the job and how it ended (succeeded, failed with its\n"
                   "exit status, killed by a signal, could not start, interrupted, stopped,\n"
                   "running); \"!\" marks a run that went wrong. --messages prints the\n"
                   "history's messages instead, oldest first. DATE is YYYY-MM-DD, optionally\n"
                   "with HH:MM, or today or yesterday.\n"}},
      {"service", {"tolvernctl service on|off",
                   "Switches the background service on or off. While it is on it runs the\n"
                   "system's daily, weekly and monthly maintenance in place of anacron.\n"}},
      {"settings", {"tolvernctl settings [--notify-on-failure yes|no] [--metrics-file PATH|default|none]",
                    "Shows the product's settings, or changes those given: whether the people\n"
                    "logged in to a desktop are told when a run goes wrong, and where the run\n"
                    "metrics for Prometheus' node exporter go (a file ending in .prom; written\n"
                    "only where its folder exists).\n"}},
      {"repair", {"tolvernctl repair",
                  "Runs TolvernTool with privileges to make it set-user-ID root again and\n"
                  "to restore its link and the service's job description.\n"}},
      {"install", {"tolvernctl install",
                   "Runs TolvernTool -S (as root): what the package's scripts do after\n"
                   "installing.\n"}},
      {"report", {"tolvernctl report", "The tool's own status report (TolvernTool -c).\n"}},
      {"help", {"tolvernctl help [COMMAND]",
                "The usage of tolvernctl, or of COMMAND (as tolvernctl COMMAND --help).\n"}},
  };
  return help;
}

// The options every command takes.
struct GlobalOptions {
  bool json = false;
  bool noPager = false;
  /// Nothing cut to fit the terminal.
  bool full = false;
  // Filled by takeGlobalOption (--no-ask, --tool) and passed on to the Frontend when the Ctl is
  // built, so these options have to be read before that.
  FrontendOptions frontend;
};

// Carries out one command. The streams are held by reference and must outlive the object; when
// output is gathered for a pager, out_ is the gathering buffer and not the terminal.
class Ctl {
 public:
  Ctl(std::ostream& out, std::ostream& err, const GlobalOptions& options, const OutputTarget& target)
      : out_(out), err_(err), json_(options.json), frontend_(options.frontend) {
    frontend_.setLogOutputHandler(nullptr);
    // No width means that renderTable cuts nothing and leaves no column out, which is what --full
    // asks for. Otherwise the target's width applies, and that may be absent too.
    style_.width = options.full ? std::nullopt : target.width;
    // Colour is dropped with --json, so a terminal that shows colours does not change what a
    // script reads.
    style_.colour = target.colour && !json_;
    style_.ellipsis = target.utf8 ? "\u2026" : "...";
  }

  using Handler = int (Ctl::*)(const CommandArguments&);
  // Calls the handler that the command table stores as a pointer to a member; its result becomes
  // the exit status.
  int invoke(Handler handler, const CommandArguments& arguments) {
    return (this->*handler)(arguments);
  }

  int status(const CommandArguments& a);
  int list(const CommandArguments& a);
  int show(const CommandArguments& a);
  int add(const CommandArguments& a);
  int edit(const CommandArguments& a);
  int remove(const CommandArguments& a);
  int enable(const CommandArguments& a) { return setEnabled(a, true); }
  int disable(const CommandArguments& a) { return setEnabled(a, false); }
  int run(const CommandArguments& a);
  int stop(const CommandArguments& a);
  int log(const CommandArguments& a);
  int history(const CommandArguments& a);
  int service(const CommandArguments& a);
  int settings(const CommandArguments& a);
  int repair(const CommandArguments& a);
  int install(const CommandArguments& a);
  int statusReport(const CommandArguments& a);
  int names(const CommandArguments& a);

 private:

  // For requests turned down: status 2. Use failWith when the request was fine but reading,
  // storing or running went wrong.
  int refuse(const std::string& message) { return report(kRefused, message); }
  int failWith(const std::string& message) { return report(kFailed, message); }
  // The message goes to the error stream in either mode. With --json the output also gets an
  // object with an "error" key, so a script that parses the output finds JSON there after a
  // refusal too.
  int report(int status, const std::string& message) {
    err_ << "tolvernctl: " << message << "\n";
    if (json_) out_ << toJson(Value(Dictionary{{"error", message}})) << "\n";
    return status;
  }
  // The common end of a successful command: prints one of the two forms and returns 0. Handlers
  // prepare both forms beforehand, so text and JSON are built from the same data.
  int done(const std::string& text, Value json) {
    if (json_) {
      out_ << toJson(json) << "\n";
    } else {
      out_ << text;
    }
    return kDone;
  }

  bool loadJobs(std::string* error) { return frontend_.loadJobs(error); }
  // Dereferences the configuration's job array without a check, so call it after loadJobs has
  // succeeded.
  Array& jobs() { return *frontend_.configuration().jobs; }
  /// Stores the configuration, then tells `text` (or `json`) and each of
  /// `warnings` (on standard error, and in the JSON's "warnings").
  int store(const std::string& text, Value json, const std::vector<std::string>& warnings = {});
  // Loads the job list and finds the one job the operands name. On success it returns the index
  // into jobs() and leaves *status alone; on failure the message has already been printed and
  // *status is what the handler should return.
  std::optional<size_t> jobNamed(const CommandArguments& a, int* status);
  int setEnabled(const CommandArguments& a, bool enabled);

  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  // Settled in the constructor from the options and the output target; the tables and the coloured
  // states follow it.
  TableStyle style_;
  Frontend frontend_;
};

// ---- Rendering ----

// Colours of states, as a terminal shows them.
constexpr char kGreen[] = "\x1b[0;32m";
constexpr char kYellow[] = "\x1b[0;33m";
constexpr char kRed[] = "\x1b[0;31m";
// Ends a coloured stretch. Text that is coloured by hand, outside renderTable, has to append it,
// or the colour runs on into the following lines.
constexpr char kColourOff[] = "\x1b[0m";

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// A job without a recorded last run reads "never"; the JSON has null in that place.
std::string lastRunText(const JobSummary& s) {
  return s.lastRun ? shortDateText(*s.lastRun) : "never";
}

// "0 s", "45 s", "5 min 3 s", "1 h 30 min": a duration for people.
std::string durationText(double seconds) {
  // Rounds to the nearest second before choosing units, so 59.6 becomes 60 and reads "1 min" and
  // not "60 s".
  const int64_t whole = static_cast<int64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  const int64_t minutes = whole / 60;
  if (minutes < 60)
    return std::to_string(minutes) + " min" + (whole % 60 ? " " + std::to_string(whole % 60) + " s" : "");
  // From an hour on the seconds are dropped: 3725 s is 62 minutes, shown as "1 h 2 min". Hours are
  // not gathered into days, so 90000 s reads "25 h".
  return std::to_string(minutes / 60) + " h" +
         (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
}

// "7 days", "1 day", "90 seconds": a limit's value for people.
std::string countText(int64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular; 0 reads "0 days".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The "none" branch covers callers that ask without checking first; describeJob adds the row just
// when a deadline is set.
std::string deadlineText(const JobSummary& s) {
  const std::optional<int64_t> days = s.limits.deadline();
  if (!days) return "none";
  return countText(*days, "day", "days") + (s.overdue ? " (overdue: it does not wait for idle)" : "");
}

// The short form for the list's IDLE column; waitsForIdleText is the long form that show prints.
std::string idleText(const JobSummary& s) {
  return s.waitForIdle ? std::to_string(s.idleTime) + " s" : "no";
}

std::string waitsForIdleText(const JobSummary& s) {
  if (s.waitForIdle) return "yes, " + std::to_string(s.idleTime) + " seconds";
  // Reached when the stored setting asks for waiting but the job does not in fact wait. Saying why
  // keeps the answer from seeming to contradict what the user set.
  if (s.waitForIdleSetting) return "no (a job run after a wake does not wait)";
  return "no";
}

// The state as JSON gives it. No activity means that the job does not run now, told as "idle";
// failed starts are handled by the callers, since this function does not see the history.
std::string stateWord(const JobActivity* activity) {
  if (!activity) return "idle";
  switch (activity->state) {
    case JobActivity::State::Running: return "running";
    case JobActivity::State::Paused: return "paused";
    case JobActivity::State::Stopping: return "stopping";
  }
  // Reached when the state is none of the three above. The job has an activity, so "running" is
  // the nearest answer.
  return "running";
}

// The result points into the map, so the caller must keep the map alive for as long as it uses the
// pointer. That is why callers store runningJobs() in a named variable first.
const JobActivity* activityOfJob(const std::map<std::string, JobActivity>& running,
                                 const std::string& id) {
  auto it = running.find(id);
  return it == running.end() ? nullptr : &it->second;
}

// Why the job's last try could not start it; none when it did, or when it
// has not been tried.
// The job's last try as the history tells it; null when it tells of none.
const RunRow* lastTryOf(const std::map<std::string, RunRow>& lastTries, const std::string& id) {
  // As with activityOfJob, the pointer belongs to the map passed in and ends with it.
  auto it = lastTries.find(id);
  return it != lastTries.end() ? &it->second : nullptr;
}

// The last try when it could not start the job.
const RunRow* failedStartOf(const RunRow* lastTry) {
  // Accepts null, so a job the history tells nothing of can be passed straight through from
  // lastTryOf.
  return lastTry && lastTry->result == RunResult::CouldNotStart ? lastTry : nullptr;
}

// Both steps in one, for status, which needs just the failed starts and not the other results.
const RunRow* couldNotStart(const std::map<std::string, RunRow>& lastTries, const std::string& id) {
  return failedStartOf(lastTryOf(lastTries, id));
}

// The reason alone: "it has no log file".
std::string notStartedReason(const RunRow& row) {
  // Three sources in order: the reason the row carries, else what follows the first ": " in the
  // result's words, else a general sentence. For "could not start: it has no log file" the colon
  // is at 15, and the text from 17 on is "it has no log file".
  if (!row.notStartedReason.empty()) return row.notStartedReason;
  const std::string text = runResultText(row);
  const size_t colon = text.find(": ");
  return colon == std::string::npos ? "its program could not be started" : text.substr(colon + 2);
}

// What a script reads: machine values only (dates in ISO 8601, numbers,
// booleans), and null for what a job does not have.
Value orNull(const std::optional<std::string>& text) { return text ? Value(*text) : jsonNull(); }
// For the result of Dictionary::find: a key the job does not have becomes JSON null, so scripts
// find the same keys for each job.
Value orNull(const Value* value) { return value ? *value : jsonNull(); }

// A local day as ISO 8601 writes it: "2024-01-02".
std::string isoDay(const CalendarDate& day) { return shortDateText(day).substr(0, 10); }

// Builds the JSON of one job for list, show, add and edit. Without a last try, as add and edit
// call it, lastResult and lastStartFailure are null, and without an activity the state is "idle".
Value jobJson(const Value& job, const JobSummary& s, const JobActivity* activity,
              const RunRow* lastTry = nullptr) {
  const RunRow* failedStart = failedStartOf(lastTry);
  // Stands in for a job entry that is not a dictionary. It is a named local because the reference
  // below needs an object that lives until the end of the function; lookups in it find nothing and
  // give null.
  const Dictionary empty;
  const Dictionary& stored = job.isDictionary() ? job.dictionary() : empty;
  Dictionary d{{"id", s.id}, {"name", s.name}, {"schedule", s.schedule}};
  // These come from the stored job as they are, while "schedule" above holds the same in words.
  // Scripts should read these.
  d.set("scheduleType", orNull(stored.find("Schedule Type")));
  d.set("scheduleDays", orNull(stored.find("Schedule Info")));
  d.set("program", orNull(stored.find("pathToScript")));
  d.set("arguments", orNull(stored.find("arguments")));
  d.set("command", s.command);
  // An empty path counts as no log file, the same test that show, run and log make.
  d.set("logFile", s.logFile && !s.logFile->empty() ? Value(*s.logFile) : jsonNull());
  d.set("lastRun", s.lastRun ? Value(s.lastRun->asDate()) : jsonNull());
  // The day it is next due (today when it is due now); null when no day
  // will call for it (disabled, after a wake, no schedule).
  const std::optional<CalendarDate> nextDay =
      s.dueNow ? std::optional(CalendarDate::date()) : s.nextDueDay;
  // The day alone, as YYYY-MM-DD. For a job that is due now, the day is today and not its next
  // scheduled one.
  d.set("nextDue", nextDay ? Value(isoDay(*nextDay)) : jsonNull());
  d.set("dueNow", s.dueNow);
  // Compares with the exact words summarizeJob uses, as listNextDue does. If those words change,
  // both comparisons have to change with them.
  d.set("dueAfterWake", s.enabled && s.nextDue == "after the next wake");
  d.set("enabled", s.enabled);
  d.set("waitForIdle", s.waitForIdle);
  d.set("idleSeconds", static_cast<long long>(s.idleTime));
  d.set("runsOnBattery", s.runOnBattery);
  d.set("wakeToRun", s.wakeToRun);
  d.set("configFile", orNull(s.configFile));
  d.set("configValues", s.configValues ? Value(*s.configValues) : jsonNull());
  d.set("managedBy", orNull(s.managedBy));
  // The limits as the runners take them; each null when not set.
  d.set("deadlineDays", s.limits.deadline() ? Value(static_cast<long long>(*s.limits.deadline())) : jsonNull());
  d.set("overdue", s.overdue);
  // Zero retries means that none are set. The delay below is null in that case too, because it
  // means nothing without retries.
  d.set("retryCount", s.limits.retries() ? Value(static_cast<long long>(s.limits.retries()))
                                          : jsonNull());
  d.set("retryDelay", s.limits.retries() ? Value(static_cast<long long>(s.limits.retryDelaySeconds()))
                                          : jsonNull());
  d.set("timeLimit", s.limits.timeLimitSeconds()
                         ? Value(static_cast<long long>(*s.limits.timeLimitSeconds()))
                         : jsonNull());
  // A current activity outranks a failed start, since the failure is then about an earlier try.
  d.set("state", !activity && failedStart ? "could not start" : stateWord(activity));
  d.set("lastStartFailure",
        failedStart ? Value(Dictionary{{"date", failedStart->start.asDate()},
                                       {"reason", notStartedReason(*failedStart)}})
                    : jsonNull());
  // A last try that is still running has no result yet, so this is null and "state" tells of it
  // instead.
  d.set("lastResult", lastTry && lastTry->result != RunResult::Running
                         ? Value(runResultName(lastTry->result))
                         : jsonNull());
  d.set("runningSince", activity ? Value(activity->started.asDate()) : jsonNull());
  d.set("runBy", activity && !activity->runner.empty() ? Value(activity->runner) : jsonNull());
  d.set("pausedBecause", activity && !activity->pausedBecause.empty()
                             ? Value(activity->pausedBecause)
                             : jsonNull());
  return d;
}

// Lays out plain rows with two blanks between columns and no title line, for the label and value
// lists of show, status and settings. Unlike renderTable it does not fit a width, so long values
// are kept whole. The first pass finds the column widths, the second writes the lines.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      // Rows may differ in length; a column comes into being with the first row that reaches it.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row is not padded, so a colour sequence in it cannot upset the
      // alignment. The subtraction cannot go below zero because widths[i] is the largest in its
      // column: "Metrics file:" (13) under "Notify on failure:" (18) gets 18 - 13 + 2 = 7 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    // An empty last column leaves no trailing blanks.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

// The text of show. What runs now comes first in the state; a failed start is told when nothing
// runs; otherwise the job is "not running", and how its last try ended gets a row of its own.
std::string describeJob(const JobSummary& s, const JobActivity* activity, const RunRow* lastTry,
                        bool colour) {
  const RunRow* failedStart = failedStartOf(lastTry);
  std::string state = "not running";
  if (activity) {
    state = activityText(*activity) + ", started " + shortDateText(activity->started) + " by " +
            runnerText(*activity);
  } else if (failedStart) {
    // As its last try found it: it stays so until a try starts it.
    state = "could not start at " + shortDateText(failedStart->start) + ": " +
            notStartedReason(*failedStart);
    // The state is the last cell of its row, so table() may count the colour sequence in the width
    // without shifting anything.
    if (colour) state = std::string(kRed) + state + kColourOff;
  }
  // The order counts: the last result is inserted below at index 6, which is "Next due:" here, so
  // that it follows "Last run:" at index 5. Move that index along when adding a row above it.
  std::vector<std::vector<std::string>> rows = {
      {"Name:", s.name},
      {"Id:", s.id},
      {"Schedule:", s.schedule},
      {"Command:", s.command},
      {"Log file:", s.logFile && !s.logFile->empty() ? *s.logFile : "none"},
      {"Last run:", lastRunText(s)},
      {"Next due:", s.nextDue},
      {"Enabled:", yesNo(s.enabled)},
      {"Waits for idle:", waitsForIdleText(s)},
      {"Runs on battery:", yesNo(s.runOnBattery)},
  };
  // How the last try ended, where the history tells (one that could not
  // start is told in the state).
  if (lastTry && !failedStart && lastTry->result != RunResult::Running)
    rows.insert(rows.begin() + 6, {"Last result:", runResultText(*lastTry)});
  // Only for a job that asks, so the others read as before.
  if (s.wakeToRunSetting)
    rows.push_back({"Wakes the computer:", s.wakeToRun
                                            ? "yes, from sleep on mains power, for its due days"
                                            : "no (a job run after each wake has no day to wake for)"});
  // The limits only where set: a job without them shows as it always did.
  if (s.limits.deadline()) rows.push_back({"Deadline:", deadlineText(s)});
  if (std::optional<int64_t> limit = s.limits.timeLimitSeconds())
    rows.push_back({"Time limit:", countText(*limit, "second", "seconds")});
  // Zero is false here, so a job without retries gets no row.
  if (int64_t retries = s.limits.retries())
    rows.push_back({"Retries:", countText(retries, "time", "times") + ", each " +
                                    countText(s.limits.retryDelaySeconds(), "second", "seconds") +
                                    " after a failed try"});
  // Added after the optional rows, so the state stands below the limits whichever of them are set.
  rows.push_back({"State:", state});
  if (s.configFile) rows.push_back({"Configuration file:", *s.configFile});
  if (s.managedBy) rows.push_back({"Managed by:", *s.managedBy + " (read-only here)"});
  std::string text = table(rows);
  if (s.configValues && !s.configValues->empty()) {
    text += "Configuration values:\n";
    for (const auto& [key, entry] : *s.configValues) {
      const Value* shown = &entry;
      // An entry may be a dictionary that holds the value under "varString"; then that value is
      // shown. A dictionary without this key is printed whole as JSON.
      if (entry.isDictionary())
        if (const Value* varString = entry.dictionary().find("varString")) shown = varString;
      // Strings are printed bare, without JSON's quotes and escapes; other types go through
      // toJson.
      text += "  " + key + " = " + (shown->isString() ? shown->string() : toJson(*shown, false)) +
              "\n";
    }
  }
  return text;
}

// ---- Commands ----

int Ctl::store(const std::string& text, Value json, const std::vector<std::string>& warnings) {
  std::string error;
  // When storing fails, the warnings and the success text are skipped, so the user is not told of
  // a change that did not happen.
  if (!frontend_.storeConfiguration(&error)) return failWith("nothing was stored: " + error);
  for (const std::string& warning : warnings) err_ << "tolvernctl: warning: " << warning << "\n";
  // Commands whose JSON is an object get a "warnings" array even when there are none, so a script
  // can read the key without testing for it.
  if (json.isDictionary()) {
    Array listed;
    for (const std::string& warning : warnings) listed.emplace_back(warning);
    json.dictionary().set("warnings", std::move(listed));
  }
  return done(text, std::move(json));
}

std::optional<size_t> Ctl::jobNamed(const CommandArguments& a, int* status) {
  // Checked before the job list is read, so a wrong count of operands is a refusal (2) even where
  // the list could not be read (1).
  if (a.operands.size() != 1) {
    *status = refuse("name one job, by its name or its id");
    return std::nullopt;
  }
  std::string error;
  if (!loadJobs(&error)) {
    *status = failWith("cannot read the job list: " + error);
    return std::nullopt;
  }
  // Valid until the array changes; a handler that removes the job must read what it needs from it
  // first.
  std::optional<size_t> index = findJob(jobs(), a.operands.front(), &error);
  if (!index) *status = refuse(error);
  return index;
}

// Gathers the daemon, the service switch, power, idle time and the jobs. Parts that cannot be
// found out are told as unknown, and the command still succeeds; a job list that cannot be read is
// what makes it fail.
int Ctl::status(const CommandArguments& a) {
  std::string error;
  if (!loadJobs(&error)) return failWith("cannot read the job list: " + error);
  const CalendarDate now = CalendarDate::date();
  bool running = ComOrvaneTolvernDaemon::daemonIsRunning();
  // Three answers: on, off, or empty when the service's description cannot be read or is no
  // property list with a dictionary at its top. Empty is shown as "not installed" and is null in
  // the JSON.
  std::optional<bool> switchedOn;
  if (std::optional<std::string> text =
          readSmallFile(ComOrvaneTolvernDaemon::launchdPlistPath(), nullptr)) {
    Value description;
    if (parseXmlPropertyList(*text, &description, nullptr) && description.isDictionary()) {
      // The service counts as on unless Disabled is there, is a number and is true. A description
      // without the key therefore reads "on".
      const Value* disabled = description.dictionary().find("Disabled");
      switchedOn = !(disabled && disabled->isNumber() && disabled->asBool());
    }
  }
  int32_t power = powerSourceState();
  int32_t idle = idleTimeMilliseconds();
  std::optional<JobSummary> next;
  int enabled = 0;
  for (const Value& job : jobs()) {
    JobSummary s = summarizeJob(job, now);
    if (s.enabled) ++enabled;
    // Picks the job to name as next. One that is due now wins over any that is not; among several
    // due now, or several with the same day, the first in the list stays. With A on 5 January, B
    // due now and C on 3 January, A is taken first, B replaces it, and C cannot replace B. A job
    // that is not due now and has no day is not taken.
    bool sooner = s.dueNow ? !(next && next->dueNow)
                           : s.nextDueDay && (!next || (!next->dueNow && (!next->nextDueDay ||
                                                        *s.nextDueDay < *next->nextDueDay)));
    if (sooner) next = s;
  }
  std::string powerText = power == kPowerSourceMains     ? "mains"
                          : power == kPowerSourceBattery ? "battery"
                                                         : "no battery information";
  std::string serviceText = !switchedOn ? "not installed" : *switchedOn ? "on" : "off";
  // The reason is asked for only after the idle time came back negative, which marks it as
  // unknown. It may be empty, and then the text is a bare "unknown".
  std::string idleUnknownWhy = idle < 0 ? systemProbes().idleFailureReason() : "";
  // Whole seconds, rounded down: 45999 ms shows as "45 s". The JSON keeps the milliseconds.
  std::string idleShown = idle >= 0                ? std::to_string(idle / 1000) + " s"
                          : idleUnknownWhy.empty() ? "unknown"
                                                   : "unknown (" + idleUnknownWhy + ")";
  std::string nextText = next ? next->name + " (" + next->nextDue + ")" : "none";
  std::vector<std::vector<std::string>> rows = {
      {"Daemon:", running ? "running" : "not running"},
      {"Service:", serviceText},
      {"Power:", powerText},
      {"Idle:", idleShown},
      {"Next due job:", nextText},
      {"Jobs:", std::to_string(jobs().size()) + " (" + std::to_string(enabled) + " enabled)"}};
  // The jobs whose last try could not start them, as systemctl tells of
  // failed units: each with its reason.
  const std::map<std::string, RunRow> lastTries = lastRunOfEachJob(readRunHistory());
  // Filled beside the text rows below, so that text and JSON name the same jobs in the same order.
  Array failedJson;
  for (const Value& job : jobs()) {
    JobSummary s = summarizeJob(job, now);
    const RunRow* failed = couldNotStart(lastTries, s.id);
    if (!failed) continue;
    std::string line = s.name + " (at " + shortDateText(failed->start) + "): " + notStartedReason(*failed);
    // table() counts the escape characters as width, which does no harm because this is the row's
    // last cell.
    if (style_.colour) line = std::string(kRed) + line + kColourOff;
    // The label stands on the first such row only. That depends on failedJson still being empty
    // here, so this line must stay before the push_back that follows.
    rows.push_back({failedJson.empty() ? "Could not start:" : "", line});
    failedJson.push_back(Dictionary{{"id", s.id},
                                    {"name", s.name},
                                    {"date", failed->start.asDate()},
                                    {"reason", notStartedReason(*failed)}});
  }
  std::string text = table(rows);
  Dictionary json{{"daemonRunning", running},
                  {"service", serviceText},
                  {"serviceOn", switchedOn ? Value(*switchedOn) : jsonNull()},
                  {"power", power == kPowerSourceMains     ? Value("mains")
                            : power == kPowerSourceBattery ? Value("battery")
                                                           : jsonNull()}};
  json.set("idleMilliseconds", idle >= 0 ? Value(static_cast<long long>(idle)) : jsonNull());
  json.set("idleUnknownReason", idleUnknownWhy.empty() ? jsonNull() : Value(idleUnknownWhy));
  // Dereferencing nextDueDay is sound because the loop above takes a job only if it is due now or
  // has a day.
  json.set("nextDueJob",
           next ? Value(Dictionary{{"id", next->id},
                                   {"name", next->name},
                                   {"nextDue", Value(isoDay(next->dueNow ? CalendarDate::date()
                                                                         : *next->nextDueDay))},
                                   {"dueNow", next->dueNow}})
                : jsonNull());
  json.set("jobs", static_cast<long long>(jobs().size()));
  json.set("enabledJobs", static_cast<long long>(enabled));
  json.set("couldNotStart", std::move(failedJson));
  return done(text, json);
}


// A job's state in the list: short, in the colour of what it means.
TableCell listStateCell(const JobActivity* activity, const RunRow* lastTry, bool overdue) {
  // An idle job whose last try went wrong says so, as systemctl shows a
  // failed unit, until a try goes well.
  if (!activity && lastTry && runWentWrong(lastTry->result))
    return TableCell{runResultName(lastTry->result), kRed};
  // An idle job has an empty state unless it is overdue, so the column draws the eye to jobs that
  // need attention. An overdue job whose last try went wrong shows the failure, which was tested
  // first.
  if (!activity) return overdue ? TableCell{"overdue", kYellow} : TableCell{};
  switch (activity->state) {
    case JobActivity::State::Running: return {"running", kGreen};
    case JobActivity::State::Stopping: return {"stopping", kYellow};
    case JobActivity::State::Paused:
      // The two known reasons get words of their own; any other leaves a plain "paused".
      if (activity->pausedBecause == kPausedOnBattery) return {"paused: on battery", kYellow};
      if (activity->pausedBecause == kPausedUserActive) return {"paused: computer in use", kYellow};
      return {"paused", kYellow};
  }
  // For a state outside those listed, the cell stays empty.
  return {};
}

// How a run ended, in the history: what went wrong marked "!" (and red).
TableCell historyResultCell(const RunRow& run) {
  std::string text = runResultText(run);
  // The "! " is part of the text and so survives without colour, for instance under NO_COLOR or in
  // a file. Colour goes into a field of its own, where renderTable can leave it out of the widths.
  if (runWentWrong(run.result)) return {"! " + text, kRed};
  if (run.result == RunResult::Running) return {text, kGreen};
  if (run.result == RunResult::Stopped) return {text, kYellow};
  return {text, ""};
}

// The history's columns: the job and the result are cut to fit a narrow
// terminal, the time paused, the end and the duration left out.
const std::vector<TableColumn>& historyColumns() {
  // After the title come the minimum width, the comfortable width, the order of leaving out and
  // the rank of cutting. With long names and results, the start (19), job (20), result (30) and
  // two gaps take 19 + 20 + 30 + 4 = 73 columns. The duration would need at least 8 + 2 more,
  // making 83, so at 80 columns it is left out as well.
  static const std::vector<TableColumn> columns = {
      {"STARTED", 0, 0, 0},      {"ENDED", 0, 0, 2},       {"DURATION", 0, 0, 3},
      {"PAUSED", 0, 0, 1},       {"JOB", 8, 20, 0, 1},     {"RESULT", 9, 30, 0, 2},
  };
  return columns;
}

// The list's columns: names and schedules are cut to fit a narrow
// terminal, the conditions left out (show tells them).
const std::vector<TableColumn>& listColumns() {
  // BATTERY goes first, then IDLE, then ENABLED. NAME and SCHEDULE are cut before STATE, because a
  // state cut short may hide why a job is paused. The rows in list() must give their cells in this
  // order.
  static const std::vector<TableColumn> columns = {
      {"NAME", 8, 20, 0, 1},  {"SCHEDULE", 8, 16, 0, 1}, {"LAST RUN", 0, 0, 0}, {"NEXT DUE", 0, 0, 0},
      {"ENABLED", 0, 0, 3},   {"IDLE", 0, 0, 2},         {"BATTERY", 0, 0, 1},  {"STATE", 7, 30, 0, 2},
  };
  return columns;
}

// When the job is next due, in the list's few words.
std::string listNextDue(const JobSummary& s, const JobActivity* activity) {
  // Comes before the other tests: while a job runs, the day worked out from its earlier run would
  // mislead. This holds for a disabled job started by hand too.
  if (activity) return "after this run";
  if (!s.enabled) return "disabled";
  // Shortens two of the summary's texts, 19 characters each, to 12 and 5. The comparison is with
  // their exact words; a text that no longer matches is shown at full length.
  if (s.nextDue == "after the next wake") return "after a wake";
  if (s.nextDue == "never (no schedule)") return "never";
  return s.nextDue;
}

int Ctl::list(const CommandArguments& a) {
  std::string error;
  if (!loadJobs(&error)) return failWith("cannot read the job list: " + error);
  // One moment for the whole list, so that two jobs are not judged by different days when midnight
  // passes meanwhile.
  const CalendarDate now = CalendarDate::date();
  std::vector<std::vector<TableCell>> rows;
  Array json;
  const std::map<std::string, JobActivity> running = runningJobs();
  // Managed jobs get a column of their own, where there are any.
  bool managed = false;
  for (const Value& job : jobs()) managed |= isManagedJob(job);
  std::vector<TableColumn> columns = listColumns();
  // So do jobs that wake the computer.
  std::vector<JobSummary> summaries;
  // Kept in the order of jobs(), because the loop below uses one index for both.
  for (const Value& job : jobs()) summaries.push_back(summarizeJob(job, now));
  bool wakes = false;
  for (const JobSummary& s : summaries) wakes |= s.wakeToRun;
  // Goes in front of STATE, which is the last column only as long as "MANAGED BY" has not been
  // added. Swapping these two lines would put the title on the other side of STATE from its cells.
  if (wakes) columns.insert(columns.end() - 1, {"WAKES", 0, 0, 1});
  // Order 4 makes it the last column to be left out, after ENABLED with 3.
  if (managed) columns.push_back({"MANAGED BY", 12, 40, 4, 2});
  const std::map<std::string, RunRow> lastTries = lastRunOfEachJob(readRunHistory());
  for (size_t i = 0; i < summaries.size(); ++i) {
    const Value& job = jobs()[i];
    const JobSummary& s = summaries[i];
    const JobActivity* activity = activityOfJob(running, s.id);
    const RunRow* lastTry = lastTryOf(lastTries, s.id);
    rows.push_back({{s.name, ""},
                    {s.schedule, ""},
                    {lastRunText(s), ""},
                    {listNextDue(s, activity), ""},
                    {yesNo(s.enabled), ""},
                    {idleText(s), ""},
                    {s.runOnBattery ? "runs" : "waits", ""}});
    // The conditions here must match those that added the columns above, since each row needs one
    // cell per column.
    if (wakes) rows.back().push_back({s.wakeToRun ? "yes" : "no", ""});
    rows.back().push_back(listStateCell(activity, lastTry, s.overdue));
    if (managed) rows.back().push_back({s.managedBy.value_or(""), ""});
    // The JSON holds the whole job whatever the table has room for.
    json.push_back(jobJson(job, s, activity, lastTry));
  }
  // An empty list prints a sentence instead of bare titles; the JSON is then an empty array.
  return done(jobs().empty() ? "No jobs.\n" : renderTable(columns, rows, style_),
              Value(std::move(json)));
}

// Prints bare names, one to a line, for programs to read. It bypasses done and report: --json does
// not change its output, and a job list that cannot be read gives status 1 without a message.
int Ctl::names(const CommandArguments& a) {
  std::string error;
  if (!loadJobs(&error)) return kFailed;
  for (const Value& job : jobs()) out_ << summarizeJob(job, CalendarDate::date()).name << "\n";
  return kDone;
}

int Ctl::show(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  // This map and the one below must stay in scope until done is called, because activity and
  // lastTry point into them.
  const std::map<std::string, JobActivity> running = runningJobs();
  const JobActivity* activity = activityOfJob(running, s.id);
  const std::map<std::string, RunRow> lastTries = lastRunOfEachJob(readRunHistory());
  const RunRow* lastTry = lastTryOf(lastTries, s.id);
  return done(describeJob(s, activity, lastTry, style_.colour),
              jobJson(jobs()[*index], s, activity, lastTry));
}

// Checks the options before it reads the job list, so mistakes on the command line are told even
// where the list is unreadable. The new job lives only in memory until store succeeds.
int Ctl::add(const CommandArguments& a) {
  if (!a.operands.empty()) return refuse("add takes options only (see tolvernctl add --help)");
  if (!a.has("--name")) return refuse("--name: a new job needs a name");
  if (!a.has("--program")) return refuse("--program: a new job needs a program (an absolute path)");
  JobChanges changes;
  std::string error;
  // "Interval" is the kind of schedule assumed when --schedule is not given; edit passes the job's
  // present kind in this place.
  if (!jobChangesFromOptions(a, std::string("Interval"), &changes, &error)) return refuse(error);
  if (!a.has("--log"))
    return refuse("--log: a new job needs a log file (an absolute path): the tool starts no job "
                  "without one");
  // Starts from the defaults of a new job and lays the given options over them, so fields that
  // were not named keep their defaults.
  Dictionary job = newJobDictionary();
  if (!applyJobChanges(&job, changes, &error)) return refuse(error);
  if (!loadJobs(&error)) return failWith("cannot read the job list: " + error);
  std::vector<std::string> warnings;
  if (!addJob(&jobs(), job, &error, &warnings)) return refuse(error);
  // Read back from the end of the array, where addJob has put the job, so the message and the JSON
  // show it as it will be stored.
  JobSummary s = summarizeJob(jobs().back(), CalendarDate::date());
  return store("Added job \"" + s.name + "\" (" + s.id + "), " + s.schedule + ".\n",
               jobJson(jobs().back(), s, nullptr), warnings);
}

int Ctl::edit(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  // The kind the job has now. What --days means depends on the kind (a number of days, weekdays or
  // days of the month), so a new --days without --schedule must be read by it. It stays empty when
  // the job has no kind stored as text.
  const Value* type = jobs()[*index].isDictionary()
                          ? jobs()[*index].dictionary().find("Schedule Type")
                          : nullptr;
  JobChanges changes;
  std::string error;
  if (!jobChangesFromOptions(a, type && type->isString() ? std::optional(type->string()) : std::nullopt,
                             &changes, &error))
    return refuse(error);
  // The global options have been taken out before the handler is called, so "edit JOB --json"
  // counts as changing nothing and is refused.
  if (a.options.empty()) return refuse("nothing to change (see tolvernctl edit --help)");
  std::vector<std::string> warnings;
  // Warnings are collected here but told by store, and only once the change is stored.
  if (!editJob(&jobs(), *index, changes, &error, &warnings)) return refuse(error);
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  return store("Changed job \"" + s.name + "\".\n", jobJson(jobs()[*index], s, nullptr), warnings);
}

int Ctl::remove(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  // Asked before anything is removed, so a job that may not be changed stays in the list and the
  // user learns why.
  if (std::optional<std::string> why = whyNotChangeable(jobs()[*index])) return refuse(*why);
  // Taken before the removal: afterwards the index means another job or none, while the message
  // still needs the name and the id.
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  removeJob(&jobs(), *index);
  return store("Removed job \"" + s.name + "\".\n",
               Dictionary{{"removed", Dictionary{{"id", s.id}, {"name", s.name}}}});
}

int Ctl::setEnabled(const CommandArguments& a, bool enabled) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  // Only this one field is set, so editJob has nothing else to change in the job.
  JobChanges changes;
  changes.enabled = enabled;
  std::string error;
  if (!editJob(&jobs(), *index, changes, &error)) return refuse(error);
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  return store(std::string(enabled ? "Enabled" : "Disabled") + " job \"" + s.name + "\".\n",
               jobJson(jobs()[*index], s, nullptr));
}

// Follows a log file that the run truncates first: what was there before the
// run is skipped, and the first change seen means the run has begun it anew.
class LogFollower {
 public:
  // Build it before the run starts. It notes the size and time of the existing log, and poll
  // compares with these to tell the old contents from the new.
  LogFollower(std::string path, std::ostream& out) : path_(std::move(path)), out_(out) {
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
      offset_ = st.st_size;
      initial_ = st;
      hadFile_ = true;
    }
  }
  // Copies what has been added since the last call to the stream. It may be called as often as one
  // likes; a file that is missing or cannot be opened is passed over until the next call.
  void poll() {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return;
    // A file that did not exist at the start counts as new as soon as it appears. Otherwise a
    // different size or modification time is the sign; the nanoseconds tell apart writes within
    // one second that leave the size the same.
    if (!restarted_ && (!hadFile_ || st.st_size != initial_.st_size ||
                        st.st_mtim.tv_sec != initial_.st_mtim.tv_sec ||
                        st.st_mtim.tv_nsec != initial_.st_mtim.tv_nsec)) {
      restarted_ = true;
      // Reads from the start, since the run has replaced the contents. If the old log had 500
      // bytes and the file now has 120, those 120 are shown; when it has grown to 300, the next
      // call goes on from 120.
      offset_ = 0;
    }
    if (!restarted_) return;
    // A file shorter than what was already read has been truncated again, so reading starts over.
    // Without this, the seek would go past the end and nothing would show until the file had
    // outgrown the old offset.
    if (st.st_size < offset_) offset_ = 0;
    // O_NONBLOCK keeps the open from hanging should the path be a named pipe without a writer;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || lseek(fd.get(), offset_, SEEK_SET) < 0) return;
    char buffer[8192];
    ssize_t n;
    // Ends at the end of the file or at an error. The offset advances with each piece read, so
    // after an error the next call resumes without repeating or losing anything.
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
      out_.write(buffer, n);
      offset_ += n;
      // The whole log is kept in memory too, because run puts it in its JSON once the job has
      // ended.
      text_.append(buffer, static_cast<size_t>(n));
    }
    // Shows progress at once instead of when the stream's buffer fills.
    out_.flush();
  }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  std::ostream& out_;
  // How far the file has been read, in bytes; before the run begins, the size of the old log.
  off_t offset_ = 0;
  struct stat initial_ = {};
  bool hadFile_ = false;
  // Once true it stays true: from then on just the size matters, and not the times.
  bool restarted_ = false;
  std::string text_;
};

// The run a `run` asked for: the newest of the job's runs that started since
// the request (a second's slack for the clock's rounding); none when the
// journal cannot tell.
std::optional<RunRow> runAskedFor(const std::string& jobID, const CalendarDate& askedAt) {
  // With a request at 100.4, runs from 99.4 on count, so a run recorded with its start rounded
  // down to 100 is still found.
  const double since = askedAt.timeIntervalSinceReferenceDate() - 1;
  // The history lists the newest run first, so the first match is the newest.
  for (const RunRow& row : readRunHistory())
    if (row.jobID == jobID && row.start.timeIntervalSinceReferenceDate() >= since) return row;
  return std::nullopt;
}

// Swallows what is written to it, so that LogFollower can be used with --json without printing.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character reports success. An end-of-file value would put the stream into a
  // failed state.
  int overflow(int c) override { return c; }
};

// Runs the job and shows its log meanwhile. The order counts: look for a running job, get the
// authorization, remember the old log, note the time, then start. The history afterwards tells how
// the run ended, since runJob's own result only says whether it ran.
int Ctl::run(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  // Said before any password is asked for; the tool refuses it all the same.
  const std::map<std::string, JobActivity> running = runningJobs();
  // Status 1 and not 3: this command started no run, so none can have gone wrong.
  if (const JobActivity* activity = activityOfJob(running, s.id))
    return failWith("job \"" + s.name + "\" is already running (" + activityText(*activity) +
                    ", started " + shortDateText(activity->started) + " by " +
                    runnerText(*activity) + "): it is not started again");
  // A refusal is told before anything is said to run.
  std::string error;
  if (!frontend_.prepareAuthorized(&error)) return failWith("the job did not run: " + error);
  // Left out with --json, where the output must hold the JSON alone. Flushed so that it stands
  // before the first lines of the log.
  if (!json_) out_ << "Running job \"" << s.name << "\"...\n" << std::flush;
  NullBuffer discard;
  std::ostream quiet(&discard);
  std::optional<LogFollower> follower;
  // Created before runJob so that it sees the log as it was. With --json the follower writes to
  // the null stream and only gathers the text. A job without a log file has no follower.
  if (s.logFile && !s.logFile->empty()) follower.emplace(*s.logFile, json_ ? quiet : out_);
  // Taken after the authorization, so the time spent typing a password does not widen the span in
  // which a run counts as this one.
  const CalendarDate askedAt = CalendarDate::date();
  bool ran = frontend_.runJob(s.id, [&] {
    if (follower) follower->poll();
  }, &error);
  // Once more after the run, for what was written since the last call from inside runJob.
  if (follower) follower->poll();
  if (!ran) {
    // A try the tool refused to start (its program gone, say) is in the
    // history as one that could not start: told so, with its status.
    const std::optional<RunRow> refused = runAskedFor(s.id, askedAt);
    // The try did reach the history, so it ends with status 3 as a run gone wrong. Failures
    // without such a row, where no try was recorded, are status 1.
    if (refused && refused->result == RunResult::CouldNotStart)
      return report(kJobWentWrong, "job \"" + s.name + "\" " + runResultText(*refused));
    return failWith("the job did not run: " + error);
  }
  Dictionary json{{"id", s.id}, {"name", s.name}, {"ran", true}};
  // Null for a job without a log file, which differs from the empty string of a run that printed
  // nothing.
  json.set("log", follower ? Value(follower->text()) : jsonNull());
  const std::optional<RunRow> row = runAskedFor(s.id, askedAt);
  json.set("result", row ? Value(runResultName(row->result)) : jsonNull());
  // Without a row in the history nothing is known against the run, so it is told as ended with
  // nothing added and gives status 0. The text names any result other than success, while status 3
  // depends on runWentWrong.
  const bool succeeded = !row || row->result == RunResult::Succeeded;
  // The value done returns is dropped here, because the exit status is worked out separately
  // below.
  done("Job \"" + s.name + "\" has ended" + (succeeded ? "" : ": " + runResultText(*row)) + ".\n",
       json);
  // What went wrong is the command's failure too, as a script that runs the
  // job by hand expects.
  return row && runWentWrong(row->result) ? kJobWentWrong : kDone;
}

int Ctl::stop(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  // Said before any password is asked for.
  const std::map<std::string, JobActivity> running = runningJobs();
  if (!activityOfJob(running, s.id)) return failWith("job \"" + s.name + "\" is not running");
  // Flushed because stopping may take a while, and the user should see meanwhile what is being
  // waited for.
  if (!json_) out_ << "Stopping job \"" << s.name << "\"...\n" << std::flush;
  std::string error;
  if (!frontend_.stopJob(s.id, &error)) return failWith("the job was not stopped: " + error);
  return done("Job \"" + s.name + "\" was stopped.\n",
              Dictionary{{"id", s.id}, {"name", s.name}, {"stopped", true}});
}

int Ctl::log(const CommandArguments& a) {
  int status = kDone;
  std::optional<size_t> index = jobNamed(a, &status);
  if (!index) return status;
  JobSummary s = summarizeJob(jobs()[*index], CalendarDate::date());
  // A refusal, as there is nothing to ask for; a log file that is set but not there yet is a
  // failure, told below with its path.
  if (!s.logFile || s.logFile->empty()) return refuse("job \"" + s.name + "\" has no log file");
  std::string error;
  struct stat st;
  // lstat looks at the path itself, so a symbolic link whose target is gone does not count as "no
  // log yet". Errors other than a missing file also pass on to the read below, whose message
  // explains them.
  if (lstat(s.logFile->c_str(), &st) != 0 && errno == ENOENT)
    return failWith("job \"" + s.name + "\" has no log yet: " + *s.logFile +
                    " does not exist (the job has not run since it was given this log file)");
  // The error names the file.
  std::optional<std::string> text = readSmallFile(*s.logFile, &error, 64 << 20);
  if (!text) return failWith("cannot read the log of job \"" + s.name + "\": " + error);
  return done(*text, Dictionary{{"logFile", *s.logFile}, {"log", *text}});
}

int Ctl::history(const CommandArguments& a) {
  if (!a.operands.empty()) return refuse("history takes no job (see tolvernctl history --help)");
  std::optional<CalendarDate> since;
  // When the option is repeated, the last one counts.
  if (std::optional<std::string> text = a.last("--since")) {
    since = parseLocalDate(*text);
    if (!since)
      return refuse("--since: \"" + *text + "\" is not a date (YYYY-MM-DD [HH:MM], today, yesterday)");
  }
  // Shows the stored messages in place of the runs, in their stored order, and returns from here.
  // Neither branch loads the job list, so the history can be read even where the list cannot.
  if (a.has("--messages")) {
    StoredHistory stored = Frontend::readStoredHistory();
    std::string text;
    Array json;
    for (const HistoryEntry& entry : stored.entries) {
      if (since && entry.date < *since) continue;
      text += entry.date.description() + "  " + entry.message + "\n";
      json.push_back(Dictionary{{"date", entry.date.asDate()}, {"message", entry.message}});
    }
    // For the text alone; the JSON is then an empty array.
    if (text.empty()) text = "No history entries.\n";
    return done(text, Value(std::move(json)));
  }
  // Passed to runSeconds for each run, so runs that have not ended are measured up to one and the
  // same moment.
  const CalendarDate now = CalendarDate::date();
  std::vector<std::vector<TableCell>> rows;
  Array json;
  for (const RunRow& run : readRunHistory()) {
    // Goes by the start: a run that began before the date is left out even if it ended after it.
    // One that began exactly then is kept.
    if (since && run.start < *since) continue;
    // The first 19 characters are the date and time without the zone, such as "2024-01-02
    // 03:04:05".
    const std::string started = run.start.description().substr(0, 19);
    std::string ended = run.end ? run.end->description().substr(0, 19) : "-";
    // If the first 10 characters, the day, are the same as the start's, they are dropped with the
    // blank after them: "2024-01-02 03:09:05" becomes "03:09:05". A run past midnight keeps its
    // day, and the "-" of a run without an end does not match and stays.
    if (ended.compare(0, 10, started, 0, 10) == 0) ended = ended.substr(11);
    std::optional<double> seconds = runSeconds(run, now);
    // In the order of historyColumns. A pause under one second leaves its cell empty, so the
    // column does not fill up with "0 s"; the JSON gives the seconds unrounded.
    rows.push_back({{started, ""},
                    {ended, ""},
                    {seconds ? durationText(*seconds) : "-", ""},
                    {run.pausedSeconds >= 1 ? durationText(run.pausedSeconds) : "", ""},
                    {run.jobName, ""},
                    historyResultCell(run)});
    json.push_back(Dictionary{
        {"job", run.jobName},
        {"id", run.jobID.empty() ? jsonNull() : Value(run.jobID)},
        {"start", run.start.asDate()},
        {"end", run.end ? Value(run.end->asDate()) : jsonNull()},
        {"result", runResultName(run.result)},
        {"exitStatus", run.exitStatus ? Value(*run.exitStatus) : jsonNull()},
        {"signal", run.signal ? Value(*run.signal) : jsonNull()},
        {"pausedSeconds", run.pausedSeconds}});
  }
  return done(rows.empty() ? "No runs.\n" : renderTable(historyColumns(), rows, style_),
              Value(std::move(json)));
}

int Ctl::service(const CommandArguments& a) {
  // Anything but exactly one operand is treated like a word that parseYesNo does not know, and
  // both get the same refusal.
  std::optional<bool> on = a.operands.size() == 1 ? parseYesNo(a.operands.front()) : std::nullopt;
  if (!on) return refuse("service: say on or off");
  std::string error;
  if (!frontend_.setServiceState(*on, &error))
    return failWith(std::string("the service was not switched ") + (*on ? "on" : "off") + ": " + error);
  return done(std::string("The Tolvern service is ") + (*on ? "on" : "off") + ".\n",
              Dictionary{{"service", *on ? "on" : "off"}, {"serviceOn", *on}});
}

// The product's settings in words and for JSON.
std::pair<std::string, Value> settingsShown(const StoredSettings& s) {
  // An empty path is how "no metrics file" is stored; the text says "none" and the JSON null.
  std::string metrics = s.metricsFile.empty() ? "none"
                        : s.metricsFileIsDefault ? s.metricsFile + " (the default)"
                                                 : s.metricsFile;
  return {table({{"Notify on failure:", yesNo(s.notifyOnFailure)}, {"Metrics file:", metrics}}),
          Dictionary{{"notifyOnFailure", s.notifyOnFailure},
                     {"metricsFile", s.metricsFile.empty() ? jsonNull() : Value(s.metricsFile)},
                     {"metricsFileIsDefault", s.metricsFileIsDefault}}};
}

// Without options it shows the settings, and with options it changes them and shows the outcome.
// Each value is checked before anything is loaded or stored, so one bad value leaves the others
// unapplied too.
int Ctl::settings(const CommandArguments& a) {
  if (!a.operands.empty()) return refuse("settings takes options only (see tolvernctl settings --help)");
  // Holds just the keys given on the command line; whether it is empty decides between showing and
  // changing.
  Dictionary changes;
  if (std::optional<std::string> notify = a.last("--notify-on-failure")) {
    std::optional<bool> on = parseYesNo(*notify);
    if (!on) return refuse("--notify-on-failure: say yes or no");
    changes.set(kNotifyOnFailureKey, *on);
  }
  if (std::optional<std::string> file = a.last("--metrics-file")) {
    // The two words are turned into what is stored: "none" into an empty path, "default" into the
    // standard file. Anything else is taken as the path itself and has to pass the check that
    // follows.
    Value place(*file == "none" ? std::string() : *file == "default" ? std::string(kDefaultMetricsFile) : *file);
    if (std::optional<std::string> why = whyNotAMetricsFile(place))
      return refuse("--metrics-file: an absolute path of a file whose name ends in .prom, "
                    "default or none");
    changes.set(kMetricsFileKey, std::move(place));
  }
  // Showing needs neither the job list nor an authorization to store.
  if (changes.empty()) {
    auto [text, json] = settingsShown(Frontend::readStoredSettings());
    return done(text, std::move(json));
  }
  std::string error;
  // Jobs and settings belong to the same configuration, which is stored in one step, so the jobs
  // are loaded before the settings are put beside them.
  if (!loadJobs(&error)) return failWith("cannot read the job list: " + error);
  frontend_.configuration().settings = std::move(changes);
  if (!frontend_.storeConfiguration(&error)) return failWith("nothing was stored: " + error);
  // Read back after storing, so the answer shows what is now in effect, including a setting that
  // was not named this time.
  auto [text, json] = settingsShown(Frontend::readStoredSettings());
  return done(text, std::move(json));
}

int Ctl::repair(const CommandArguments& a) {
  std::string error;
  if (!frontend_.repair(&error)) return failWith("the repair failed: " + error);
  return done("The installation is repaired.\n", Dictionary{{"repaired", true}});
}

int Ctl::install(const CommandArguments& a) {
  std::string error;
  if (!frontend_.install(&error)) return failWith("the installation failed: " + error);
  return done("TolvernTool is installed.\n", Dictionary{{"installed", true}});
}

// Passes the tool's lines on unchanged: joined as text, or as an array with one string per line.
int Ctl::statusReport(const CommandArguments& a) {
  std::string error;
  std::optional<std::vector<std::string>> lines = frontend_.statusReport(&error);
  if (!lines) return failWith("no report: " + error);
  std::string text;
  Array json;
  for (const std::string& line : *lines) {
    text += line + "\n";
    json.emplace_back(line);
  }
  return done(text, Value(std::move(json)));
}

// The commands, with the options each takes besides the global ones.
struct CommandEntry {
  // Called through Ctl::invoke. A pointer to a member lets the table be shared and constant, while
  // the state stays in the Ctl of the call.
  int (Ctl::*handler)(const CommandArguments&);
  // An option missing here is not known to the parser, so a handler that asks for it would not
  // find it; add it here first.
  std::vector<OptionSpec> options;
  /// Long output, shown through a pager on a terminal.
  bool paged = false;
};

// The commands that can be called. "help" is absent because runTolvernctl deals with it before any
// handler is needed. run is not paged: its log has to appear while the job runs, and paged output
// is held back until the end.
const std::map<std::string, CommandEntry>& commandTable() {
  static const std::map<std::string, CommandEntry> commands = {
      {"status", {&Ctl::status, {}, true}},
      {"list", {&Ctl::list, {}, true}},
      {"names", {&Ctl::names, {}}},
      {"show", {&Ctl::show, {}, true}},
      {"add", {&Ctl::add, jobOptionSpecs()}},
      {"edit", {&Ctl::edit, jobOptionSpecs()}},
      {"remove", {&Ctl::remove, {}}},
      {"enable", {&Ctl::enable, {}}},
      {"disable", {&Ctl::disable, {}}},
      {"run", {&Ctl::run, {}}},
      {"stop", {&Ctl::stop, {}}},
      {"log", {&Ctl::log, {}, true}},
      {"history", {&Ctl::history, {{"--since", true}, {"--messages", false}}, true}},
      {"service", {&Ctl::service, {}}},
      {"settings", {&Ctl::settings, {{"--notify-on-failure", true}, {"--metrics-file", true}}}},
      {"repair", {&Ctl::repair, {}}},
      {"install", {&Ctl::install, {}}},
      {"report", {&Ctl::statusReport, {}, true}},
  };
  return commands;
}

// The options every command takes, before or after the command's name.
const std::vector<OptionSpec>& globalOptionSpecs() {
  // The names must agree with those takeGlobalOption knows. One listed here alone would be parsed
  // but then left among the command's own options. The second value says whether the option takes
  // a value.
  static const std::vector<OptionSpec> specs = {
      {"--json", false}, {"--no-ask", false}, {"--no-pager", false}, {"--full", false},
      {"--tool", true}};
  return specs;
}

// Takes one global option; false for one that is not.
bool takeGlobalOption(const std::string& name, const std::string& value, GlobalOptions* g) {
  // Used for options before the command, after it, and after "help", so their effect is defined in
  // this one place. The value matters to --tool alone.
  if (name == "--json") {
    g->json = true;
  } else if (name == "--no-ask") {
    g->frontend.interactive = false;
  } else if (name == "--no-pager") {
    g->noPager = true;
  } else if (name == "--full") {
    g->full = true;
  } else if (name == "--tool") {
    g->frontend.toolPath = value;
  } else {
    return false;
  }
  return true;
}

std::string helpText(const std::string& command) {
  // at() throws for a command without a help text, so callers check with count() first.
  const CommandHelp& help = commandHelp().at(command);
  std::string text = "Usage: " + std::string(help.usage) + "\n\n" + help.text;
  if (help.jobOptions) text += std::string("\n") + kJobOptionsHelp;
  return text;
}

// Writes what a command printed: through a pager where it may, else as it is.
void deliver(const std::string& text, bool mayPage, const OutputTarget& target, std::ostream& out) {
  if (mayPage && !target.pagers.empty()) {
    // What is already waiting in the stream must come out before the pager takes over the
    // terminal.
    out.flush();
    // If the pager could not show the text, it is written below as it is, so the output is not
    // lost.
    if (showInPager(target, text)) return;
  }
  out << text;
}

}  // namespace

// Works in stages: options before the command, the command's name, its arguments, then help or the
// handler. Mistakes on the command line are refused before a Ctl exists, so they touch neither the
// job list nor the tool.
int runTolvernctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  const OutputTarget& target) {
  // What the probes cannot read shows in the commands' own words.
  setProbeFailureReporting(ProbeFailureReporting::kQuiet);
  GlobalOptions globals;
  // Asked for anywhere, JSON carries the refusals of the command line too.
  for (const std::string& a : arguments) {
    // What follows "--" is operands, so a "--json" there does not ask for JSON.
    if (a == "--") break;
    if (a == "--json") globals.json = true;
  }
  // Does what Ctl::refuse does, for the time before there is a Ctl.
  auto refuse = [&](const std::string& message) {
    err << "tolvernctl: " << message << "\n";
    if (globals.json) out << toJson(Value(Dictionary{{"error", message}})) << "\n";
    return kRefused;
  };
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Without "=" this is npos, and substr then gives the whole argument as the name.
    const size_t equals = a.find('=');
    const std::string name = a.substr(0, equals);
    if (a == "--help" || a == "-h") {
      // Options are read from left to right, so --no-pager counts here only if it stands before
      // --help.
      deliver(kUsage, !globals.noPager, target, out);
      return kDone;
    } else if (a == "--version") {
      out << "tolvernctl 2.1.1\n";
      return kDone;
    } else if (name == "--tool") {
      // Both "--tool PATH" and "--tool=PATH" are taken. In the first form the value is the next
      // argument, so being the last argument is refused before ++i could step past the end.
      if (equals == std::string::npos && i + 1 == arguments.size()) return refuse("--tool needs a value");
      takeGlobalOption(name, equals == std::string::npos ? arguments[++i] : a.substr(equals + 1), &globals);
    } else if (!a.empty() && a[0] == '-') {
      // The other global options take no value, so "--json=yes" is refused as unknown. So is a
      // lone "-" or "--" in front of the command.
      if (equals != std::string::npos || !takeGlobalOption(a, "", &globals))
        return refuse("unknown option " + a + " (see tolvernctl --help)");
    } else {
      break;
    }
  }
  if (i == arguments.size()) {
    // Nothing was asked for, so this is a mistake: the usage goes to the error stream and the
    // output stays empty.
    err << kUsage;
    return kRefused;
  }
  std::string command = arguments[i];
  std::vector<std::string> rest(arguments.begin() + static_cast<ptrdiff_t>(i) + 1, arguments.end());
  bool help = false;
  // After "help", global options may still appear among the names and are applied; what is left
  // names the command. The first name is used and any more are ignored.
  if (command == "help") {
    std::vector<std::string> named;
    for (const std::string& a : rest)
      if (a != "--" && !(a.size() > 2 && a.compare(0, 2, "--") == 0 && takeGlobalOption(a, "", &globals)))
        named.push_back(a);
    if (named.empty()) {
      deliver(kUsage, !globals.noPager, target, out);
      return kDone;
    }
    // "help --help" and "help help" are about help itself.
    command = named.front() == "--help" || named.front() == "-h" ? "help" : named.front();
    help = true;
    // The names have served their purpose; left in place, they would be parsed as arguments of the
    // command.
    rest.clear();
  }
  auto entry = commandTable().find(command);
  // "help" passes although the table does not have it, so from here on entry may be the end of the
  // table. It must not be dereferenced unless help is known to be false.
  if (entry == commandTable().end() && command != "help")
    return refuse("unknown command \"" + command + "\" (see tolvernctl --help)");
  std::vector<OptionSpec> specs = globalOptionSpecs();
  if (entry != commandTable().end())
    specs.insert(specs.end(), entry->second.options.begin(), entry->second.options.end());
  CommandArguments parsed;
  std::string error;
  if (!parseCommandArguments(rest, specs, &parsed, &error)) return refuse(error);
  // Applies the global options that came after the command and removes them, so handlers see only
  // their own. It must happen before the pager is decided on and the Ctl is built, since both
  // depend on globals.
  std::erase_if(parsed.options, [&](const auto& option) {
    return takeGlobalOption(option.first, option.second, &globals);
  });
  // The order keeps entry from being touched for "help", where it is the end of the table: help is
  // true then and the test stops there.
  const bool mayPage = (help || parsed.help || entry->second.paged) && !globals.noPager;
  if (help || parsed.help) {
    // A command may be in the table without having a help text, as "names" is.
    if (!commandHelp().count(command)) return refuse("no help for \"" + command + "\"");
    deliver(helpText(command), mayPage, target, out);
    return kDone;
  }
  // Paged output is gathered first and shown once the command is done.
  std::ostringstream gathered;
  // Gathers only when there is a pager to show the text; without one, the command writes straight
  // to the output as it goes.
  const bool gather = mayPage && !target.pagers.empty();
  int status;
  {
    // The block ends the Ctl, and the Frontend with it, before a pager opens, so they are not kept
    // for as long as the user reads.
    Ctl ctl(gather ? gathered : out, err, globals, target);
    status = ctl.invoke(entry->second.handler, parsed);
  }
  // Errors and warnings went to the error stream while the command ran, so they are not part of
  // what the pager shows. The exit status stays that of the command, whatever the pager does.
  if (gather) deliver(gathered.str(), true, target, out);
  return status;
}

}  // namespace tolvern::frontend
