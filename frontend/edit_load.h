// Concurrent writers of one store, as root in a temporary root with a
// private bus that applies the product's bus policy, each looking each time
// round whether what it wrote last is still stored: front-ends of the
// library editing their own job through -r and -w, tolvernctl loops editing
// theirs, and -x loops running those same jobs (so edits and run dates meet
// in one job); and, when asked, the daemon running every job that is due
// (all of them, once) while it takes each stored list in place. Nobody else
// writes what a writer checks, so anything missing was put back by another
// writer's stale copy. For a test (nothing may be lost) and a benchmark
// (how much was).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvern::testing {
class PrivateBus;
class TempRoot;
}  // namespace tolvern::testing

namespace tolvern::frontend::testing {

struct EditLoadOptions {
  int jobs = 300;
  /// Front-ends of the library, each renaming its own job (-r, then -w).
  int frontEnds = 2;
  /// tolvernctl processes one after the other, each renaming its own job.
  int ctlLoops = 1;
  /// -x loops, each running its own job: the first ones are those the
  /// others rename.
  int runLoops = 4;
  /// The daemon too, as process 1's child in a pid namespace of its own.
  bool daemon = false;
  double seconds = 10;
};

/// What one kind of writer did and how much of it another writer put back.
struct WriterCount {
  int writes = 0;
  int lost = 0;
};

struct EditLoadResult {
  WriterCount frontEnds;  // renames by the front-ends
  WriterCount ctl;        // renames by tolvernctl
  WriterCount runs;       // run dates recorded by -x
  WriterCount daemon;     // run dates the daemon recorded for jobs only it ran
  /// Commands that failed, with why (the first few).
  int failures = 0;
  std::vector<std::string> failureTexts;
};

class EditLoad {
 public:
  /// Makes the root and the bus; ready() says whether the bus runs.
  EditLoad();
  ~EditLoad();
  EditLoad(const EditLoad&) = delete;
  EditLoad& operator=(const EditLoad&) = delete;

  bool ready() const;
  /// Stores the job list afresh and runs the writers for options.seconds;
  /// then looks once more at what each wrote last.
  EditLoadResult run(const EditLoadOptions& options);

 private:
  std::unique_ptr<::tolvern::testing::TempRoot> root_;
  std::unique_ptr<::tolvern::testing::PrivateBus> bus_;
};

}  // namespace tolvern::frontend::testing
