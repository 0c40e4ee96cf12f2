// Measures the XML property-list reader and writer on a preferences file of
// the size a heavily used machine reaches (2000 jobs and a long history,
// about 2 MB), and times Python's plistlib on the same bytes for comparison.
// Then the binary reader against the XML one on one dictionary of 80,000
// keys, the same data in both forms: its cost must grow with the file, not
// with the square of a dictionary's keys (target: at most 2 times the XML
// form's time).
//
// Usage: plist_bench [runs]   (best of `runs`, default 30)
// Prints one line per measurement; exits 1 when a target is missed. Parsing
// is judged on the kept-heap figure, writing on the fresh-page one (a
// short-lived TolvernTool writes once into memory it has never touched);
// the machine should be quiet.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist_binary.h"
#include "platform/plist_xml.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr int kJobs = 2000;
constexpr int kHistoryEntries = 1000;
constexpr double kParseTargetMs = 8;
constexpr double kWriteTargetMs = 4;
constexpr double kSpeedupTarget = 10;
constexpr int kLargeDictionaryKeys = 80000;
constexpr double kBinaryToXmlTarget = 2;

std::string uuidLike(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-A%03X-%012X", 0x5EED0000 + n, n & 0xFFFF,
                n % 4096, (n * 7) % 4096, n * 2654435761u);
  return buf;
}

Value job(int n) {
  const char* types[] = {"Interval", "Weekly", "Monthly", "Wake"};
  const char* type = types[n % 4];
  Array info;
  if (n % 4 == 0) info = {Value(1 + n % 7)};
  if (n % 4 == 1) info = {Value(0), Value(3), Value(6)};
  if (n % 4 == 2) info = {Value(1), Value(15), Value(28)};
  Dictionary d{
      {"pathToScript", "/bin/sh"},
      {"arguments", Array{"/etc/periodic/daily/" + std::to_string(n) + ".maintenance", "-v"}},
      {"Schedule Type", type},
      {"name", "Maintenance job " + std::to_string(n) + " & cleanup <daily>"},
      {"enabled", n % 3 != 0},
      {"lastRunStartDate", Date{219886364.0 + n * 86400}},
      {"lastRunEndDate", Date{219886364.0 + n * 86400 + 37}},
      {"logFileName", "/var/log/tolvern/job-" + std::to_string(n) + ".out"},
      {"waitForIdle", n % 2 == 0},
      {"idleTime", 300 + n},
      {"runOnBattery", false},
      {"JobVarValues", Dictionary{{"retainDays", 7 + n % 30}, {"threshold", 0.75 + n / 1000.0}}},
      {"id", uuidLike(n)},
  };
  if (!info.empty()) d.set("Schedule Info", Value(std::move(info)));
  return Value(std::move(d));
}

Value preferences() {
  Array jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(job(i));
  Array history;
  for (int i = 0; i < kHistoryEntries; ++i)
    history.push_back(Value(Dictionary{
        {"Date", Date{219886364.0 + i * 600}},
        {"Message", "Maintenance job " + std::to_string(i % kJobs) + " completed"}}));
  return Value(Dictionary{{"Scheduled Jobs", std::move(jobs)},
                          {"Default job list version", 211},
                          {"History auto-expire enable", true},
                          {"History expire time", 90},
                          {"Job History", std::move(history)}});
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Timing {
  double ms;    // the best run
  long faults;  // page faults of that run
};

// Best of `runs`; `prepare` runs before each, outside the timing.
Timing best(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
  Timing best{1e300, 0};
  for (int i = 0; i < runs; ++i) {
    prepare();
    const long faults = minorFaults();
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best.ms) best = {took.count(), minorFaults() - faults};
  }
  return best;
}

struct PythonTimes {
  double loadsMs, dumpsMs;
};

// Runs /usr/bin/python3 with the file on standard input; absent when Python
// or its plistlib is missing or fails.
std::optional<PythonTimes> timePlistlib(const std::string& path, int runs) {
  static const char kScript[] =
      "import plistlib, sys, time\n"
      "data = sys.stdin.buffer.read()\n"
      "runs = int(sys.argv[1])\n"
      "def best(f):\n"
      "    b = float('inf')\n"
      "    for _ in range(runs):\n"
      "        t = time.perf_counter(); f(); b = min(b, time.perf_counter() - t)\n"
      "    return b * 1000\n"
      "value = plistlib.loads(data)\n"
      "print(best(lambda: plistlib.loads(data)), best(lambda: plistlib.dumps(value, sort_keys=True)))\n";
  UniqueFd input(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int pipeFds[2];
  if (!input || pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  const std::string runsText = std::to_string(runs);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(input.get(), 0);
    dup2(writeEnd.get(), 1);
    const char* argv[] = {"/usr/bin/python3", "-c", kScript, runsText.c_str(), nullptr};
    execv("/usr/bin/python3", const_cast<char* const*>(argv));
    _exit(127);
  }
  writeEnd.reset();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  PythonTimes times{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf", &times.loadsMs, &times.dumpsMs) != 2)
    return std::nullopt;
  return times;
}

// The binary form of a dictionary of `keys` string keys, each with an
// integer value, as a writer lays it out: the dictionary, its keys, its
// values, references and offsets of three bytes.
std::string binaryDictionary(int keys) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  auto put = [&out](uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  const uint64_t objects = 1 + 2 * static_cast<uint64_t>(keys);
  offsets.push_back(out.size());
  out.push_back(static_cast<char>(0xDF));
  out.push_back(0x12);
  put(static_cast<uint64_t>(keys), 4);
  for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(keys); ++i) put(1 + i, 3);
  for (int i = 0; i < keys; ++i) {
    offsets.push_back(out.size());
    char key[32];
    const int n = std::snprintf(key, sizeof key, "setting number %06d", i);
    out.push_back(static_cast<char>(0x5F));
    out.push_back(0x10);
    out.push_back(static_cast<char>(n));
    out.append(key, static_cast<size_t>(n));
  }
  for (int i = 0; i < keys; ++i) {
    offsets.push_back(out.size());
    out.push_back(0x12);
    put(static_cast<uint64_t>(i) * 7919, 4);
  }
  const size_t table = out.size();
  for (size_t offset : offsets) put(offset, 3);
  out.append(6, '\0');
  out.push_back(3);
  out.push_back(3);
  put(objects, 8);
  put(0, 8);
  put(table, 8);
  return out;
}

// The binary reader against the XML one on the same large dictionary; true
// when the target is met.
bool runLargeDictionary(int runs) {
  const std::string binary = binaryDictionary(kLargeDictionaryKeys);
  Value fromBinary;
  std::string error;
  if (!parseBinaryPropertyList(binary, &fromBinary, &error)) {
    std::fprintf(stderr, "plist_bench: the binary dictionary does not read: %s\n", error.c_str());
    return false;
  }
  const std::string xml = writeXmlPropertyList(fromBinary);
  Value fromXml;
  if (!parseXmlPropertyList(xml, &fromXml, &error) || !(fromXml == fromBinary)) {
    std::fprintf(stderr, "plist_bench: the two forms do not read alike: %s\n", error.c_str());
    return false;
  }
  size_t sink = 0;
  const int largeRuns = std::max(3, runs / 5);
  const Timing binaryParse = best(largeRuns, [] {}, [&] {
    Value v;
    sink += parseBinaryPropertyList(binary, &v, nullptr);
  });
  const Timing xmlParse = best(largeRuns, [] {}, [&] {
    Value v;
    sink += parseXmlPropertyList(xml, &v, nullptr);
  });
  const double ratio = binaryParse.ms / xmlParse.ms;
  const bool met = ratio <= kBinaryToXmlTarget;
  std::printf("dictionary of %d keys, best of %d: binary (%zu bytes) parse %7.2f ms, XML (%zu bytes)"
              " parse %7.2f ms: %.2f times (target: at most %.0f: %s)\n",
              kLargeDictionaryKeys, largeRuns, binary.size(), binaryParse.ms, xml.size(),
              xmlParse.ms, ratio, kBinaryToXmlTarget, met ? "met" : "missed");
  return met && sink != 0;
}

int run(int runs) {
  const Value prefs = preferences();
  const std::string xml = writeXmlPropertyList(prefs);
  Value parsed;
  std::string error;
  if (!parseXmlPropertyList(xml, &parsed, &error) || !(parsed == prefs)) {
    std::fprintf(stderr, "plist_bench: the generated file does not read back: %s\n", error.c_str());
    return 1;
  }

  // First on fresh pages, as a short-lived TolvernTool process has them:
  // large blocks come straight from the kernel (a fixed mmap threshold,
  // which malloc then no longer raises by itself) and all free memory is
  // handed back before each run. Then with the heap kept, which isolates the
  // reader's and writer's own work.
  size_t sink = 0;
  auto measure = [&](const char* label, const std::function<void()>& prepare) {
    const Timing write = best(runs, prepare, [&] { sink += writeXmlPropertyList(prefs).size(); });
    const Timing parse = best(runs, prepare, [&] {
      Value v;
      sink += parseXmlPropertyList(xml, &v, nullptr);
    });
    std::printf(
        "ours, %-13s parse %7.2f ms (%5ld faults)  write %7.2f ms (%5ld faults)\n",
        label, parse.ms, parse.faults, write.ms, write.faults);
    return std::pair(parse.ms, write.ms);
  };
  std::printf("file: %d jobs, %d history entries, %zu bytes, best of %d runs\n", kJobs,
              kHistoryEntries, xml.size(), runs);
  std::printf("targets: parse < %.0f ms (kept heap), write < %.0f ms (fresh pages)\n",
              kParseTargetMs, kWriteTargetMs);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  const double freshWriteMs = measure("fresh pages:", [] { malloc_trim(0); }).second;
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value malloc accepts
  const auto [parseMs, writeMs] = measure("kept heap:", [] {});
  bool ok = parseMs < kParseTargetMs && freshWriteMs < kWriteTargetMs;

  char path[] = "/tmp/plist_bench.XXXXXX";
  UniqueFd fd(mkostemp(path, O_CLOEXEC));
  const bool written = fd && write(fd.get(), xml.data(), xml.size()) == ssize_t(xml.size());
  fd.reset();
  const auto python = written ? timePlistlib(path, std::max(3, runs / 6)) : std::nullopt;
  unlink(path);
  if (!python) {
    std::printf("plistlib: not measured (/usr/bin/python3 with plistlib needed)\n");
  } else {
    const double parseRatio = python->loadsMs / parseMs, writeRatio = python->dumpsMs / writeMs;
    std::printf("plistlib:           loads %7.2f ms                dumps %7.2f ms\n",
                python->loadsMs, python->dumpsMs);
    std::printf("ratio (kept heap):  parse %6.1fx faster           write %6.1fx faster (target >= %.0fx)\n",
                parseRatio, writeRatio, kSpeedupTarget);
    ok = ok && parseRatio >= kSpeedupTarget && writeRatio >= kSpeedupTarget;
  }
  ok = runLargeDictionary(runs) && ok;
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return sink == 0 || !ok;
}

}  // namespace
}  // namespace tolvern

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  return tolvern::run(runs);
}
