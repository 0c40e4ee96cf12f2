#include "platform/plist_xml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <optional>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace tolvern {
namespace {

// ---------------------------------------------------------------------------
// Calendar arithmetic shared by both directions (proleptic Gregorian, UTC).

// Seconds from the Unix epoch to the reference instant 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceUnixSeconds = 978307200;
// Dates further than this from the reference instant (about 31 million
// years) are written clamped; nothing meaningful lies beyond.
constexpr double kDateLimitSeconds = 1e15;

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

// Writes into one buffer that is grown ahead of each element, so the
// element itself is copied in with plain pointer stores.
class XmlWriter {
 public:
  explicit XmlWriter(size_t expectedSize) { buf_.resize(expectedSize); }

  void writeRaw(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    pos_ += s.size();
  }

  void writeValue(const Value& value, size_t depth) {
    switch (value.type()) {
      case Value::Type::String: return writeTextElement("string", value.string(), depth);
      case Value::Type::Integer: return writeInteger(value.integerValue(), depth);
      case Value::Type::Real: return writeReal(value.real(), depth);
      case Value::Type::Boolean:
        return writeLine(depth, value.boolean() ? std::string_view("<true/>")
                                                : std::string_view("<false/>"));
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
  // A pointer to at least `n` writable bytes at the end of the output.
  char* room(size_t n) {
    if (buf_.size() - pos_ < n) buf_.resize(std::max(buf_.size() * 2, pos_ + n));
    return buf_.data() + pos_;
  }
  void commit(const char* end) { pos_ = static_cast<size_t>(end - buf_.data()); }

  static char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  static char* tabs(char* p, size_t depth) {
    std::memset(p, '\t', depth);
    return p + depth;
  }

  // CF escapes only these three; quotes and control characters go out as
  // they are. A NUL byte would end the document for XML parsers, so it is
  // written as a character reference, which our reader accepts.
  static char* putEscaped(char* p, std::string_view s) {
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    const char* c = run;
    // Skip eight bytes at a time while none of them needs escaping.
    while (end - c >= 8) {
      uint64_t word;
      std::memcpy(&word, c, 8);
      if (mayNeedEscape(word)) break;
      c += 8;
    }
    for (; c != end; ++c) {
      std::string_view entity;
      switch (*c) {
        case '\0': entity = "&#0;"; break;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
      }
      p = put(p, std::string_view(run, static_cast<size_t>(c - run)));
      p = put(p, entity);
      run = c + 1;
    }
    return put(p, std::string_view(run, static_cast<size_t>(end - run)));
  }

  // True when some byte of `word` may be '&', '<', '>' or NUL (exact for
  // those bytes; may also hold for a few others, which the caller rechecks).
  static bool mayNeedEscape(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    auto hasZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    return hasZeroByte(word) || hasZeroByte(word ^ (kOnes * '&')) ||
           hasZeroByte(word ^ (kOnes * '<')) || hasZeroByte(word ^ (kOnes * '>'));
  }

  void writeLine(size_t depth, std::string_view text) {
    char* p = tabs(room(depth + text.size() + 1), depth);
    p = put(p, text);
    *p++ = '\n';
    commit(p);
  }

  // <tag>text</tag> with `text` escaped when `escape` is set.
  void writeElement(std::string_view tag, std::string_view text, size_t depth, bool escape) {
    char* p = room(depth + 2 * tag.size() + 6 + (escape ? 5 : 1) * text.size());
    p = tabs(p, depth);
    *p++ = '<';
    p = put(p, tag);
    *p++ = '>';
    p = escape ? putEscaped(p, text) : put(p, text);
    *p++ = '<';
    *p++ = '/';
    p = put(p, tag);
    *p++ = '>';
    *p++ = '\n';
    commit(p);
  }
  void writeTextElement(std::string_view tag, std::string_view text, size_t depth) {
    writeElement(tag, text, depth, true);
  }

  void writeInteger(const Integer& integer, size_t depth) {
    char buf[24];
    const auto result =
        integer.isUnsigned
            ? std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(integer.bits))
            : std::to_chars(buf, buf + sizeof buf, integer.bits);
    writeElement("integer", std::string_view(buf, static_cast<size_t>(result.ptr - buf)), depth,
                 false);
  }

  // %.17g in the C locale: enough digits that every double reads back
  // exactly. Not-a-number is written without a sign.
  void writeReal(double real, size_t depth) {
    if (std::isnan(real)) return writeElement("real", "nan", depth, false);
    char buf[32];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, real, std::chars_format::general, 17);
    writeElement("real", std::string_view(buf, static_cast<size_t>(result.ptr - buf)), depth,
                 false);
  }

  // `value` (0 <= value < 10^width) in exactly `width` digits.
  static char* putDigits(char* p, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + width;
  }

  // UTC, whole seconds (rounded down), the year in at least four digits.
  void writeDate(const Date& date, size_t depth) {
    double seconds = std::isnan(date.seconds) ? 0.0 : date.seconds;
    seconds = std::clamp(seconds, -kDateLimitSeconds, kDateLimitSeconds);
    const int64_t unix = static_cast<int64_t>(std::floor(seconds)) + kReferenceUnixSeconds;
    int64_t days = unix / 86400, secondOfDay = unix % 86400;
    if (secondOfDay < 0) {
      secondOfDay += 86400;
      --days;
    }
    const CivilDate civil = civilFromDays(days);
    const int64_t year = civil.year < 0 ? -civil.year : civil.year;
    int yearDigits = 4;
    for (int64_t y = year; y >= 10000; y /= 10) ++yearDigits;
    char buf[48];
    char* p = buf;
    if (civil.year < 0) *p++ = '-';
    p = putDigits(p, year, yearDigits);
    *p++ = '-';
    p = putDigits(p, civil.month, 2);
    *p++ = '-';
    p = putDigits(p, civil.day, 2);
    *p++ = 'T';
    p = putDigits(p, secondOfDay / 3600, 2);
    *p++ = ':';
    p = putDigits(p, secondOfDay / 60 % 60, 2);
    *p++ = ':';
    p = putDigits(p, secondOfDay % 60, 2);
    *p++ = 'Z';
    writeElement("date", std::string_view(buf, static_cast<size_t>(p - buf)), depth, false);
  }

  // Base64 in lines indented like the element, each at most 76 columns
  // counting a tab as 8, and never shorter than 16 characters.
  void writeData(const Data& data, size_t depth) {
    const size_t lineChars = depth >= 8 ? 16 : 76 - 8 * depth;
    const size_t lineBytes = lineChars / 4 * 3;
    const size_t lines = (data.bytes.size() + lineBytes - 1) / lineBytes;
    char* p = room(2 * depth + 16 + lines * (depth + lineChars + 1));
    p = put(tabs(p, depth), "<data>\n");
    const uint8_t* bytes = data.bytes.data();
    size_t remaining = data.bytes.size();
    while (remaining > 0) {
      const size_t chunk = std::min(remaining, lineBytes);
      p = putBase64(tabs(p, depth), bytes, chunk);
      *p++ = '\n';
      bytes += chunk;
      remaining -= chunk;
    }
    p = put(tabs(p, depth), "</data>\n");
    commit(p);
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
    if (array.empty()) return writeLine(depth, "<array/>");
    writeLine(depth, "<array>");
    for (const Value& element : array) writeValue(element, depth + 1);
    writeLine(depth, "</array>");
  }

  void writeDictionary(const Dictionary& dictionary, size_t depth) {
    if (dictionary.empty()) return writeLine(depth, "<dict/>");
    writeLine(depth, "<dict>");
    std::vector<const Dictionary::Entry*> sorted;
    sorted.reserve(dictionary.size());
    for (const auto& entry : dictionary) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const Dictionary::Entry* a, const Dictionary::Entry* b) {
                return utf16Less(a->first, b->first);
              });
    for (const Dictionary::Entry* entry : sorted) {
      writeTextElement("key", entry->first, depth + 1);
      writeValue(entry->second, depth + 1);
    }
    writeLine(depth, "</dict>");
  }

  std::string buf_;
  size_t pos_ = 0;
};

// About the size of the XML for `value` at `depth`, so the output is
// allocated once: each element costs its indentation, the tags and a line
// end; escapes are not counted.
size_t estimateXmlSize(const Value& value, size_t depth) {
  const size_t line = depth + 20;
  switch (value.type()) {
    case Value::Type::String: return line + value.string().size();
    case Value::Type::Data: {
      const size_t bytes = value.data().bytes.size();
      return 2 * line + bytes * 4 / 3 + (bytes / 40 + 1) * (depth + 1);
    }
    case Value::Type::Array: {
      size_t size = 2 * line;
      for (const Value& element : value.array()) size += estimateXmlSize(element, depth + 1);
      return size;
    }
    case Value::Type::Dictionary: {
      size_t size = 2 * line;
      for (const auto& [key, element] : value.dictionary())
        size += line + 1 + key.size() + estimateXmlSize(element, depth + 1);
      return size;
    }
    default: return line + 12;
  }
}

}  // namespace

std::string writeXmlPropertyList(const Value& value) {
  const size_t estimate = kXmlHeader.size() + kXmlFooter.size() + estimateXmlSize(value, 0);
  XmlWriter writer(estimate + estimate / 16);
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
// element visible, so that it can be refused.
//
// The fast pass drops whitespace between elements, which halves the tree.
// pugixml then keeps a whitespace-only text only when it is an element's
// sole content, so an element whose text is mixed with CDATA, comments or
// processing instructions may have lost some; such an element sends the
// reader to the exact pass, which keeps all whitespace.
constexpr unsigned kCommonOptions = pugi::parse_cdata | pugi::parse_doctype | pugi::parse_fragment;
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

void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
IntegerStatus parseInteger(std::string_view s, Value* out) {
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
    *out = Value(Integer{magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(magnitude),
                         false});
  } else {
    *out = Value::unsignedInteger(magnitude);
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

// Parses `count` decimal digits at s[at]; false unless all are digits.
bool readDigits(std::string_view s, size_t at, size_t count, int64_t* out) {
  if (at + count > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// [-]YYYY-MM-DDTHH:MM:SSZ in UTC (a year of four to nine digits), as seconds
// since the reference instant.
std::optional<double> parseDate(std::string_view s) {
  s = trimXmlSpace(s);
  bool negativeYear = false;
  if (!s.empty() && s[0] == '-') {
    negativeYear = true;
    s.remove_prefix(1);
  }
  const size_t yearDigits = s.find('-');
  if (yearDigits == std::string_view::npos || yearDigits < 4 || yearDigits > 9) return std::nullopt;
  const std::string_view rest = s.substr(yearDigits);
  if (rest.size() != 16 || rest[0] != '-' || rest[3] != '-' || rest[6] != 'T' ||
      rest[9] != ':' || rest[12] != ':' || rest[15] != 'Z')
    return std::nullopt;
  int64_t year, month, day, hour, minute, second;
  if (!readDigits(s, 0, yearDigits, &year) || !readDigits(rest, 1, 2, &month) ||
      !readDigits(rest, 4, 2, &day) || !readDigits(rest, 7, 2, &hour) ||
      !readDigits(rest, 10, 2, &minute) || !readDigits(rest, 13, 2, &second))
    return std::nullopt;
  if (negativeYear) year = -year;
  if (month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second -
                             kReferenceUnixSeconds);
}

// Base64 with whitespace anywhere; padding optional but, when present, only
// at the end and consistent with the length.
bool decodeBase64(std::string_view s, std::vector<uint8_t>* out) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    t[' '] = t['\t'] = t['\n'] = t['\r'] = -2;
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
    if (v < 0 || padding > 0) return false;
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

enum class Tag { Dict, Array, String, Key, Integer, Real, True, False, Date, Data, Plist, Unknown };

// True when the NUL-terminated `name` is `literal`.
inline bool nameIs(const char* name, const char* literal) {
  while (*literal && *name == *literal) ++name, ++literal;
  return *name == *literal;
}

Tag tagOf(const char* name) {
  const char* rest = name + 1;
  switch (name[0]) {
    case 'a': return nameIs(rest, "rray") ? Tag::Array : Tag::Unknown;
    case 'd':
      if (rest[0] == 'i') return nameIs(rest, "ict") ? Tag::Dict : Tag::Unknown;
      if (rest[0] != 'a' || rest[1] != 't') return Tag::Unknown;
      if (nameIs(rest + 2, "a")) return Tag::Data;
      return nameIs(rest + 2, "e") ? Tag::Date : Tag::Unknown;
    case 'f': return nameIs(rest, "alse") ? Tag::False : Tag::Unknown;
    case 'i': return nameIs(rest, "nteger") ? Tag::Integer : Tag::Unknown;
    case 'k': return nameIs(rest, "ey") ? Tag::Key : Tag::Unknown;
    case 'p': return nameIs(rest, "list") ? Tag::Plist : Tag::Unknown;
    case 'r': return nameIs(rest, "eal") ? Tag::Real : Tag::Unknown;
    case 's': return nameIs(rest, "tring") ? Tag::String : Tag::Unknown;
    case 't': return nameIs(rest, "rue") ? Tag::True : Tag::Unknown;
    default: return Tag::Unknown;
  }
}

bool isText(pugi::xml_node node) {
  const pugi::xml_node_type type = node.type();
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

class PlistReader {
 public:
  explicit PlistReader(std::string_view text) : text_(text) {}

  bool read(Value* out, std::string* error) {
    Value value;
    bool ok = readDocument(kFastOptions, &value);
    if (!ok && needsExactPass_) {
      exact_ = true;
      ok = readDocument(kExactOptions, &value);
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
  // Fails at the first non-blank character of the text node `node`.
  bool failAtText(pugi::xml_node node, std::string_view reason) {
    const std::string_view text = node.value();
    const auto blank = std::find_if_not(text.begin(), text.end(), isXmlSpace) - text.begin();
    return fail(node.offset_debug() + blank, reason);
  }

  bool readDocument(unsigned options, Value* out) {
    const pugi::xml_parse_result result =
        document_.load_buffer(text_.data(), text_.size(), options, pugi::encoding_utf8);
    if (!result) {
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
          if (std::strchr(node.value(), '['))
            return fail(node, "a DTD internal subset is not allowed");
          break;
        case pugi::node_element:
          if (root) return fail(node, "more than one root element");
          root = node;
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          if (!isAllXmlSpace(node.value())) return failAtText(node, "text outside the root element");
          break;
        default: break;
      }
    }
    if (!root) return fail(static_cast<ptrdiff_t>(text_.size()), "no root element");
    if (tagOf(root.name()) != Tag::Plist)
      return fail(root, "root element is " + printableName(root.name()) + ", expected <plist>");
    pugi::xml_node valueElement;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
      if (isText(node)) {
        if (!isAllXmlSpace(node.value()))
          return failAtText(node, "text outside a value in <plist>");
      } else if (node.type() == pugi::node_element) {
        if (valueElement) return fail(node, "<plist> holds more than one value");
        valueElement = node;
      }
    }
    if (!valueElement) return fail(root, "<plist> holds no value");
    return readValue(valueElement, 0, out);
  }

  // Reads `element` as a value; `depth` counts the containers around it.
  bool readValue(pugi::xml_node element, int depth, Value* out) {
    const Tag tag = tagOf(element.name());
    switch (tag) {
      case Tag::Dict:
      case Tag::Array:
        if (depth >= kMaxPlistDepth)
          return fail(element,
                      "nesting deeper than " + std::to_string(kMaxPlistDepth) + " levels");
        return tag == Tag::Dict ? readDictionary(element, depth + 1, out)
                                : readArray(element, depth + 1, out);
      case Tag::String: {
        std::string s;
        if (!readText(element, &s)) return false;
        *out = Value(std::move(s));
        return true;
      }
      case Tag::Integer: return readInteger(element, out);
      case Tag::Real: return readReal(element, out);
      case Tag::Date: return readDate(element, out);
      case Tag::Data: return readData(element, out);
      case Tag::True:
      case Tag::False:
        if (element.first_child()) {
          if (!readScratch(element)) return false;
          if (!isAllXmlSpace(scratch_))
            return fail(element, printableName(element.name()) + " must be empty");
        }
        *out = Value(tag == Tag::True);
        return true;
      case Tag::Key: return fail(element, "<key> outside a <dict>");
      case Tag::Plist:
      case Tag::Unknown: break;
    }
    return fail(element, "unknown element " + printableName(element.name()));
  }

  // Text between the values of a container must be whitespace; comments and
  // processing instructions are skipped.
  bool checkSeparator(pugi::xml_node node, const char* container) {
    if (!isText(node) || isAllXmlSpace(node.value())) return true;
    return failAtText(node, std::string("text between the values of <") + container + ">");
  }

  static size_t countElements(pugi::xml_node element) {
    size_t count = 0;
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling())
      count += node.type() == pugi::node_element;
    return count;
  }

  bool readArray(pugi::xml_node element, int depth, Value* out) {
    Array array;
    array.reserve(countElements(element));
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
      if (node.type() != pugi::node_element) {
        if (!checkSeparator(node, "array")) return false;
        continue;
      }
      array.emplace_back();
      if (!readValue(node, depth, &array.back())) return false;
    }
    *out = Value(std::move(array));
    return true;
  }

  // Keys and values strictly alternate. A repeated key keeps its last value
  // (in the place where it first appeared).
  bool readDictionary(pugi::xml_node element, int depth, Value* out) {
    const size_t expected = countElements(element) / 2;
    DictionaryBuilder builder(expected);
    std::string key;
    pugi::xml_node pendingKey;
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
      if (node.type() != pugi::node_element) {
        if (!checkSeparator(node, "dict")) return false;
        continue;
      }
      const bool isKey = tagOf(node.name()) == Tag::Key;
      if (!pendingKey) {
        if (!isKey)
          return fail(node, "expected <key> in <dict>, found " + printableName(node.name()));
        key.clear();
        if (!readText(node, &key)) return false;
        pendingKey = node;
        continue;
      }
      if (isKey) return fail(pendingKey, "<key> without a value");
      Value value;
      if (!readValue(node, depth, &value)) return false;
      builder.set(std::move(key), std::move(value));
      pendingKey = pugi::xml_node();
    }
    if (pendingKey) return fail(pendingKey, "<key> without a value");
    *out = Value(std::move(builder).take());
    return true;
  }

  // Collects a dictionary's entries. Dictionary::set looks keys up one by
  // one, which is quadratic in the entry count; large dictionaries (which
  // hostile input can make huge) find repeated keys through a hash index.
  class DictionaryBuilder {
   public:
    explicit DictionaryBuilder(size_t expected) : indexed_(expected > kLinearLimit) {
      if (indexed_) {
        entries_.reserve(expected);
        index_.reserve(expected);
      } else {
        dictionary_.reserve(expected);
      }
    }

    void set(std::string key, Value value) {
      if (!indexed_) return dictionary_.set(std::move(key), std::move(value));
      const auto [it, inserted] = index_.try_emplace(key, entries_.size());
      if (!inserted) {
        entries_[it->second].second = std::move(value);
        return;
      }
      entries_.emplace_back(std::move(key), std::move(value));
    }

    Dictionary take() && {
      if (indexed_) {
        dictionary_.reserve(entries_.size());
        for (auto& [key, value] : entries_) dictionary_.appendNew(std::move(key), std::move(value));
      }
      return std::move(dictionary_);
    }

   private:
    static constexpr size_t kLinearLimit = 32;
    bool indexed_;
    Dictionary dictionary_;
    std::vector<Dictionary::Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
  };

  bool appendTextNode(pugi::xml_node node, std::string* out) {
    const std::string_view raw = node.value();
    const char* reason = nullptr;
    size_t bad;
    if (node.type() == pugi::node_pcdata) {
      bad = appendCharacterData(raw, out, &reason);
    } else {
      bad = findInvalidUtf8(raw);
      reason = "text is not valid UTF-8";
      if (bad == std::string_view::npos) out->append(raw);
    }
    if (bad == std::string_view::npos) return true;
    return fail(node.offset_debug() + static_cast<ptrdiff_t>(bad), reason);
  }

  // Appends the character data of `element` (text and CDATA sections) to
  // *out. In the fast pass, content that is not a single text node asks for
  // the exact pass.
  bool readText(pugi::xml_node element, std::string* out) {
    const pugi::xml_node first = element.first_child();
    if (!first) return true;
    if (first.type() == pugi::node_pcdata && !first.next_sibling())
      return appendTextNode(first, out);
    for (pugi::xml_node node = first; node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element)
        return fail(node, "unexpected " + printableName(node.name()) + " inside " +
                              printableName(element.name()));
    }
    if (!exact_) {
      needsExactPass_ = true;
      return false;
    }
    for (pugi::xml_node node = first; node; node = node.next_sibling())
      if (isText(node) && !appendTextNode(node, out)) return false;
    return true;
  }

  // The text of a scalar element into the reused scratch_ buffer.
  bool readScratch(pugi::xml_node element) {
    scratch_.clear();
    return readText(element, &scratch_);
  }

  bool readInteger(pugi::xml_node element, Value* out) {
    if (!readScratch(element)) return false;
    switch (parseInteger(scratch_, out)) {
      case IntegerStatus::Ok: return true;
      case IntegerStatus::OutOfRange: return fail(element, "<integer> out of range");
      case IntegerStatus::Invalid: break;
    }
    return fail(element, "invalid <integer>");
  }

  bool readReal(pugi::xml_node element, Value* out) {
    if (!readScratch(element)) return false;
    const std::optional<double> real = parseReal(scratch_);
    if (!real) return fail(element, "invalid <real>");
    *out = Value(*real);
    return true;
  }

  bool readDate(pugi::xml_node element, Value* out) {
    if (!readScratch(element)) return false;
    const std::optional<double> seconds = parseDate(scratch_);
    if (!seconds) return fail(element, "invalid <date>");
    *out = Value(Date{*seconds});
    return true;
  }

  bool readData(pugi::xml_node element, Value* out) {
    if (!readScratch(element)) return false;
    Data data;
    if (!decodeBase64(scratch_, &data.bytes)) return fail(element, "invalid base64 in <data>");
    *out = Value(std::move(data));
    return true;
  }

  std::string_view text_;
  pugi::xml_document document_;
  bool exact_ = false;           // the pass that keeps all whitespace
  bool needsExactPass_ = false;  // the fast pass met text it cannot read exactly
  std::string scratch_;
  std::string error_;
};

}  // namespace

bool parseXmlPropertyList(std::string_view text, Value* out, std::string* error) {
  return PlistReader(text).read(out, error);
}

}  // namespace tolvern
