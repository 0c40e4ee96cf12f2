// Merging one writer's edits into the job list and the history as stored
// now, so that no writer puts back what another wrote meanwhile.
//
// A writer that read a list, changed it and stores it gives both forms: the
// list as it read it and as it holds it now. Only what differs between the
// two is applied to the list as re-read under the store's lock: jobs added,
// jobs removed (by id), and per job the keys whose values the writer changed
// (set or removed). Every other job, and every other key of a changed job
// (the run dates another process recorded meanwhile, another person's edit
// of another field), stays as stored. Where the stored value of a key the
// writer changed differs from what it read, someone else changed it too:
// the writer, coming later, wins, and the merge names that key so that it
// can be told.
//
// A job is known by its "id" (a string, unique in its list); an entry
// without one, or whose id its list holds twice, is known only by its whole
// form: unchanged when the other list holds an equal entry, else removed or
// added.
#pragma once

#include <string>
#include <vector>

#include "platform/value.h"

namespace tolvern {

/// Gives `stored` the values of the keys that changed from `read` to `now`
/// (set, or removed when `now` lacks them); the other keys stay as stored.
/// True when `stored` changed.
bool applyChangedKeys(Dictionary& stored, const Dictionary& read, const Dictionary& now);

/// Gives `stored` the values of the keys where `rewritten` (a reader's own
/// form of the job it read as `raw`: keys filled in, values put in its
/// form) differs from `raw`, but only where `stored` still holds what `raw`
/// did: a reader's way of writing what it read never replaces what another
/// writer stored meanwhile. True when `stored` changed.
bool applyRewrittenKeys(Dictionary& stored, const Dictionary& raw, const Dictionary& rewritten);

/// A key of a job that another writer had changed too, since the writer
/// read it: the merge gave it the writer's value.
struct OverwrittenKey {
  std::string jobId;
  std::string key;
};

/// One job the writer changed between `read` and `now`.
struct JobEdit {
  enum class Kind { Added, Removed, Changed };
  Kind kind;
  std::string jobId;  ///< "" for an entry without an id of its own
  size_t position;    ///< its index in `now` (in `read` for a removed one)
  Value read;         ///< the job as read (none for an added one: empty)
  Value now;          ///< the job as now held (empty for a removed one)
};

/// What the writer changed from `read` to `now`, in the order of `now`
/// (removed jobs last).
std::vector<JobEdit> jobListEdits(const Array& read, const Array& now);

/// Applies the writer's changes from `read` to `now` to `stored`. An added
/// job goes after the job that precedes it in `now` (the first place when
/// none does), or takes the changed keys of a stored job of the same id; a
/// changed job whose id is no longer stored comes back whole (the later
/// writer wins). Keys another writer changed too are listed in
/// *overwritten when given. True when `stored` changed.
bool mergeJobListEdits(Array& stored, const Array& read, const Array& now,
                       std::vector<OverwrittenKey>* overwritten = nullptr);

/// History entries: those in `now` and not in `read` are appended to
/// `stored`, those in `read` and not in `now` are removed from it (one equal
/// entry each); entries recorded meanwhile stay. True when `stored` changed.
bool mergeHistoryEdits(Array& stored, const Array& read, const Array& now);

}  // namespace tolvern
