/*
 * Carries the edits made to a copy of a list over to the stored list, which may have changed since
 * the copy was read. The difference between the copy as read and as it is now gives the edits, and
 * only these touch the stored list, so other changes there survive. Jobs are paired by id where it
 * is unique and by equality otherwise, then merged key by key; history entries are paired by
 * equality alone. Lists and dictionaries are changed in place, and the merging functions return
 * whether anything changed.
 */
#include "jobs/job_list_merge.h"

#include <map>
#include <optional>

namespace tolvern {
namespace {

std::optional<std::string> idOf(const Value& entry) {
  if (!entry.isDictionary()) return std::nullopt;
  const Value* id = entry.dictionary().find("id");
  if (id && id->isString()) return id->string();
  return std::nullopt;
}

// Each id that `list` holds exactly once, with its index.
std::map<std::string, size_t> uniqueIds(const Array& list) {
  std::map<std::string, size_t> once;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < list.size(); ++i)
    if (std::optional<std::string> id = idOf(list[i]); id && ++seen[*id] == 1) once[*id] = i;
  // Repeated ids go only after the whole list is counted: ids A, B, A leave just B at index 1.
  // Both A entries are then told apart by their whole value.
  for (const auto& [id, count] : seen)
    if (count > 1) once.erase(id);
  return once;
}

// Where the job `entry` (known by `id` when it has one) is in `stored`.
std::optional<size_t> findIn(const Array& stored, const std::string& id, const Value& entry) {
  for (size_t i = 0; i < stored.size(); ++i) {
    // By id, an entry is found even if its other keys have changed in the store; without one it
    // must be equal in full. The first match wins.
    if (id.empty() ? stored[i] == entry : idOf(stored[i]) == id) return i;
  }
  return std::nullopt;
}

// Where an entry that stands at `position` in `now` goes in `stored`: after
// the nearest entry before it in `now` that `stored` holds.
size_t placeFor(const Array& stored, const Array& now, size_t position,
                const std::map<std::string, size_t>& nowIds) {
  // With A, B, X in `now` and A, C in `stored`, X looks for B in vain, finds A at 0 and goes to
  // index 1. With no neighbour found it goes to the front.
  for (size_t k = position; k-- > 0;) {
    std::optional<std::string> id = idOf(now[k]);
    std::string known = id && nowIds.count(*id) ? *id : std::string();
    if (std::optional<size_t> at = findIn(stored, known, now[k])) return *at + 1;
  }
  return 0;
}

// Reports a key only if all three versions differ: read 1, stored 2, now 3. If the store already
// holds 3, nothing is lost. An absent key counts as a value of its own, so removing a key that the
// store has changed is reported too.
void noteOverwritten(const Dictionary& stored, const Dictionary& read, const Dictionary& now,
                     const std::string& jobId, std::vector<OverwrittenKey>* overwritten) {
  auto differ = [](const Value* a, const Value* b) { return a ? !b || !(*a == *b) : b != nullptr; };
  auto check = [&](const std::string& key) {
    const Value* before = read.find(key);
    const Value* after = now.find(key);
    const Value* current = stored.find(key);
    if (differ(before, after) && differ(current, before) && differ(current, after))
      overwritten->push_back({jobId, key});
  };
  for (const auto& [key, value] : now) check(key);
  for (const auto& [key, value] : read)
    if (!now.contains(key)) check(key);
}

}  // namespace

// The edit wins for the keys it changed and leaves the rest alone: read {a:1, b:1}, now {a:2, b:1}
// and stored {a:1, b:5} give {a:2, b:5}.
bool applyChangedKeys(Dictionary& stored, const Dictionary& read, const Dictionary& now) {
  bool changed = false;
  for (const auto& [key, value] : now) {
    const Value* before = read.find(key);
    if (before && *before == value) continue;
    const Value* current = stored.find(key);
    if (current && *current == value) continue;
    stored.set(key, value);
    changed = true;
  }
  for (const auto& [key, value] : read)
    if (!now.contains(key)) changed |= stored.erase(key);
  return changed;
}

// Here the store wins, unlike in applyChangedKeys: a key is rewritten or erased only while it
// still has its raw value. With raw 1 and rewritten 2, a stored 1 becomes 2 but a stored 5 stays.
// A new key is added only if the store lacks it.
bool applyRewrittenKeys(Dictionary& stored, const Dictionary& raw, const Dictionary& rewritten) {
  auto same = [](const Value* a, const Value* b) { return a ? b && *a == *b : !b; };
  bool changed = false;
  for (const auto& [key, value] : rewritten) {
    const Value* before = raw.find(key);
    if (same(before, &value) || !same(stored.find(key), before)) continue;
    stored.set(key, value);
    changed = true;
  }
  for (const auto& [key, value] : raw)
    if (!rewritten.contains(key) && same(stored.find(key), &value)) changed |= stored.erase(key);
  return changed;
}

// Edits come in the order of `now`, with the removals last. A position is an index into `now`, but
// for a removal into `read`. An entry that only moved gives no edit.
std::vector<JobEdit> jobListEdits(const Array& read, const Array& now) {
  const std::map<std::string, size_t> readIds = uniqueIds(read), nowIds = uniqueIds(now);
  auto knownById = [](const std::map<std::string, size_t>& ids, const Value& entry) {
    std::optional<std::string> id = idOf(entry);
    return id && ids.count(*id) ? *id : std::string();
  };
  std::vector<bool> matched(read.size(), false);
  std::vector<JobEdit> edits;
  for (size_t i = 0; i < now.size(); ++i) {
    const std::string id = knownById(nowIds, now[i]);
    std::optional<size_t> before;
    if (!id.empty()) {
      if (auto r = readIds.find(id); r != readIds.end()) before = r->second;
    } else {
      // Without a usable id only an equal entry can match, each one once, so a changed entry
      // becomes an addition and a removal. Changed edits therefore always carry an id.
      for (size_t j = 0; j < read.size() && !before; ++j)
        if (!matched[j] && knownById(readIds, read[j]).empty() && read[j] == now[i]) before = j;
    }
    if (!before) {
      // The empty dictionary as the read state makes each key of the new job count as changed when
      // it is merged.
      edits.push_back({JobEdit::Kind::Added, id, i, Value(Dictionary{}), now[i]});
      continue;
    }
    matched[*before] = true;
    if (!(read[*before] == now[i]))
      edits.push_back({JobEdit::Kind::Changed, id, i, read[*before], now[i]});
  }
  for (size_t j = 0; j < read.size(); ++j)
    if (!matched[j])
      edits.push_back({JobEdit::Kind::Removed, knownById(readIds, read[j]), j, read[j],
                       Value(Dictionary{})});
  return edits;
}

bool mergeJobListEdits(Array& stored, const Array& read, const Array& now,
                       std::vector<OverwrittenKey>* overwritten) {
  const std::map<std::string, size_t> nowIds = uniqueIds(now);
  bool changed = false;
  for (const JobEdit& edit : jobListEdits(read, now)) {
    std::optional<size_t> at =
        findIn(stored, edit.jobId, edit.kind == JobEdit::Kind::Removed ? edit.read : edit.now);
    // An added entry without an id is always inserted, even if the store holds an equal one, since
    // it may be a wanted second copy.
    if (edit.kind == JobEdit::Kind::Added && edit.jobId.empty()) at.reset();
    if (edit.kind == JobEdit::Kind::Removed) {
      if (at) {
        stored.erase(stored.begin() + static_cast<ptrdiff_t>(*at));
        changed = true;
      }
      continue;
    }
    // A changed job that is gone from the store is put back whole: the edit wins over the removal.
    if (!at) {
      stored.insert(stored.begin() + static_cast<ptrdiff_t>(placeFor(stored, now, edit.position, nowIds)),
                    edit.now);
      changed = true;
      continue;
    }
    Value& job = stored[*at];
    if (!job.isDictionary() || !edit.now.isDictionary() || !edit.read.isDictionary()) {
      job = edit.now;
      changed = true;
      continue;
    }
    // This must come before applyChangedKeys, which replaces the stored values that are compared
    // here.
    if (overwritten && edit.kind == JobEdit::Kind::Changed)
      noteOverwritten(job.dictionary(), edit.read.dictionary(), edit.now.dictionary(), edit.jobId,
                      overwritten);
    changed |= applyChangedKeys(job.dictionary(), edit.read.dictionary(), edit.now.dictionary());
  }
  return changed;
}

bool mergeHistoryEdits(Array& stored, const Array& read, const Array& now) {
  // Most of the two lists is the same: only what lies between their common
  // start and their common end is compared entry by entry.
  size_t start = 0;
  while (start < read.size() && start < now.size() && read[start] == now[start]) ++start;
  size_t tail = 0;
  // The limits keep the common end from overlapping the common start: for read x and now x, x the
  // start is 1 and the tail 0, so the second x counts as added.
  while (tail < read.size() - start && tail < now.size() - start &&
         read[read.size() - 1 - tail] == now[now.size() - 1 - tail])
    ++tail;
  std::vector<bool> kept(now.size(), false);
  std::vector<const Value*> removed;
  for (size_t r = start; r < read.size() - tail; ++r) {
    bool found = false;
    for (size_t n = start; n < now.size() - tail && !found; ++n) {
      // Each entry of `now` is paired at most once, so repeated entries are counted and not merged
      // into one.
      if (kept[n] || !(now[n] == read[r])) continue;
      kept[n] = found = true;
    }
    if (!found) removed.push_back(&read[r]);
  }
  bool changed = false;
  for (const Value* entry : removed) {
    // One removed entry takes out one equal stored entry, the last one; other copies stay, and an
    // entry already gone is passed over.
    for (size_t i = stored.size(); i-- > 0;) {
      if (!(stored[i] == *entry)) continue;
      stored.erase(stored.begin() + static_cast<ptrdiff_t>(i));
      changed = true;
      break;
    }
  }
  // New entries go to the end in their order in `now`, after whatever the store has gained
  // meanwhile.
  for (size_t n = start; n < now.size() - tail; ++n) {
    if (kept[n]) continue;
    stored.push_back(now[n]);
    changed = true;
  }
  return changed;
}

}  // namespace tolvern
