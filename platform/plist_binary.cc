#include "platform/plist_binary.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/plist_key_finder.h"
#include "platform/plist_xml.h"
#include "platform/utf8.h"

namespace tolvern {
namespace {

// isBinaryPropertyList() matches only this prefix, so a file of another version still counts as
// binary and is then refused by readTrailer() with a message that says so.
constexpr std::string_view kMagic = "bplist";
constexpr std::string_view kHeader = "bplist00";
constexpr size_t kTrailerSize = 32;

// Object markers: the high nibble is the kind, the low one a size or a
// count (0xF: the count follows as an integer object).
enum Kind : uint8_t {
  kSimple = 0x0,   // 0x08 false, 0x09 true (0x00 null and 0x0F fill are no values)
  kInteger = 0x1,  // 2^n bytes, big-endian
  kReal = 0x2,     // 2^n bytes: 4 (float) or 8 (double)
  kDate = 0x3,     // 0x33: a double, seconds since 2001-01-01 UTC
  kData = 0x4,
  kAscii = 0x5,
  kUtf16 = 0x6,    // big-endian code units
  kUid = 0x8,
  kArray = 0xA,
  kSet = 0xC,
  kDict = 0xD,
};

// What the values built of a file may take, per byte of the file, when its
// containers share objects (each sharing builds the object again): enough
// for any writer's sharing, far too little to exhaust memory. Counted as
// the room a container's elements (and a dictionary's keys) take and the
// heap a text or data takes, each time it is built.
constexpr uint64_t kAllocationPerByte = 64;
constexpr uint64_t kAllocationSlack = 1 << 20;

class BinaryReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader.
  explicit BinaryReader(std::string_view data) : data_(data) {}

  bool read(Value* out, std::string* error) {
    // Built in a local value, so a failure leaves *out as it was.
    Value top;
    if (!readTrailer() || !readObject(top_, 0, &top)) {
      if (error) *error = error_;
      return false;
    }
    *out = std::move(top);
    return true;
  }

 private:
  // Returns false so that a check can record its reason and leave in one statement.
  bool fail(size_t offset, const std::string& reason) {
    error_ = "byte " + std::to_string(offset) + ": " + reason;
    return false;
  }

  // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
  uint8_t byteAt(size_t offset) const { return static_cast<uint8_t>(data_[offset]); }

  // `size` bytes at `offset`, big-endian; the caller has checked the bounds.
  uint64_t unsignedAt(size_t offset, size_t size) const {
    uint64_t value = 0;
    // The bytes 01 02 give 0x0102, so 258. More than 8 bytes would push the first ones out at the
    // top.
    for (size_t i = 0; i < size; ++i) value = (value << 8) | byteAt(offset + i);
    return value;
  }

  // True when `count` items of `unit` bytes from `offset` lie before the
  // offset table, where every object ends.
  bool fits(size_t offset, uint64_t count, uint64_t unit) const {
    if (offset > tableOffset_) return false;
    // Divides instead of multiplying, since a huge count from the file could make the product wrap
    // and pass. With 10 bytes left and a unit of 4, at most 2 items fit. The line above keeps the
    // subtraction from wrapping.
    return count <= (tableOffset_ - offset) / unit;
  }

  bool readTrailer() {
    if (data_.size() < kHeader.size() + 1 + kTrailerSize)
      return fail(0, "too short for a binary property list");
    if (data_.substr(0, kHeader.size()) != kHeader)
      return fail(6, "not a binary property list of version 00");
    const size_t trailer = data_.size() - kTrailerSize;
    offsetSize_ = byteAt(trailer + 6);
    refSize_ = byteAt(trailer + 7);
    objectCount_ = unsignedAt(trailer + 8, 8);
    top_ = unsignedAt(trailer + 16, 8);
    const uint64_t table = unsignedAt(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8) return fail(trailer + 6, "bad offset size");
    if (refSize_ < 1 || refSize_ > 8) return fail(trailer + 7, "bad object reference size");
    if (objectCount_ == 0) return fail(trailer + 8, "no objects");
    if (top_ >= objectCount_) return fail(trailer + 16, "the top object is not in the file");
    if (table < kHeader.size() || table >= trailer ||
        objectCount_ > (trailer - table) / offsetSize_)
      return fail(trailer + 24, "the offset table does not fit in the file");
    tableOffset_ = static_cast<size_t>(table);
    onPath_.assign(static_cast<size_t>(objectCount_), false);
    budget_ = kAllocationPerByte * data_.size() + kAllocationSlack;
    return true;
  }

  // `ref` must be below objectCount_, which readRef() and the check of top_ ensure, so the entry
  // itself lies in the table. An accepted offset is before the table, so its marker byte can be
  // read without another check.
  bool objectOffset(uint64_t ref, size_t* offset) {
    const size_t entry = tableOffset_ + static_cast<size_t>(ref) * offsetSize_;
    const uint64_t at = unsignedAt(entry, offsetSize_);
    if (at < kHeader.size() || at >= tableOffset_)
      return fail(entry, "object " + std::to_string(ref) + " lies outside the objects");
    *offset = static_cast<size_t>(at);
    return true;
  }

  // The caller has checked that the reference's bytes lie before the offset table.
  bool readRef(size_t offset, uint64_t* ref) {
    *ref = unsignedAt(offset, refSize_);
    if (*ref >= objectCount_) return fail(offset, "a reference to an object that is not in the file");
    return true;
  }

  // The count of a data, string or container object whose marker is at
  // `offset`; *content gets where its content starts.
  bool readCount(size_t offset, uint8_t low, uint64_t* count, size_t* content) {
    // 0 to 14 is the count itself; 15 means an integer object follows. In 5F 10 14 the marker 10
    // announces one byte, so the count is 20 and the content starts at offset + 3.
    if (low != 0xF) {
      *count = low;
      *content = offset + 1;
      return true;
    }
    const size_t at = offset + 1;
    if (!fits(at, 1, 1)) return fail(at, "a count that runs past the objects");
    const uint8_t marker = byteAt(at);
    const unsigned sizeLog = marker & 0xF;
    // An exponent above 3 would mean more than the 8 bytes unsignedAt() can return.
    if ((marker >> 4) != kInteger || sizeLog > 3) return fail(at, "a count that is not an integer");
    const size_t size = size_t{1} << sizeLog;
    if (!fits(at + 1, size, 1)) return fail(at, "a count that runs past the objects");
    *count = unsignedAt(at + 1, size);
    *content = at + 1 + size;
    return true;
  }

  bool readInteger(size_t offset, uint8_t low, Value* out) {
    if (low > 4) return fail(offset, "an integer of unknown size");
    const size_t size = size_t{1} << low;
    if (!fits(offset + 1, size, 1)) return fail(offset, "an integer that runs past the objects");
    // One, two and four bytes are unsigned, so a single FF is 255; only the 8-byte form is signed,
    // where all ones are -1.
    if (size < 8) {
      *out = Value(static_cast<long long>(unsignedAt(offset + 1, size)));
    } else if (size == 8) {
      *out = Value(static_cast<long long>(static_cast<int64_t>(unsignedAt(offset + 1, 8))));
    } else {
      // 128 bits, as writers store what does not fit 64 signed bits.
      const uint64_t high = unsignedAt(offset + 1, 8);
      const uint64_t bits = unsignedAt(offset + 9, 8);
      // A high half of 0 leaves an unsigned 64-bit value, such as 9223372036854775808. A high half
      // of all ones over a low half with its top bit set is a sign-extended negative number. Other
      // pairs fit neither type.
      if (high == 0) {
        *out = Value::unsignedInteger(bits);
      } else if (high == std::numeric_limits<uint64_t>::max() && static_cast<int64_t>(bits) < 0) {
        *out = Value(static_cast<long long>(static_cast<int64_t>(bits)));
      } else {
        return fail(offset, "an integer out of the property-list range");
      }
    }
    return true;
  }

  bool readReal(size_t offset, uint8_t low, Value* out) {
    if (low != 2 && low != 3) return fail(offset, "a real of unknown size");
    const size_t size = size_t{1} << low;
    if (!fits(offset + 1, size, 1)) return fail(offset, "a real that runs past the objects");
    const uint64_t bits = unsignedAt(offset + 1, size);
    // unsignedAt() has already put the bytes in numeric order, so bit_cast is right on hosts of
    // either byte order.
    if (size == 4) {
      *out = Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits))));
    } else {
      *out = Value(std::bit_cast<double>(bits));
    }
    return true;
  }

  bool readDate(size_t offset, uint8_t low, Value* out) {
    if (low != 3) return fail(offset, "a date of unknown size");
    if (!fits(offset + 1, 8, 1)) return fail(offset, "a date that runs past the objects");
    const double seconds = std::bit_cast<double>(unsignedAt(offset + 1, 8));
    // What the XML form and the other readers cannot hold is refused here
    // as they refuse it, so it is never written back as another date.
    if (!dateIsWithinPlistYears(seconds))
      return fail(offset, "a date that is not a number or lies outside the years 1 to 9999");
    *out = Value(Date{seconds});
    return true;
  }

  bool readBytes(size_t offset, uint8_t low, Value* out) {
    uint64_t count;
    size_t content;
    if (!readCount(offset, low, &count, &content)) return false;
    if (!fits(content, count, 1)) return fail(offset, "data that runs past the objects");
    if (!allocate(offset, count)) return false;
    const auto* begin = reinterpret_cast<const uint8_t*>(data_.data() + content);
    *out = Value(Data{std::vector<uint8_t>(begin, begin + count)});
    return true;
  }

  bool readAscii(size_t offset, uint8_t low, std::string* out) {
    uint64_t count;
    size_t content;
    if (!readCount(offset, low, &count, &content)) return false;
    if (!fits(content, count, 1)) return fail(offset, "a string that runs past the objects");
    if (!allocateText(offset, count)) return false;
    for (size_t i = 0; i < count; ++i)
      if (byteAt(content + i) >= 0x80) return fail(content + i, "an ASCII string that is not ASCII");
    out->assign(data_.data() + content, static_cast<size_t>(count));
    return true;
  }

  bool readUtf16(size_t offset, uint8_t low, std::string* out) {
    uint64_t count;
    size_t content;
    if (!readCount(offset, low, &count, &content)) return false;
    if (!fits(content, count, 2)) return fail(offset, "a string that runs past the objects");
    // Up to three bytes of UTF-8 a unit.
    if (!allocateText(offset, 3 * count)) return false;
    out->clear();
    out->reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
      const size_t at = content + 2 * i;
      uint32_t unit = static_cast<uint32_t>(unsignedAt(at, 2));
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(at, "a lone UTF-16 low surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const uint32_t next = i + 1 < count ? static_cast<uint32_t>(unsignedAt(at + 2, 2)) : 0;
        if (next < 0xDC00 || next > 0xDFFF) return fail(at, "a lone UTF-16 high surrogate");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
      appendUtf8(unit, out);
    }
    return true;
  }

  bool readString(size_t offset, uint8_t marker, std::string* out) {
    if ((marker >> 4) == kAscii) return readAscii(offset, marker & 0xF, out);
    if ((marker >> 4) == kUtf16) return readUtf16(offset, marker & 0xF, out);
    // Reached for keys only: readObject() comes here just with the two string kinds.
    return fail(offset, "a dictionary key that is not a string");
  }

  // `depth` is the container's own: its elements have that many around them.
  bool readArray(size_t offset, uint8_t low, int depth, Value* out) {
    uint64_t count;
    size_t content;
    if (!readCount(offset, low, &count, &content)) return false;
    if (!fits(content, count, refSize_)) return fail(offset, "an array that runs past the objects");
    if (!allocate(offset, count * sizeof(Value))) return false;
    Array elements;
    elements.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
      uint64_t ref;
      if (!readRef(content + i * refSize_, &ref)) return false;
      Value element;
      if (!readObject(ref, depth, &element)) return false;
      elements.push_back(std::move(element));
    }
    *out = Value(std::move(elements));
    return true;
  }

  // A key given twice keeps its last value in the place where it first
  // appeared; keys are found through an index, so a dictionary of many keys
  // costs no more per key than a small one.
  bool readDictionary(size_t offset, uint8_t low, int depth, Value* out) {
    uint64_t count;
    size_t content;
    if (!readCount(offset, low, &count, &content)) return false;
    if (count > std::numeric_limits<uint64_t>::max() / 2 || !fits(content, 2 * count, refSize_))
      return fail(offset, "a dictionary that runs past the objects");
    if (!allocate(offset, count * sizeof(Dictionary::Entry))) return false;
    std::vector<Dictionary::Entry> entries;
    entries.reserve(static_cast<size_t>(count));
    PlistKeyFinder found(entries);
    for (size_t i = 0; i < count; ++i) {
      uint64_t keyRef, valueRef;
      const size_t keyAt = content + i * refSize_;
      if (!readRef(keyAt, &keyRef) || !readRef(keyAt + count * refSize_, &valueRef)) return false;
      size_t keyOffset;
      if (!objectOffset(keyRef, &keyOffset)) return false;
      std::string key;
      if (!readString(keyOffset, byteAt(keyOffset), &key)) return false;
      Value value;
      if (!readObject(valueRef, depth, &value)) return false;
      const size_t existing = found.findOrNote(key);
      if (existing != PlistKeyFinder::kNone) {
        entries[existing].second = std::move(value);
      } else {
        entries.emplace_back(std::move(key), std::move(value));
      }
    }
    *out = Value(Dictionary::fromUniqueEntries(std::move(entries)));
    return true;
  }

  // Counts `bytes` more of what the values built take; false once that
  // passes what a file of this size may expand to.
  bool allocate(size_t offset, uint64_t bytes) {
    if (bytes > budget_ - allocated_) {
      allocated_ = budget_;
      return fail(offset, "more values than a file of this size can hold");
    }
    allocated_ += bytes;
    return true;
  }

  // A text of `bytes`: on the heap only past what a string holds in itself.
  bool allocateText(size_t offset, uint64_t bytes) {
    return bytes < sizeof(std::string) || allocate(offset, bytes + 1);
  }

  // `depth` counts the containers around the object.
  bool readObject(uint64_t ref, int depth, Value* out) {
    size_t offset;
    if (!objectOffset(ref, &offset)) return false;
    const uint8_t marker = byteAt(offset);
    const uint8_t low = marker & 0xF;
    switch (marker >> 4) {
      case kSimple:
        if (marker == 0x08 || marker == 0x09) {
          *out = Value(marker == 0x09);
          return true;
        }
        return fail(offset, "a null or fill object, which is no property-list value");
      case kInteger:
        return readInteger(offset, low, out);
      case kReal:
        return readReal(offset, low, out);
      case kDate:
        return readDate(offset, low, out);
      case kData:
        return readBytes(offset, low, out);
      case kAscii:
      case kUtf16: {
        std::string text;
        if (!readString(offset, marker, &text)) return false;
        *out = Value(std::move(text));
        return true;
      }
      case kUid:
        return fail(offset, "a UID, which is no property-list value");
      case kSet:
        return fail(offset, "a set, which is no property-list value");
      case kArray:
      case kDict: {
        if (depth + 1 > kMaxPlistDepth)
          return fail(offset, "nested more than " + std::to_string(kMaxPlistDepth) + " deep");
        if (onPath_[ref]) return fail(offset, "a container that contains itself");
        onPath_[ref] = true;
        const bool ok = (marker >> 4) == kArray ? readArray(offset, low, depth + 1, out)
                                                : readDictionary(offset, low, depth + 1, out);
        onPath_[ref] = false;
        return ok;
      }
      default:
        return fail(offset, "an object of unknown kind");
    }
  }

  std::string_view data_;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t top_ = 0;
  size_t tableOffset_ = 0;
  std::vector<bool> onPath_;  // containers being read on the way to the current object
  uint64_t allocated_ = 0;  // by the values built so far (see kAllocationPerByte)
  uint64_t budget_ = 0;
  std::string error_;
};

}  // namespace

// Data shorter than the prefix is no special case: substr() stops at its end and the comparison
// fails.
bool isBinaryPropertyList(std::string_view data) { return data.substr(0, kMagic.size()) == kMagic; }

// `error` may be null; it is written only on failure, and *out only on success.
bool parseBinaryPropertyList(std::string_view data, Value* out, std::string* error) {
  return BinaryReader(data).read(out, error);
}

}  // namespace tolvern
