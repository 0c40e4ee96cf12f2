// Prints what the two pieces written with libraries cost where they are
// used: SHA-256 (nettle) of a 32-byte token, as every authorization check
// names its record, and of a large input; the JSON text (nlohmann-json) of
// a list of 2000 jobs as tolvernctl --json list writes it. Best of rounds.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frontend/json.h"
#include "platform/sha256.h"
#include "platform/value.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call of `call`, the best of `rounds` rounds of `calls` calls.
double secondsPerCall(int calls, const std::function<void(int)>& call, int rounds = 15) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call(i);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

}  // namespace

int main() {
  using tolvern::Sha256;
  unsigned char token[32] = {};
  volatile unsigned sink = 0;
  const double perToken = secondsPerCall(200000, [&](int i) {
    token[0] = static_cast<unsigned char>(i);
    sink = sink + Sha256::of(token, sizeof token)[0];
  });
  const double perName = secondsPerCall(200000, [&](int i) {
    token[0] = static_cast<unsigned char>(i);
    sink = sink + tolvern::hexDigest(Sha256::of(token, sizeof token)).size();
  });
  std::vector<unsigned char> large(1 << 20);
  const double perMiB = secondsPerCall(20, [&](int) { sink = sink + Sha256::of(large.data(), large.size())[0]; });
  std::printf("SHA-256 of a token: %.3f us; its record name (hex): %.3f us; %.0f MB/s on 1 MiB\n",
              perToken * 1e6, perName * 1e6, large.size() / perMiB / 1e6);

  tolvern::Array jobs;
  for (int i = 0; i < 2000; ++i)
    jobs.push_back(tolvern::Dictionary{{"name", "Job " + std::to_string(i)},
                                       {"id", "8CFB2177-EBAC-49A3-A6EE-E70D7F59439C"},
                                       {"schedule", "every day"},
                                       {"lastRun", "2026-12-22T08:45:49Z"},
                                       {"idleSeconds", 300},
                                       {"enabled", true},
                                       {"arguments", tolvern::Array{"-a", "/var/log/x"}}});
  const tolvern::Value list(jobs);
  size_t bytes = 0;
  const double perList = secondsPerCall(5, [&](int) { bytes = tolvern::frontend::toJson(list).size(); });
  std::printf("JSON of 2000 jobs (%zu bytes): %.2f ms\n", bytes, perList * 1e3);
  return 0;
}
