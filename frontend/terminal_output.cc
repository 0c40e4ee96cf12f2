/*
 * Works out from the terminal, the locale and the environment how standard output may be laid out,
 * and feeds finished text to a pager process. standardOutput gathers the facts about this process
 * and hands them to describeOutput, which reads variables through the lookup it is given.
 * showInPager then tries the pagers of the resulting OutputTarget in turn; an empty list makes it
 * return false at once.
 */
#include "frontend/terminal_output.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tolvern::frontend {
namespace {

// Quotes have no meaning here: a quoted argument with a blank in it becomes two words. The
// appended blank ends the last word, which would otherwise not be pushed.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// Takes 1 to 100000 with nothing after the digits: "72" gives 72, while "72x", "0" and "100001"
// give none.
std::optional<size_t> positiveNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 100000) return std::nullopt;
  return static_cast<size_t>(value);
}

bool localeIsUtf8() {
  // Takes the locale from the environment without changing the process's own, so the answer does
  // not depend on an earlier setlocale.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (!locale) return false;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  bool utf8 = codeset && strcasecmp(codeset, "UTF-8") == 0;
  freelocale(locale);
  return utf8;
}

// The environment of this process with LESS and LESSCHARSET added where
// they are not set.
std::vector<std::string> pagerEnvironment(bool utf8) {
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  if (!getenv("LESS")) environment.emplace_back("LESS=FRSXMK");
  if (utf8 && !getenv("LESSCHARSET")) environment.emplace_back("LESSCHARSET=utf-8");
  return environment;
}

// Ignores a signal for as long as it lives.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal_, &ignore, &saved_);
  }
  ~IgnoredSignal() { sigaction(signal_, &saved_, nullptr); }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  int signal_;
  struct sigaction saved_ {};
};

// Starts `words` reading `input`; -1 when it cannot be started.
pid_t startPager(const std::vector<std::string>& words, int input,
                 const std::vector<std::string>& environment) {
  std::vector<char*> argv, envp;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

OutputTarget describeOutput(bool terminal, std::optional<size_t> terminalWidth, bool utf8,
                            const EnvironmentLookup& env) {
  OutputTarget target;
  target.terminal = terminal;
  target.utf8 = utf8;
  // Read before the early return below, so COLUMNS=60 gives even a pipe a width of 60.
  target.width = positiveNumber(env("COLUMNS"));
  if (!terminal) return target;
  if (!target.width) target.width = terminalWidth.value_or(80);
  const char* term = env("TERM");
  const bool dumb = term && strcmp(term, "dumb") == 0;
  const char* noColour = env("NO_COLOR");
  target.colour = !dumb && !(noColour && *noColour);
  if (dumb) return target;
  if (const char* pager = env("PAGER")) {
    std::vector<std::string> words = wordsOf(pager);
    // Only the bare word means no pager: "cat -n" is two words and is tried like any other.
    if (words.empty() || words == std::vector<std::string>{"cat"}) return target;
    target.pagers.push_back(words);
  }
  for (const char* fallback : {"pager", "less", "more"}) target.pagers.push_back({fallback});
  return target;
}

OutputTarget standardOutput() {
  const bool terminal = isatty(STDOUT_FILENO);
  std::optional<size_t> width;
  struct winsize size {};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    width = size.ws_col;
  return describeOutput(terminal, width, localeIsUtf8(), [](const char* name) { return getenv(name); });
}

bool showInPager(const OutputTarget& target, const std::string& text) {
  const std::vector<std::string> environment = pagerEnvironment(target.utf8);
  for (const std::vector<std::string>& words : target.pagers) {
    int ends[2];
    // Close-on-exec keeps the write end out of the pager, which would otherwise hold its own input
    // open and never see it end.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // Started before any signal is ignored below, because an ignored signal stays ignored across
    // exec and the pager would inherit that.
    pid_t pid = startPager(words, readEnd.get(), environment);
    if (pid < 0) continue;
    // With this copy still open, writing to a full pipe after the pager had quit would block
    // instead of failing.
    readEnd.reset();
    {
      // A pager that quits before the end reads no more: the rest is let go.
      IgnoredSignal pipeSignal(SIGPIPE);
      writeAll(writeEnd.get(), text.data(), text.size());
      // Ends the pager's input. This has to come before the wait, or a pager reading to the end
      // and this process would wait for each other.
      writeEnd.reset();
    }
    // The terminal's ^C and ^\ are the pager's to answer.
    IgnoredSignal interrupt(SIGINT), quit(SIGQUIT);
    int status;
    // Resumes a wait that a signal interrupted. The status is not examined: a pager that started
    // counts as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
  return false;
}

}  // namespace tolvern::frontend
