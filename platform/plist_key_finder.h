// Finding repeated keys among the entries of one dictionary a property-list
// reader builds (both readers keep the last value of a key given twice, in
// the place where it first appeared). Keys are few in the common case and
// are compared one by one, after a 64-bit summary of the keys so far has
// ruled most lookups out; large dictionaries (which hostile input can make
// huge, so that would be quadratic) switch to a hash index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/value.h"

namespace tolvern {

class PlistKeyFinder {
 public:
  explicit PlistKeyFinder(const std::vector<Dictionary::Entry>& entries) : entries_(entries) {}

  /// The position of the entry with `key`, or kNone. The caller then
  /// appends an entry for `key` (or gives up the dictionary).
  size_t findOrNote(std::string_view key) {
    if (entries_.size() < kLinearLimit) {
      const uint64_t bit = summaryBit(key);
      if ((summary_ & bit) == 0) {
        summary_ |= bit;
        return kNone;
      }
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
      return kNone;
    }
    for (size_t i = index_.size(); i < entries_.size(); ++i)
      index_.emplace(entries_[i].first, i);
    const auto it = index_.find(std::string(key));
    return it == index_.end() ? kNone : it->second;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  static constexpr size_t kLinearLimit = 32;

  // One of 64 bits picked by the key's length and its first and last bytes,
  // mixed so that keys alike in one of them still spread.
  static uint64_t summaryBit(std::string_view key) {
    uint64_t mix = key.size();
    if (!key.empty())
      mix |= uint64_t{static_cast<uint8_t>(key.front())} << 16 |
             uint64_t{static_cast<uint8_t>(key.back())} << 24;
    return uint64_t{1} << ((mix * 0x9E3779B97F4A7C15ULL) >> 58);
  }

  const std::vector<Dictionary::Entry>& entries_;
  uint64_t summary_ = 0;  // a bit for each key seen, by summaryBit
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace tolvern
