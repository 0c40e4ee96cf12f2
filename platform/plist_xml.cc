#include "platform/plist_xml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "platform/plist_key_finder.h"
#include "platform/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvern {
namespace {

// ---------------------------------------------------------------------------
// Calendar arithmetic shared by both directions (proleptic Gregorian, UTC).

// Seconds from the Unix epoch to the reference instant 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceUnixSeconds = 978307200;

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimXmlSpace(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Asks the kernel to back the whole pages inside [p, p + n) at once: one
// call instead of a page fault per page where the memory is fresh from the
// kernel, as it is for a short-lived process. Only a hint; pages already
// there are left as they are, and contents never change.
void prefaultForWriting(char* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthwhile = 256 << 10;
  if (n < kWorthwhile) return;
  static const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (address + pageSize - 1) & ~(pageSize - 1);
  const uintptr_t end = (address + n) & ~(pageSize - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// ---------------------------------------------------------------------------
// Word-at-a-time scanning shared by both directions.

// Eight bytes from `p` with the first in the lowest bits.
inline uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Marks the high bit of each zero byte of `v`; the lowest mark is exact
// (borrows may add false marks above it).
constexpr uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The length of the UTF-8 sequence at `c` when it encodes a Unicode
// noncharacter (U+FDD0..U+FDEF, or a code point ending in FFFE or FFFF),
// else 0. `available` bytes from `c` may be read.
size_t noncharacterLength(const char* c, size_t available) {
  const auto* u = reinterpret_cast<const uint8_t*>(c);
  if (u[0] == 0xEF && available >= 3) {
    if (u[1] == 0xB7 && u[2] >= 0x90 && u[2] <= 0xAF) return 3;
    if (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)) return 3;
    return 0;
  }
  if (u[0] >= 0xF0 && u[0] <= 0xF4 && available >= 4 && (u[1] & 0x0F) == 0x0F && u[2] == 0xBF &&
      (u[3] == 0xBE || u[3] == 0xBF))
    return 4;
  return 0;
}

// ---------------------------------------------------------------------------
// Writer

constexpr std::string_view kXmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kXmlFooter = "</plist>\n";

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Orders keys by UTF-16 code units, as CF compares strings. UTF-8 byte order
// is code-point order, which agrees with UTF-16 order except where a
// character above U+FFFF (a surrogate pair, 0xD800.. in UTF-16) meets one in
// U+E000..U+FFFF: there the supplementary character sorts first.
bool utf16Less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t i = static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first -
      a.begin());
  if (i == n) return a.size() < b.size();
  const auto la = static_cast<uint8_t>(a[i]);
  const auto lb = static_cast<uint8_t>(b[i]);
  // Only lead bytes can start different code points; a difference in a
  // continuation byte lies inside same-length sequences with the same lead.
  const bool aIsLead = (la & 0xC0) != 0x80, bIsLead = (lb & 0xC0) != 0x80;
  if (aIsLead && bIsLead) {
    const bool aSupplementary = la >= 0xF0, bSupplementary = lb >= 0xF0;
    const bool aHighBmp = la == 0xEE || la == 0xEF, bHighBmp = lb == 0xEE || lb == 0xEF;
    if (aSupplementary && bHighBmp) return true;
    if (bSupplementary && aHighBmp) return false;
  }
  return la < lb;
}

// A short constant piece of output (a tag with its line end), stored padded
// so that it is copied as one fixed-size block.
struct Piece {
  char bytes[16];
  size_t size;
};

constexpr Piece piece(std::string_view text) {
  Piece piece{{}, text.size()};
  for (size_t i = 0; i < text.size(); ++i) piece.bytes[i] = text[i];
  return piece;
}

struct ElementTags {
  Piece open, close;
};

constexpr ElementTags kStringTags{piece("<string>"), piece("</string>\n")};
constexpr ElementTags kKeyTags{piece("<key>"), piece("</key>\n")};
constexpr ElementTags kIntegerTags{piece("<integer>"), piece("</integer>\n")};
constexpr ElementTags kRealTags{piece("<real>"), piece("</real>\n")};
constexpr ElementTags kDateTags{piece("<date>"), piece("</date>\n")};
constexpr Piece kTrueLine = piece("<true/>\n"), kFalseLine = piece("<false/>\n");
constexpr Piece kArrayOpen = piece("<array>\n"), kArrayClose = piece("</array>\n"),
                kEmptyArray = piece("<array/>\n");
constexpr Piece kDictOpen = piece("<dict>\n"), kDictClose = piece("</dict>\n"),
                kEmptyDict = piece("<dict/>\n");
constexpr Piece kDataOpen = piece("<data>\n"), kDataClose = piece("</data>\n");

// Writes into one buffer that is grown ahead of each element, so the
// element itself is copied in with plain pointer stores. Every request for
// room is granted kSlack bytes more, so that pieces, indentation and
// entities may be stored as whole blocks that reach past their own end.
class XmlWriter {
 public:
  explicit XmlWriter(size_t expectedSize) {
    buf_.reserve(expectedSize + kSlack);
    prefaultForWriting(buf_.data(), buf_.capacity());
    buf_.resize(expectedSize + kSlack);
  }

  void writeRaw(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    pos_ += s.size();
  }

  void writeValue(const Value& value, size_t depth) {
    switch (value.type()) {
      case Value::Type::String: return writeElement(kStringTags, value.string(), depth, true);
      case Value::Type::Integer: return writeInteger(value.integerValue(), depth);
      case Value::Type::Real: return writeReal(value.real(), depth);
      case Value::Type::Boolean: return writeLine(depth, value.boolean() ? kTrueLine : kFalseLine);
      case Value::Type::Date: return writeDate(value.date(), depth);
      case Value::Type::Data: return writeData(value.data(), depth);
      case Value::Type::Array: return writeArray(value.array(), depth);
      case Value::Type::Dictionary: return writeDictionary(value.dictionary(), depth);
    }
  }

  std::string take() && {
    buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  static constexpr size_t kSlack = 32;
  static constexpr char kTabs[16] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
                                     '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};

  // A pointer to at least `n` + kSlack writable bytes at the end of the output.
  char* room(size_t n) {
    n += kSlack;
    if (buf_.size() - pos_ < n) buf_.resize(std::max(buf_.size() * 2, pos_ + n));
    return buf_.data() + pos_;
  }
  void commit(const char* end) { pos_ = static_cast<size_t>(end - buf_.data()); }

  static char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  static char* put(char* p, const Piece& piece) {
    std::memcpy(p, piece.bytes, sizeof piece.bytes);
    return p + piece.size;
  }
  static char* tabs(char* p, size_t depth) {
    if (depth <= sizeof kTabs)
      std::memcpy(p, kTabs, sizeof kTabs);
    else
      std::memset(p, '\t', depth);
    return p + depth;
  }

  // CF escapes '&', '<' and '>' only; quotes go out as they are. What XML
  // text cannot carry as it stands goes out so that every XML reader
  // (plistlib's too) takes the file: a carriage return as "&#13;" (raw, a
  // reader turns it into a line feed), and NUL, the other control
  // characters but tab and line feed, and the Unicode noncharacters (which
  // XML or the bus refuse) as U+FFFD. Needs room for five bytes per byte of
  // `s`.
  static char* putEscaped(char* p, std::string_view s) {
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    const char* c = run;
    while (c != end) {
      if (end - c >= 8) {
        const uint64_t marks = escapeMarks(loadWord(c));
        if (marks == 0) {
          c += 8;
          continue;
        }
        c += std::countr_zero(marks) / 8;
      }
      const size_t special = specialLength(c, end);
      if (special == 0) {
        ++c;
        continue;
      }
      p = put(p, std::string_view(run, static_cast<size_t>(c - run)));
      p = putReplacement(p, *c);
      run = c += special;
    }
    return put(p, std::string_view(run, static_cast<size_t>(end - run)));
  }

  // Marks the bytes of `word` that may start what putEscaped() changes:
  // '&', '<', '>', a byte below 0x20, a byte from 0xEF (the lead bytes of
  // noncharacters). The lowest mark is exact.
  static uint64_t escapeMarks(uint64_t word) {
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    const uint64_t high = ((word & ~kHighs) + kOnes * 0x11) & word & kHighs;
    return control | high | zeroBytes(word ^ (kOnes * '&')) | zeroBytes(word ^ (kOnes * '<')) |
           zeroBytes(word ^ (kOnes * '>'));
  }

  // The length of what putEscaped() changes at `c` (a character start
  // before `end`), or 0 when the byte there goes out as it is.
  static size_t specialLength(const char* c, const char* end) {
    const auto b = static_cast<uint8_t>(*c);
    if (b == '&' || b == '<' || b == '>') return 1;
    if (b < 0x20) return b == '\t' || b == '\n' ? 0 : 1;
    const size_t length = noncharacterLength(c, static_cast<size_t>(end - c));
    return length;
  }

  static char* putReplacement(char* p, char c) {
    static constexpr Piece kAmp = piece("&amp;"), kLt = piece("&lt;"), kGt = piece("&gt;"),
                           kCarriageReturn = piece("&#13;"),
                           kReplacement = piece("\xEF\xBF\xBD");
    switch (c) {
      case '&': return put(p, kAmp);
      case '<': return put(p, kLt);
      case '>': return put(p, kGt);
      case '\r': return put(p, kCarriageReturn);
      default: return put(p, kReplacement);
    }
  }

  void writeLine(size_t depth, const Piece& line) {
    commit(put(tabs(room(depth + line.size), depth), line));
  }

  // <tag>text</tag> with `text` escaped when `escape` is set.
  void writeElement(const ElementTags& tags, std::string_view text, size_t depth, bool escape) {
    char* p = room(depth + tags.open.size + tags.close.size + (escape ? 5 : 1) * text.size());
    p = put(tabs(p, depth), tags.open);
    p = escape ? putEscaped(p, text) : put(p, text);
    commit(put(p, tags.close));
  }

  void writeInteger(const Integer& integer, size_t depth) {
    char buf[24];
    const auto result =
        integer.isUnsigned
            ? std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(integer.bits))
            : std::to_chars(buf, buf + sizeof buf, integer.bits);
    writeElement(kIntegerTags, std::string_view(buf, static_cast<size_t>(result.ptr - buf)), depth,
                 false);
  }

  // %.17g in the C locale: enough digits that every double reads back
  // exactly; zero, the infinities and not-a-number in CF's own words.
  void writeReal(double real, size_t depth) {
    if (std::isnan(real)) return writeElement(kRealTags, "nan", depth, false);
    if (std::isinf(real)) return writeElement(kRealTags, real > 0 ? "+infinity" : "-infinity", depth, false);
    if (real == 0) return writeElement(kRealTags, std::signbit(real) ? "-0.0" : "0.0", depth, false);
    char buf[32];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, real, std::chars_format::general, 17);
    writeElement(kRealTags, std::string_view(buf, static_cast<size_t>(result.ptr - buf)), depth,
                 false);
  }

  // `value` (0 <= value < 10^width) in exactly `width` digits.
  static char* putDigits(char* p, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + width;
  }
  // `value` (0 <= value < 100) in two digits.
  static char* putTwoDigits(char* p, unsigned value) {
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
  }

  // UTC, whole seconds (rounded down), the year in four digits: a date
  // outside the years 1 to 9999, which readers refuse, is written as the
  // nearest one inside them, and not-a-number as the reference date.
  void writeDate(const Date& date, size_t depth) {
    double seconds = std::isnan(date.seconds) ? 0.0 : date.seconds;
    seconds = std::clamp(seconds, kFirstDateSeconds, kLastDateSeconds);
    // Rounded down without floor(), which would bring in the maths library
    // (the set-user-ID tool loads none); exact within the years clamped to.
    int64_t whole = static_cast<int64_t>(seconds);
    if (static_cast<double>(whole) > seconds) --whole;
    const int64_t unix = whole + kReferenceUnixSeconds;
    int64_t days = unix / 86400, secondOfDay = unix % 86400;
    if (secondOfDay < 0) {
      secondOfDay += 86400;
      --days;
    }
    const CivilDate civil = civilFromDays(days);
    const int64_t year = civil.year < 0 ? -civil.year : civil.year;
    int yearDigits = 4;
    for (int64_t y = year; y >= 10000; y /= 10) ++yearDigits;
    const auto second = static_cast<unsigned>(secondOfDay);
    char buf[48];
    char* p = buf;
    if (civil.year < 0) *p++ = '-';
    p = putDigits(p, year, yearDigits);
    *p++ = '-';
    p = putTwoDigits(p, civil.month);
    *p++ = '-';
    p = putTwoDigits(p, civil.day);
    *p++ = 'T';
    p = putTwoDigits(p, second / 3600);
    *p++ = ':';
    p = putTwoDigits(p, second / 60 % 60);
    *p++ = ':';
    p = putTwoDigits(p, second % 60);
    *p++ = 'Z';
    writeElement(kDateTags, std::string_view(buf, static_cast<size_t>(p - buf)), depth, false);
  }

  // Base64 in lines indented like the element, each at most 76 columns
  // counting a tab as 8, and never shorter than 16 characters.
  void writeData(const Data& data, size_t depth) {
    const size_t lineChars = depth >= 8 ? 16 : 76 - 8 * depth;
    const size_t lineBytes = lineChars / 4 * 3;
    const size_t lines = (data.bytes.size() + lineBytes - 1) / lineBytes;
    char* p = room(2 * depth + 16 + lines * (depth + lineChars + 1));
    p = put(tabs(p, depth), kDataOpen);
    const uint8_t* bytes = data.bytes.data();
    size_t remaining = data.bytes.size();
    while (remaining > 0) {
      const size_t chunk = std::min(remaining, lineBytes);
      p = putBase64(tabs(p, depth), bytes, chunk);
      *p++ = '\n';
      bytes += chunk;
      remaining -= chunk;
    }
    commit(put(tabs(p, depth), kDataClose));
  }

  static char* putBase64(char* out, const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
      *out++ = kBase64Alphabet[v >> 18];
      *out++ = kBase64Alphabet[(v >> 12) & 63];
      *out++ = kBase64Alphabet[(v >> 6) & 63];
      *out++ = kBase64Alphabet[v & 63];
    }
    if (i < n) {
      const bool two = n - i == 2;
      const uint32_t v = (uint32_t{p[i]} << 16) | (two ? uint32_t{p[i + 1]} << 8 : 0);
      *out++ = kBase64Alphabet[v >> 18];
      *out++ = kBase64Alphabet[(v >> 12) & 63];
      *out++ = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
      *out++ = '=';
    }
    return out;
  }

  void writeArray(const Array& array, size_t depth) {
    if (array.empty()) return writeLine(depth, kEmptyArray);
    writeLine(depth, kArrayOpen);
    for (const Value& element : array) writeValue(element, depth + 1);
    writeLine(depth, kArrayClose);
  }

  // Keys in CF's order. Dictionaries read from a file usually are in it
  // already, which one pass finds out. The order is kept at the end of
  // keyOrder_, above the orders of the dictionaries around this one.
  void writeDictionary(const Dictionary& dictionary, size_t depth) {
    if (dictionary.empty()) return writeLine(depth, kEmptyDict);
    // Keys are sorted as they are written, and two that are written alike
    // are one key, as a reader takes them (the last value, in the first
    // place): so what is written reads back to the same bytes.
    for (const auto& entry : dictionary) {
      if (textIsWritableAsItStands(entry.first)) continue;
      Dictionary written;
      for (const auto& [key, item] : dictionary) written.set(writableText(key), item);
      return writeDictionary(written, depth);
    }
    writeLine(depth, kDictOpen);
    const size_t base = keyOrder_.size();
    for (const auto& entry : dictionary) keyOrder_.push_back(&entry);
    const auto keyLess = [](const Dictionary::Entry* a, const Dictionary::Entry* b) {
      return keyPrecedes(a->first, b->first);
    };
    const auto first = keyOrder_.begin() + static_cast<ptrdiff_t>(base);
    if (!std::is_sorted(first, keyOrder_.end(), keyLess))
      std::sort(first, keyOrder_.end(), keyLess);
    // By index: nested dictionaries grow keyOrder_ while this one is written.
    for (size_t i = base; i < base + dictionary.size(); ++i) {
      const Dictionary::Entry& entry = *keyOrder_[i];
      writeElement(kKeyTags, entry.first, depth + 1, true);
      writeValue(entry.second, depth + 1);
    }
    keyOrder_.resize(base);
    writeLine(depth, kDictClose);
  }

  // utf16Less with the common case, keys that differ in a leading ASCII
  // byte, decided at once.
  static bool keyPrecedes(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      const auto la = static_cast<uint8_t>(a[0]), lb = static_cast<uint8_t>(b[0]);
      if (la < 0x80 && lb < 0x80) return la < lb;
    }
    return utf16Less(a, b);
  }

  std::string buf_;
  size_t pos_ = 0;
  std::vector<const Dictionary::Entry*> keyOrder_;  // see writeDictionary
};

// The size of the XML for `value` at `depth`, so that the output is
// allocated once: exact but for escapes, which are not counted, and for
// dates of years beyond four digits.
size_t estimateXmlSize(const Value& value, size_t depth) {
  // An element of `text` bytes between <tag> and </tag>, on its own line.
  const auto element = [depth](size_t tag, size_t text) { return depth + 2 * tag + 6 + text; };
  switch (value.type()) {
    case Value::Type::String: return element(6, value.string().size());
    case Value::Type::Integer: {
      const Integer& integer = value.integerValue();
      const bool negative = !integer.isUnsigned && integer.bits < 0;
      uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(integer.bits)
                                    : static_cast<uint64_t>(integer.bits);
      size_t digits = 1;
      while (magnitude >= 10) magnitude /= 10, ++digits;
      return element(7, digits + negative);
    }
    case Value::Type::Real: return element(4, 24);
    case Value::Type::Boolean: return depth + (value.boolean() ? 8 : 9);
    case Value::Type::Date: return element(4, 20);
    case Value::Type::Data: {
      const size_t lineChars = depth >= 8 ? 16 : 76 - 8 * depth;
      const size_t lineBytes = lineChars / 4 * 3;
      const size_t lines = (value.data().bytes.size() + lineBytes - 1) / lineBytes;
      return 2 * depth + 15 + lines * (depth + lineChars + 1);
    }
    case Value::Type::Array: {
      if (value.array().empty()) return depth + 9;
      size_t size = 2 * depth + 17;
      for (const Value& item : value.array()) size += estimateXmlSize(item, depth + 1);
      return size;
    }
    case Value::Type::Dictionary: {
      if (value.dictionary().empty()) return depth + 8;
      size_t size = 2 * depth + 15;
      for (const auto& [key, item] : value.dictionary())
        size += depth + 1 + 12 + key.size() + estimateXmlSize(item, depth + 1);
      return size;
    }
  }
  return 0;
}

}  // namespace

bool dateIsWithinPlistYears(double seconds) {
  return seconds >= kFirstDateSeconds && seconds < kLastDateSeconds + 1;
}

bool textIsWritableAsItStands(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    if (b >= 0xEF && noncharacterLength(text.data() + i, text.size() - i) != 0) return false;
  }
  return true;
}

std::string writableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t replaced = b < 0x20 && b != '\t' && b != '\n' && b != '\r' ? 1 : 0;
    if (b >= 0xEF) replaced = noncharacterLength(text.data() + i, text.size() - i);
    if (replaced == 0) {
      out.push_back(text[i++]);
    } else {
      out += "\xEF\xBF\xBD";
      i += replaced;
    }
  }
  return out;
}

bool holdsOnlyWritableText(const Value& value) {
  switch (value.type()) {
    case Value::Type::String: return textIsWritableAsItStands(value.string());
    case Value::Type::Array:
      for (const Value& item : value.array())
        if (!holdsOnlyWritableText(item)) return false;
      return true;
    case Value::Type::Dictionary:
      for (const auto& [key, item] : value.dictionary())
        if (!textIsWritableAsItStands(key) || !holdsOnlyWritableText(item)) return false;
      return true;
    default: return true;
  }
}

std::string writeXmlPropertyList(const Value& value) {
  const size_t estimate = kXmlHeader.size() + kXmlFooter.size() + estimateXmlSize(value, 0);
  XmlWriter writer(estimate + estimate / 64);
  writer.writeRaw(kXmlHeader);
  writer.writeValue(value, 0);
  writer.writeRaw(kXmlFooter);
  return std::move(writer).take();
}

namespace {

// ---------------------------------------------------------------------------
// Reader

// Escapes and line ends are left raw: the reader decodes references itself so
// that it can refuse entities other than the predefined ones, and keeps a
// carriage return as CF does. Fragment mode keeps text outside the root
// element visible, so that it can be refused. An element's first text is
// kept as the element's value rather than as a node of its own, which spares
// a node for nearly every scalar.
//
// The fast pass drops whitespace between elements, which halves the tree.
// pugixml then keeps a whitespace-only text only when it is an element's
// sole content, so an element whose text is mixed with CDATA, comments or
// processing instructions may have lost some; such an element sends the
// reader to the exact pass, which keeps all whitespace.
constexpr unsigned kCommonOptions =
    pugi::parse_cdata | pugi::parse_doctype | pugi::parse_fragment | pugi::parse_embed_pcdata;
constexpr unsigned kFastOptions =
    kCommonOptions | pugi::parse_ws_pcdata_single | pugi::parse_comments | pugi::parse_pi;
constexpr unsigned kExactOptions = kCommonOptions | pugi::parse_ws_pcdata;

const char* describeStatus(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_unrecognized_tag: return "malformed tag";
    case pugi::status_bad_pi: return "malformed processing instruction";
    case pugi::status_bad_comment: return "malformed comment";
    case pugi::status_bad_cdata: return "malformed CDATA section";
    case pugi::status_bad_doctype: return "malformed DOCTYPE";
    case pugi::status_bad_pcdata: return "malformed text";
    case pugi::status_bad_start_element: return "malformed start tag";
    case pugi::status_bad_attribute: return "malformed attribute";
    case pugi::status_bad_end_element: return "malformed end tag";
    case pugi::status_end_element_mismatch: return "end tag does not match the open element";
    default: return "malformed XML";
  }
}

bool isAllXmlSpace(std::string_view s) {
  for (const char c : s)
    if (!isXmlSpace(c)) return false;
  return true;
}

// Index of the first byte of `s` that does not start a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or
// npos when all of it is well formed.
size_t findInvalidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + length > n) return i;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += length;
  }
  return std::string_view::npos;
}

// The character a reference (the text between '&' and ';') stands for:
// one of the five predefined entities or a numeric reference to a Unicode
// scalar value. U+0000 is allowed because the writer uses &#0; for NUL.
std::optional<uint32_t> decodeReference(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (name[0] == 'x') {
    base = 16;
    name.remove_prefix(1);
  }
  uint32_t cp = 0;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), cp, base);
  if (name.empty() || ec != std::errc() || ptr != name.data() + name.size()) return std::nullopt;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// Appends the character data `raw` to *out with references decoded. Returns
// npos, or the index in `raw` where a fault starts with *reason set.
size_t appendCharacterData(std::string_view raw, std::string* out, const char** reason) {
  if (const size_t bad = findInvalidUtf8(raw); bad != std::string_view::npos) {
    *reason = "text is not valid UTF-8";
    return bad;
  }
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) break;
    out->append(raw.data() + pos, amp - pos);
    // The longest valid reference is "&#x10FFFF;"; allow leading zeros.
    const size_t semicolon = raw.substr(amp, 40).find(';');
    if (semicolon == std::string_view::npos) {
      *reason = "'&' that does not start a reference";
      return amp;
    }
    const auto cp = decodeReference(raw.substr(amp + 1, semicolon - 1));
    if (!cp) {
      *reason = "unknown entity or invalid character reference";
      return amp;
    }
    appendUtf8(*cp, out);
    pos = amp + semicolon + 1;
  }
  out->append(raw.data() + pos, raw.size() - pos);
  return std::string_view::npos;
}

enum class IntegerStatus { Ok, Invalid, OutOfRange };

// Decimal or 0x-prefixed hexadecimal with an optional sign, surrounding
// whitespace allowed; -2^63 .. 2^64-1.
IntegerStatus parseInteger(std::string_view s, Integer* out) {
  s = trimXmlSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return IntegerStatus::Invalid;
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ptr != s.data() + s.size()) return IntegerStatus::Invalid;
  if (ec == std::errc::result_out_of_range) return IntegerStatus::OutOfRange;
  if (ec != std::errc()) return IntegerStatus::Invalid;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMinMagnitude) return IntegerStatus::OutOfRange;
    *out = Integer{magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(magnitude),
                   false};
  } else {
    *out = Integer{static_cast<int64_t>(magnitude),
                   magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
  }
  return IntegerStatus::Ok;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// A decimal real with optional sign and exponent, or the forms of
// not-a-number and infinity CF reads ("nan", "inf", "infinity", any case,
// optionally signed). Values beyond the double range become infinity or 0.
std::optional<double> parseReal(std::string_view s) {
  s = trimXmlSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double value;
  if (equalsIgnoringCase(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (equalsIgnoringCase(s, "inf") || equalsIgnoringCase(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else {
    const auto [ptr, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
      if (!cLocale) return std::nullopt;
      const std::string copy(s);
      value = strtod_l(copy.c_str(), nullptr, cLocale);
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

bool isDigit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// The two decimal digits at `p` as a number; false unless both are digits.
bool readTwoDigits(const char* p, int64_t* out) {
  if (!isDigit(p[0]) || !isDigit(p[1])) return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// YYYY-MM-DDTHH:MM:SSZ in UTC, years 0001 to 9999 (what plistlib and the
// date types of the other readers can hold), as seconds since the
// reference instant.
std::optional<double> parseDate(std::string_view s) {
  s = trimXmlSpace(s);
  constexpr size_t yearDigits = 4;
  int64_t year = 0;
  for (size_t i = 0; i < yearDigits; ++i) {
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  if (year < 1) return std::nullopt;
  const std::string_view rest = s.substr(yearDigits);
  if (rest.size() != 16 || rest[0] != '-' || rest[3] != '-' || rest[6] != 'T' ||
      rest[9] != ':' || rest[12] != ':' || rest[15] != 'Z')
    return std::nullopt;
  int64_t month, day, hour, minute, second;
  if (!readTwoDigits(&rest[1], &month) || !readTwoDigits(&rest[4], &day) ||
      !readTwoDigits(&rest[7], &hour) || !readTwoDigits(&rest[10], &minute) ||
      !readTwoDigits(&rest[13], &second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second -
                             kReferenceUnixSeconds);
}

// Base64 with anything outside its alphabet skipped (whitespace, and what
// CF and plistlib pass over as well); padding optional but, when present,
// only at the end and consistent with the length.
bool decodeBase64(std::string_view s, std::vector<uint8_t>* out) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-2);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    t['='] = -3;
    return t;
  }();
  out->reserve(s.size() / 4 * 3 + 3);
  uint32_t quad = 0;
  int inQuad = 0, padding = 0;
  for (const char ch : s) {
    const int8_t v = kTable[static_cast<uint8_t>(ch)];
    if (v == -2) continue;
    if (v == -3) {
      if (++padding > 2) return false;
      continue;
    }
    if (padding > 0) return false;
    quad = (quad << 6) | static_cast<uint32_t>(v);
    if (++inQuad == 4) {
      out->push_back(static_cast<uint8_t>(quad >> 16));
      out->push_back(static_cast<uint8_t>(quad >> 8));
      out->push_back(static_cast<uint8_t>(quad));
      quad = 0;
      inQuad = 0;
    }
  }
  switch (inQuad) {
    case 0: return padding == 0;
    case 2:
      out->push_back(static_cast<uint8_t>(quad >> 4));
      return padding == 0 || padding == 2;
    case 3:
      out->push_back(static_cast<uint8_t>(quad >> 10));
      out->push_back(static_cast<uint8_t>(quad >> 2));
      return padding <= 1;
    default: return false;
  }
}

// The parse buffer: a copy of the input that pugixml parses in place, so that
// every name and text it reports points into it, followed by a NUL (which
// makes the parse the same as pugixml's own copying load) and by padding that
// lets names and texts be read in blocks of up to 16 bytes.
class ParseBuffer {
 public:
  static constexpr size_t kPadding = 16;

  void fill(std::string_view text) {
    size_ = text.size() + 1;
    bytes_ = std::make_unique_for_overwrite<char[]>(size_ + kPadding);
    prefaultForWriting(bytes_.get(), size_ + kPadding);
    std::memcpy(bytes_.get(), text.data(), text.size());
    std::memset(bytes_.get() + text.size(), 0, 1 + kPadding);
  }

  char* data() { return bytes_.get(); }
  /// The bytes handed to the parser: the input and its NUL.
  size_t size() const { return size_; }
  /// True when the eight bytes from `p` lie inside the buffer.
  bool holdsWord(const char* p) const {
    return p >= bytes_.get() && p + 8 <= bytes_.get() + size_ + kPadding;
  }
  /// Offset of `p` (a pointer into the buffer) in the input.
  ptrdiff_t offsetOf(const char* p) const { return p - bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// What a text holds as far as the reader needs to know at once.
struct TextScan {
  size_t size;
  bool plain;  // only ASCII and no '&': usable exactly as it stands
};

// Measures the NUL-terminated text at `p`, which lies in the parse buffer
// unless it is empty (the buffer's padding lets it be read in blocks).
TextScan scanText(const char* p) {
  if (*p == '\0') return {0, true};
  const char* c = p;
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128(), ampersand = _mm_set1_epi8('&');
  for (;; c += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    // High bit of each byte that is NUL, '&' or not ASCII.
    const __m128i flagged = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, nul), _mm_cmpeq_epi8(bytes, ampersand)), bytes);
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(flagged));
    if (marks == 0) continue;
    c += std::countr_zero(marks);
    break;
  }
#else
  for (;; c += 8) {
    const uint64_t word = loadWord(c);
    const uint64_t marks = zeroBytes(word) | zeroBytes(word ^ (kOnes * '&')) | (word & kHighs);
    if (marks == 0) continue;
    c += std::countr_zero(marks) / 8;
    break;
  }
#endif
  const size_t prefix = static_cast<size_t>(c - p);
  if (*c == '\0') return {prefix, true};
  return {prefix + std::strlen(c), false};
}

enum class Tag { Dict, Array, String, Key, Integer, Real, True, False, Date, Data, Plist, Unknown };

// An element name as loadWord reads it with its NUL terminator, and the bits
// of the word that hold them. Every element name of a property list fits.
struct NameWord {
  uint64_t word, mask;
};

constexpr NameWord nameWord(std::string_view name) {
  uint64_t word = 0;
  for (size_t i = 0; i < name.size(); ++i)
    word |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
  const size_t bytes = name.size() + 1;
  return {word, bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1};
}

constexpr NameWord kArrayName = nameWord("array"), kDictName = nameWord("dict"),
                   kDataName = nameWord("data"), kDateName = nameWord("date"),
                   kFalseName = nameWord("false"), kIntegerName = nameWord("integer"),
                   kKeyName = nameWord("key"), kPlistName = nameWord("plist"),
                   kRealName = nameWord("real"), kStringName = nameWord("string"),
                   kTrueName = nameWord("true");

constexpr bool is(uint64_t word, NameWord name) { return (word & name.mask) == name.word; }

// A name is told by its first byte and one comparison.
inline Tag tagOfWord(uint64_t w) {
  switch (static_cast<char>(w & 0xFF)) {
    case 'a': return is(w, kArrayName) ? Tag::Array : Tag::Unknown;
    case 'd':
      if (is(w, kDictName)) return Tag::Dict;
      if (is(w, kDataName)) return Tag::Data;
      return is(w, kDateName) ? Tag::Date : Tag::Unknown;
    case 'f': return is(w, kFalseName) ? Tag::False : Tag::Unknown;
    case 'i': return is(w, kIntegerName) ? Tag::Integer : Tag::Unknown;
    case 'k': return is(w, kKeyName) ? Tag::Key : Tag::Unknown;
    case 'p': return is(w, kPlistName) ? Tag::Plist : Tag::Unknown;
    case 'r': return is(w, kRealName) ? Tag::Real : Tag::Unknown;
    case 's': return is(w, kStringName) ? Tag::String : Tag::Unknown;
    case 't': return is(w, kTrueName) ? Tag::True : Tag::Unknown;
    default: return Tag::Unknown;
  }
}

// The same for a name anywhere (eight bytes from it need not be readable).
Tag tagOfName(const char* name) {
  char word[8] = {};
  for (size_t i = 0; i < 8 && name[i]; ++i) word[i] = name[i];
  return tagOfWord(loadWord(word));
}

bool isText(pugi::xml_node_type type) {
  return type == pugi::node_pcdata || type == pugi::node_cdata;
}

// An element name for an error text: the input is untrusted, so it is cut
// short and anything but printable ASCII is replaced.
std::string printableName(const char* name) {
  std::string s = "<";
  for (size_t i = 0; name[i] && i < 32; ++i)
    s.push_back(name[i] > 0x20 && name[i] < 0x7F ? name[i] : '?');
  s.push_back('>');
  return s;
}

// What the reader keeps for each depth. Containers are built in place,
// with room for as many elements as the last container of their kind at the
// same depth had: neighbours are alike (the jobs of a list, the entries of a
// history), so this saves both a count beforehand and most regrowth.
struct DepthState {
  size_t arrayHint = 0;
  size_t dictionaryHint = 0;
  std::string keyText;  // a key that had to be decoded, until its entry is made
};

// Records the size of a finished container as the hint for the next one,
// and gives back room that a wrong hint left largely unused.
template <typename Vector>
void settle(Vector& elements, size_t* hint) {
  *hint = elements.size();
  if (elements.capacity() - elements.size() > elements.size() / 4 + 2) elements.shrink_to_fit();
}

// Whether `text` holds "<?xml" in any case anywhere but at its start (after
// a byte order mark). pugixml passes over an instruction of that name
// without a trace when it does not keep declarations, and so does the fast
// pass with the whitespace around it: text such as "a<?xml?> b" would lose
// its space unnoticed. Such a document goes to the exact pass alone.
bool holdsInnerXmlInstruction(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const size_t declarationMark = text.substr(0, 3) == "\xEF\xBB\xBF" ? 4 : 1;
  for (const char* q = begin;
       (q = static_cast<const char*>(std::memchr(q, '?', static_cast<size_t>(end - q)))); ++q) {
    const auto at = static_cast<size_t>(q - begin);
    if (at == 0 || q[-1] != '<' || end - q < 4 || at == declarationMark) continue;
    if ((q[1] | 0x20) == 'x' && (q[2] | 0x20) == 'm' && (q[3] | 0x20) == 'l') return true;
  }
  return false;
}

// What a document's first bytes and its declaration say its encoding is.
enum class Encoding { Utf8, Utf16BigEndian, Utf16LittleEndian, Latin1, Windows1252 };

// The value of the declaration's encoding="..." in a document whose first
// bytes are ASCII (after a UTF-8 byte order mark), or "" without one.
std::string_view declaredEncoding(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !isXmlSpace(text[5])) return {};
  const std::string_view declaration = text.substr(0, text.find("?>"));
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < declaration.size() && isXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && isXmlSpace(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return {};
  return declaration.substr(at + 1, close - at - 1);
}

// The encoding of `text` as XML readers tell it: UTF-16 by its byte order
// mark or by "<?" in either order of bytes, else what the declaration
// names (UTF-8 without a name). False, with *reason, for a name this reader
// does not know or one that the bytes belie.
bool detectEncoding(std::string_view text, Encoding* encoding, std::string* reason) {
  if (text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 4) == std::string_view("\0<\0?", 4)) {
    *encoding = Encoding::Utf16BigEndian;
    return true;
  }
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 4) == std::string_view("<\0?\0", 4)) {
    *encoding = Encoding::Utf16LittleEndian;
    return true;
  }
  const std::string_view name = declaredEncoding(text);
  if (name.empty() || equalsIgnoringCase(name, "UTF-8") || equalsIgnoringCase(name, "UTF8") ||
      equalsIgnoringCase(name, "US-ASCII") || equalsIgnoringCase(name, "ASCII")) {
    *encoding = Encoding::Utf8;
    return true;
  }
  if (equalsIgnoringCase(name, "ISO-8859-1") || equalsIgnoringCase(name, "ISO8859-1") ||
      equalsIgnoringCase(name, "Latin1") || equalsIgnoringCase(name, "Latin-1")) {
    *encoding = Encoding::Latin1;
    return true;
  }
  if (equalsIgnoringCase(name, "windows-1252") || equalsIgnoringCase(name, "cp1252")) {
    *encoding = Encoding::Windows1252;
    return true;
  }
  std::string shown;
  for (size_t i = 0; i < name.size() && i < 32; ++i)
    shown.push_back(name[i] > 0x20 && name[i] < 0x7F ? name[i] : '?');
  *reason = name.size() >= 6 && equalsIgnoringCase(name.substr(0, 6), "UTF-16")
                ? "the declaration names " + shown + ", but the text is not UTF-16"
                : "the declared encoding " + shown + " is not one this reader knows";
  return false;
}

// `text` in UTF-16 converted to UTF-8 into *out, without its byte order
// mark. False at a lone surrogate or an odd last byte, with *out holding
// what came before.
bool utf16ToUtf8(std::string_view text, bool bigEndian, std::string* out) {
  const auto unitAt = [&](size_t i) {
    const auto a = static_cast<uint8_t>(text[i]), b = static_cast<uint8_t>(text[i + 1]);
    return bigEndian ? uint32_t{a} << 8 | b : uint32_t{b} << 8 | a;
  };
  out->reserve(text.size() / 2);
  size_t i = 0;
  if (text.size() >= 2 && unitAt(0) == 0xFEFF) i = 2;
  for (; i + 1 < text.size(); i += 2) {
    uint32_t unit = unitAt(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= text.size()) return false;
      const uint32_t next = unitAt(i + 2);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      i += 2;
    }
    appendUtf8(unit, out);
  }
  return i == text.size();
}

// `text` in ISO-8859-1, or in windows-1252 (which puts printable characters
// where ISO-8859-1 has the C1 controls), converted to UTF-8 into *out.
void singleByteToUtf8(std::string_view text, bool windows1252, std::string* out) {
  static constexpr uint16_t kWindows1252[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  out->reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    appendUtf8(windows1252 && b >= 0x80 && b < 0xA0 ? kWindows1252[b - 0x80] : b, out);
  }
}

class PlistReader {
 public:
  /// `selection`, when given, says what to build (see PlistSelection);
  /// without it the document is built whole.
  explicit PlistReader(std::string_view text, const PlistSelection* selection = nullptr)
      : text_(text), selection_(selection) {}

  bool read(Value* out, std::string* error) {
    Value value;
    bool ok = takeText();
    if (ok) {
      exact_ = holdsInnerXmlInstruction(text_);
      ok = readDocument(exact_ ? kExactOptions : kFastOptions, &value);
      if (!ok && needsExactPass_) {
        exact_ = true;
        ok = readDocument(kExactOptions, &value);
      }
    }
    if (ok)
      *out = std::move(value);
    else if (error)
      *error = std::move(error_);
    return ok;
  }

 private:
  bool fail(ptrdiff_t offset, std::string_view reason) {
    const size_t end = std::min(static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)), text_.size());
    const auto line =
        1 + std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(end), '\n');
    error_ = "line " + std::to_string(line) + ": " + std::string(reason);
    return false;
  }
  bool fail(pugi::xml_node node, std::string_view reason) {
    return fail(node.offset_debug(), reason);
  }
  // Fails at the first non-blank character of `text`, a text in the buffer.
  bool failAtText(const char* text, std::string_view reason) {
    const char* c = text;
    while (isXmlSpace(*c)) ++c;
    return fail(buffer_.offsetOf(c), reason);
  }

  // Brings the text to UTF-8, as the rest of the reader reads it, and
  // refuses a NUL, which XML text cannot hold (the parser would take it for
  // the document's end).
  bool takeText() {
    Encoding encoding;
    std::string reason;
    if (!detectEncoding(text_, &encoding, &reason)) return fail(0, reason);
    if (encoding != Encoding::Utf8) {
      bool whole = true;
      if (encoding == Encoding::Latin1 || encoding == Encoding::Windows1252)
        singleByteToUtf8(text_, encoding == Encoding::Windows1252, &converted_);
      else
        whole = utf16ToUtf8(text_, encoding == Encoding::Utf16BigEndian, &converted_);
      text_ = converted_;
      if (!whole) return fail(static_cast<ptrdiff_t>(text_.size()), "text is not valid UTF-16");
    }
    if (const void* nul = std::memchr(text_.data(), '\0', text_.size()))
      return fail(static_cast<const char*>(nul) - text_.data(),
                  "a NUL character, which XML text cannot hold");
    return true;
  }

  Tag tagOf(pugi::xml_node element) const {
    const char* name = element.name();
    return buffer_.holdsWord(name) ? tagOfWord(loadWord(name)) : tagOfName(name);
  }

  bool readDocument(unsigned options, Value* out) {
    buffer_.fill(text_);
    const pugi::xml_parse_result result = document_.load_buffer_inplace(
        buffer_.data(), buffer_.size(), options, pugi::encoding_utf8);
    if (!result) {
      // Memory running out says nothing about the text.
      if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
      const bool atEnd =
          result.offset >= 0 &&
          isAllXmlSpace(text_.substr(std::min(text_.size(), static_cast<size_t>(result.offset) + 1)));
      if (result.status == pugi::status_end_element_mismatch && atEnd)
        return fail(result.offset, "the document ends inside an element");
      return fail(result.offset, describeStatus(result.status));
    }
    pugi::xml_node root;
    for (pugi::xml_node node = document_.first_child(); node; node = node.next_sibling()) {
      switch (node.type()) {
        case pugi::node_doctype:
          // An internal subset is passed over, as other readers do; what
          // an entity declared in it stands for they do not take either.
          if (std::strchr(node.value(), '[') && std::strstr(node.value(), "<!ENTITY"))
            return fail(node, "an entity declaration, which property lists do not allow");
          break;
        case pugi::node_element:
          if (root) return fail(node, "more than one root element");
          root = node;
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          if (!isAllXmlSpace(node.value()))
            return failAtText(node.value(), "text outside the root element");
          break;
        default: break;
      }
    }
    if (!root) return fail(static_cast<ptrdiff_t>(text_.size()), "no root element");
    pugi::xml_node valueElement;
    const Tag rootTag = tagOf(root);
    if (rootTag == Tag::Plist) {
      if (!findPlistValue(root, &valueElement)) return false;
    } else if (rootTag != Tag::Key && rootTag != Tag::Unknown) {
      valueElement = root;  // a value without <plist> around it, as CF and plistlib take it
    } else {
      return fail(root, "root element is " + printableName(root.name()) +
                            ", expected <plist> or a value");
    }
    depths_.resize(kMaxPlistDepth + 1);
    return readValue<true>(valueElement, tagOf(valueElement), 0, selection_,
                           [out](auto&&... args) {
                             *out = Value(std::forward<decltype(args)>(args)...);
                           });
  }

  // The one value element inside <plist> into *value.
  bool findPlistValue(pugi::xml_node plist, pugi::xml_node* value) {
    if (!isAllXmlSpace(plist.value()))
      return failAtText(plist.value(), "text outside a value in <plist>");
    for (pugi::xml_node node = plist.first_child(); node; node = node.next_sibling()) {
      const pugi::xml_node_type type = node.type();
      if (isText(type)) {
        if (!isAllXmlSpace(node.value()))
          return failAtText(node.value(), "text outside a value in <plist>");
      } else if (type == pugi::node_element) {
        if (*value) return fail(node, "<plist> holds more than one value");
        *value = node;
      }
    }
    if (!*value) return fail(plist, "<plist> holds no value");
    return true;
  }

  // Reads `element`, whose name is `tag`, as a value and hands it to `put`,
  // which constructs the value in its place from the arguments it is given.
  // `depth` counts the containers around the element. `selection` says what
  // of it to build (null: all of it). Without `Build` nothing is built and
  // `put` is never called: the value is only checked, by the very same
  // steps, so a selective read refuses exactly what a whole one refuses.
  template <bool Build, typename Put>
  bool readValue(pugi::xml_node element, Tag tag, int depth, const PlistSelection* selection,
                 Put&& put) {
    switch (tag) {
      case Tag::Dict:
      case Tag::Array:
        if (depth >= kMaxPlistDepth)
          return fail(element,
                      "nesting deeper than " + std::to_string(kMaxPlistDepth) + " levels");
        if constexpr (!Build) {
          return tag == Tag::Dict ? readDictionary<false>(element, depth + 1, nullptr, nullptr)
                                  : readArray<false>(element, depth + 1, nullptr, nullptr);
        } else if (tag == Tag::Dict) {
          Dictionary dictionary;
          const PlistSelection* keys =
              selection && selection->restrictsKeys() ? selection : nullptr;
          if (!readDictionary<true>(element, depth + 1, keys, &dictionary)) return false;
          put(std::move(dictionary));
        } else {
          Array array;
          if (!readArray<true>(element, depth + 1, selection ? &selection->forElements() : nullptr,
                               &array))
            return false;
          put(std::move(array));
        }
        return true;
      case Tag::String: {
        std::string_view text;
        if (!readText(element, &text)) return false;
        if constexpr (Build) put(std::string(text));
        return true;
      }
      case Tag::Integer: {
        std::string_view text;
        if (!readText(element, &text)) return false;
        Integer integer;
        switch (parseInteger(text, &integer)) {
          case IntegerStatus::Ok:
            if constexpr (Build) put(integer);
            return true;
          case IntegerStatus::OutOfRange: return fail(element, "<integer> out of range");
          case IntegerStatus::Invalid: return fail(element, "invalid <integer>");
        }
        return false;
      }
      case Tag::Real: {
        std::string_view text;
        if (!readText(element, &text)) return false;
        const std::optional<double> real = parseReal(text);
        if (!real) return fail(element, "invalid <real>");
        if constexpr (Build) put(*real);
        return true;
      }
      case Tag::Date: {
        std::string_view text;
        if (!readText(element, &text)) return false;
        const std::optional<double> seconds = parseDate(text);
        if (!seconds) return fail(element, "invalid <date>");
        if constexpr (Build) put(Date{*seconds});
        return true;
      }
      case Tag::Data: {
        std::string_view text;
        if (!readText(element, &text)) return false;
        Data data;
        // Checked only: decoded into the reader's scratch space.
        std::vector<uint8_t>& bytes = Build ? data.bytes : skippedBytes_;
        bytes.clear();
        if (!decodeBase64(text, &bytes)) return fail(element, "invalid base64 in <data>");
        if constexpr (Build) put(std::move(data));
        return true;
      }
      case Tag::True:
      case Tag::False:
        if (*element.value() || element.first_child()) {
          std::string_view text;
          if (!readText(element, &text)) return false;
          if (!isAllXmlSpace(text))
            return fail(element, printableName(element.name()) + " must be empty");
        }
        if constexpr (Build) put(tag == Tag::True);
        return true;
      case Tag::Key: return fail(element, "<key> outside a <dict>");
      case Tag::Plist:
      case Tag::Unknown: break;
    }
    return fail(element, "unknown element " + printableName(element.name()));
  }

  // Text between the values of a container must be whitespace; comments and
  // processing instructions are skipped. A container's first text is held
  // as its value (pugixml's embedded text), any later one as a child node.
  bool checkSeparator(const char* text, const char* container) {
    if (isAllXmlSpace(text)) return true;
    return failAtText(text, std::string("text between the values of <") + container + ">");
  }

  // Calls `visit(element)` for each child element of `container` in order,
  // checking the text between them; stops at the first false.
  template <typename Visit>
  bool forEachElement(pugi::xml_node container, const char* name, Visit&& visit) {
    if (!checkSeparator(container.value(), name)) return false;
    pugi::xml_node node = container.first_child();
    for (pugi::xml_node_type type; (type = node.type()) != pugi::node_null;
         node = node.next_sibling()) {
      if (type == pugi::node_element) {
        if (!visit(node)) return false;
      } else if (isText(type) && !checkSeparator(node.value(), name)) {
        return false;
      }
    }
    return true;
  }

  // Each element by `elements` (null: whole) into *out; without `Build`
  // only checked.
  template <bool Build>
  bool readArray(pugi::xml_node element, int depth, const PlistSelection* elements, Array* out) {
    if constexpr (!Build) {
      return forEachElement(element, "array", [&](pugi::xml_node node) {
        return readValue<false>(node, tagOf(node), depth, nullptr, [](auto&&...) {});
      });
    } else {
      DepthState& state = depths_[static_cast<size_t>(depth)];
      Array array;
      array.reserve(state.arrayHint);
      const bool ok = forEachElement(element, "array", [&](pugi::xml_node node) {
        return readValue<true>(node, tagOf(node), depth, elements, [&array](auto&&... args) {
          array.emplace_back(std::forward<decltype(args)>(args)...);
        });
      });
      if (!ok) return false;
      settle(array, &state.arrayHint);
      *out = std::move(array);
      return true;
    }
  }

  // Keys and values strictly alternate. A repeated key keeps its last value
  // in the place where it first appeared.
  // With `keys` (a selection that names keys), only the keys it names are
  // built, each by its own selection; the values of the others are checked.
  // Without `Build` nothing is built.
  template <bool Build>
  bool readDictionary(pugi::xml_node element, int depth, const PlistSelection* keys,
                      Dictionary* out) {
    DepthState& state = depths_[static_cast<size_t>(depth)];
    std::vector<Dictionary::Entry> entries;
    if constexpr (Build) entries.reserve(keys ? 0 : state.dictionaryHint);
    PlistKeyFinder found(entries);
    pugi::xml_node pendingKey;
    std::string_view key;
    const bool ok = forEachElement(element, "dict", [&](pugi::xml_node node) {
      const Tag tag = tagOf(node);
      if (!pendingKey) {
        if (tag != Tag::Key)
          return fail(node, "expected <key> in <dict>, found " + printableName(node.name()));
        pendingKey = node;
        return readText(node, &key, &state.keyText);
      }
      if (tag == Tag::Key) return fail(pendingKey, "<key> without a value");
      pendingKey = pugi::xml_node();
      if constexpr (!Build) {
        return readValue<false>(node, tag, depth, nullptr, [](auto&&...) {});
      } else {
        const PlistSelection* below = nullptr;
        if (keys && !(below = keys->forKey(key)))
          return readValue<false>(node, tag, depth, nullptr, [](auto&&...) {});
        const size_t existing = found.findOrNote(key);
        if (existing != PlistKeyFinder::kNone) {
          return readValue<true>(node, tag, depth, below, [&entries, existing](auto&&... args) {
            entries[existing].second = Value(std::forward<decltype(args)>(args)...);
          });
        }
        return readValue<true>(node, tag, depth, below, [&entries, key](auto&&... args) {
          entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<decltype(args)>(args)...));
        });
      }
    });
    if (!ok) return false;
    if (pendingKey) return fail(pendingKey, "<key> without a value");
    if constexpr (Build) {
      if (!keys) settle(entries, &state.dictionaryHint);
      *out = Dictionary::fromUniqueEntries(std::move(entries));
    }
    return true;
  }

  // Appends the text `raw` (character data when `decode`, else a CDATA
  // section) to *out.
  bool appendText(const char* raw, bool decode, std::string* out) {
    const std::string_view text = raw;
    const char* reason = "text is not valid UTF-8";
    size_t bad;
    if (decode) {
      bad = appendCharacterData(text, out, &reason);
    } else {
      bad = findInvalidUtf8(text);
      if (bad == std::string_view::npos) out->append(text);
    }
    if (bad == std::string_view::npos) return true;
    return fail(buffer_.offsetOf(raw) + static_cast<ptrdiff_t>(bad), reason);
  }

  // The character data of `element` (text and CDATA sections, references
  // decoded) into *out, which lies in the parse buffer or in *decoded. In the
  // fast pass, content that is not a single text asks for the exact pass.
  bool readText(pugi::xml_node element, std::string_view* out, std::string* decoded) {
    const char* embedded = element.value();
    const pugi::xml_node first = element.first_child();
    if (!first) {
      const TextScan scan = scanText(embedded);
      if (scan.plain) {
        *out = std::string_view(embedded, scan.size);
        return true;
      }
      decoded->clear();
      if (!appendText(embedded, true, decoded)) return false;
      *out = *decoded;
      return true;
    }
    for (pugi::xml_node node = first; node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element)
        return fail(node, "unexpected " + printableName(node.name()) + " inside " +
                              printableName(element.name()));
    }
    if (!exact_) {
      needsExactPass_ = true;
      return false;
    }
    decoded->clear();
    if (!appendText(embedded, true, decoded)) return false;
    for (pugi::xml_node node = first; node; node = node.next_sibling()) {
      const pugi::xml_node_type type = node.type();
      if (isText(type) && !appendText(node.value(), type == pugi::node_pcdata, decoded))
        return false;
    }
    *out = *decoded;
    return true;
  }

  bool readText(pugi::xml_node element, std::string_view* out) {
    return readText(element, out, &scratch_);
  }

  std::string_view text_;
  std::string converted_;  // the text in UTF-8, when it came in another encoding
  const PlistSelection* selection_;
  ParseBuffer buffer_;
  pugi::xml_document document_;
  std::vector<DepthState> depths_;  // indexed by depth, never resized while reading
  bool exact_ = false;               // the pass that keeps all whitespace
  bool needsExactPass_ = false;      // the fast pass met text it cannot read exactly
  std::string scratch_;
  std::vector<uint8_t> skippedBytes_;  // <data> that is checked, not kept
  std::string error_;
};

}  // namespace

bool parseXmlPropertyList(std::string_view text, Value* out, std::string* error) {
  return PlistReader(text).read(out, error);
}

bool parseXmlPropertyList(std::string_view text, const PlistSelection& selection, Value* out,
                          std::string* error) {
  return PlistReader(text, &selection).read(out, error);
}

PlistSelection& PlistSelection::key(std::string name, PlistSelection below) {
  keys_.emplace_back(std::move(name), std::move(below));
  return *this;
}

PlistSelection& PlistSelection::elements(PlistSelection element) {
  elements_.clear();
  elements_.push_back(std::move(element));
  return *this;
}

const PlistSelection* PlistSelection::forKey(std::string_view name) const {
  for (const auto& [key, below] : keys_)
    if (key == name) return &below;
  return nullptr;
}

const PlistSelection& PlistSelection::forElements() const {
  static const PlistSelection kWhole;
  return elements_.empty() ? kWhole : elements_.front();
}

Value selectFromValue(const Value& value, const PlistSelection& selection) {
  if (value.isDictionary() && selection.restrictsKeys()) {
    Dictionary kept;
    for (const auto& [key, item] : value.dictionary()) {
      if (const PlistSelection* below = selection.forKey(key))
        kept.set(key, selectFromValue(item, *below));
    }
    return Value(std::move(kept));
  }
  if (value.isArray()) {
    Array kept;
    kept.reserve(value.array().size());
    for (const Value& item : value.array())
      kept.push_back(selectFromValue(item, selection.forElements()));
    return Value(std::move(kept));
  }
  return value;
}

}  // namespace tolvern
