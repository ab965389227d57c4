/*
 * Turns a YAML scalar into the text that settings are read as, and any node into a quotable form
 * for messages. The node's tag decides first: an untagged plain scalar is matched against the core
 * schema's forms one after another, while a tagged or quoted one keeps its text unless the tag and
 * the text's form agree. Whole numbers take the same path after a stricter check on how they were
 * written. Quoting for messages skips that conversion, so 0x1E is shown as 0x1E though it reads as
 * 30. Nothing here keeps state between calls.
 */
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "basics/basics.h"
#include "config/config.h"

// How a value of the settings reads: the YAML 1.2 core schema's scalars,
// as GetString gives them, and a value as a message quotes it.

namespace {

// Length of the run of characters satisfying `pred` from `at` on.
template <typename Pred>
size_t Span(const std::string& s, size_t at, Pred pred) {
  // A start at or past the end gives 0, which IsFloat relies on for "1.", where nothing follows
  // the point. The cast keeps bytes above 127 from reaching std::isxdigit as negative values,
  // which would be undefined.
  size_t end = at;
  while (end < s.size() && pred(static_cast<unsigned char>(s[end]))) ++end;
  return end - at;
}

size_t SignAt(const std::string& s, size_t at) {
  return at < s.size() && (s[at] == '+' || s[at] == '-') ? 1 : 0;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// [-+]?[0-9]+
bool IsDecimal(const std::string& s) {
  size_t sign = SignAt(s, 0);
  size_t digits = Span(s, sign, IsDigit);
  return digits > 0 && sign + digits == s.size();
}

// 0o[0-7]+ or 0x[0-9a-fA-F]+
bool IsPrefixed(const std::string& s, char marker) {
  // The size test refuses a bare "0x" and lets FromBase skip two characters unchecked. No sign is
  // accepted, so "-0x1E" stays text.
  if (s.size() < 3 || s[0] != '0' || s[1] != marker) return false;
  auto pred = [marker](unsigned char c) {
    return marker == 'o' ? c >= '0' && c <= '7' : std::isxdigit(c) != 0;
  };
  return Span(s, 2, pred) == s.size() - 2;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(const std::string& s) {
  size_t at = SignAt(s, 0);
  size_t whole = Span(s, at, IsDigit);
  at += whole;
  if (at < s.size() && s[at] == '.') {
    size_t fraction = Span(s, at + 1, IsDigit);
    // A lone "." is no number, though ".5" and "5." are.
    if (whole == 0 && fraction == 0) return false;
    at += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    // SignAt returns 0 or 1, so this steps over the 'e' and an optional sign: in "1e+2" it moves
    // from 1 to 3, leaving "2" as the exponent.
    at += 1 + SignAt(s, at + 1);
    size_t exponent = Span(s, at, IsDigit);
    if (exponent == 0) return false;
    at += exponent;
  }
  return at == s.size();
}

// Digits of a decimal integer without sign, leading zeros or '+'.
std::string DecimalDigits(const std::string& raw) {
  // `raw` must have passed IsDecimal: digits[0] is read without an emptiness check.
  std::string_view digits(raw);
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  size_t first = digits.find_first_not_of('0');
  // All zeros, so the sign is dropped too: "-0" and "000" both give "0", while "-007" goes on to
  // give "-7".
  if (first == std::string_view::npos) return "0";
  std::string out;
  if (negative) out += '-';
  out.append(digits.substr(first));
  return out;
}

std::string FromBase(const std::string& raw, int base) {
  unsigned long long value = 0;
  const char* begin = raw.data() + 2;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, base);
  // A number beyond 64 bits keeps its written text rather than being cut short.
  if (ec != std::errc() || ptr != end) return raw;
  return std::to_string(value);
}

std::string ShortestDecimal(double value) {
  // Fixed notation writes out every zero, so the smallest doubles need over 320 characters; 400
  // holds any double.
  char buf[400];
  auto [ptr, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, ptr);
}

// Text of a plain (unquoted, untagged) scalar under the YAML 1.2 core schema.
std::string ResolvePlain(const std::string& raw) {
  if (raw.empty() || raw == "~" || raw == "null" || raw == "Null" ||
      raw == "NULL") {
    return "";
  }
  if (raw == "true" || raw == "True" || raw == "TRUE") return "true";
  if (raw == "false" || raw == "False" || raw == "FALSE") return "false";
  // Must come before IsFloat, which also accepts "30": the decimal path works on the characters,
  // so long integers keep digits a double would round away.
  if (IsDecimal(raw)) return DecimalDigits(raw);
  if (IsPrefixed(raw, 'o')) return FromBase(raw, 8);
  if (IsPrefixed(raw, 'x')) return FromBase(raw, 16);
  if (IsFloat(raw)) return ShortestDecimal(std::strtod(raw.c_str(), nullptr));
  std::string_view magnitude(raw);
  magnitude.remove_prefix(SignAt(raw, 0));
  if (magnitude == ".inf" || magnitude == ".Inf" || magnitude == ".INF") {
    return raw[0] == '-' ? "-inf" : "inf";
  }
  // Unlike infinity, these are compared with the sign included, so "-.nan" stays text.
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN") return "nan";
  return raw;
}

bool IsInteger(const std::string& raw) {
  return IsDecimal(raw) || IsPrefixed(raw, 'o') || IsPrefixed(raw, 'x');
}

// Must accept the same spellings as ResolvePlain, which ScalarText calls once this has agreed.
bool IsBoolean(const std::string& raw) {
  return raw == "true" || raw == "True" || raw == "TRUE" || raw == "false" ||
         raw == "False" || raw == "FALSE";
}

bool IsSpecialFloat(const std::string& raw) {
  std::string_view magnitude(raw);
  magnitude.remove_prefix(SignAt(raw, 0));
  return magnitude == ".inf" || magnitude == ".Inf" || magnitude == ".INF" ||
         raw == ".nan" || raw == ".NaN" || raw == ".NAN";
}

// A scalar tagged !!int, !!float or !!bool is read as the tag says when its
// text has that form; otherwise (and for !!str or any other tag) it keeps
// its text.
std::string ScalarText(const YAML::Node& node) {
  if (!node.IsScalar()) return "";
  const std::string& tag = node.Tag();
  const std::string& raw = node.Scalar();
  // yaml-cpp gives "?" to a plain untagged scalar and "!" to a quoted one, so a quoted "0x1E" or
  // "null" falls through to the end and keeps its text.
  if (tag == "?") return ResolvePlain(raw);
  if (tag == "tag:yaml.org,2002:null") return "";
  if (tag == "tag:yaml.org,2002:int" && IsInteger(raw)) return ResolvePlain(raw);
  if (tag == "tag:yaml.org,2002:bool" && IsBoolean(raw)) return ResolvePlain(raw);
  if (tag == "tag:yaml.org,2002:float") {
    if (IsInteger(raw) || IsFloat(raw)) {
      return ShortestDecimal(std::strtod(raw.c_str(), nullptr));
    }
    if (IsSpecialFloat(raw)) return ResolvePlain(raw);
  }
  return raw;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  // YAML escapes a single quote by doubling it: it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string ScalarValue(const YAML::Node& node) { return ScalarText(node); }

std::optional<int64_t> WholeNumberSetting(const YAML::Node& node, int64_t lo, int64_t hi) {
  if (!node.IsScalar() || (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:int") ||
      !IsInteger(node.Scalar())) {
    return std::nullopt;
  }
  // ScalarText first brings the spelling to decimal, so 0x1E and +30 both arrive here as "30" for
  // the range check.
  return ParseWholeNumber(ScalarText(node), lo, hi);
}

std::string WrittenValue(const YAML::Node& node) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  std::string out;
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // Keys of Config were lower-cased into scalars without a tag.
      if (tag == "?" || tag.empty()) return node.Scalar();
      if (tag == "!") return Quoted(node.Scalar());
      // Shortens a core tag to the form a user types: "tag:yaml.org,2002:str" becomes "!!str".
      out = tag.rfind(kCore, 0) == 0 ? "!!" + tag.substr(kCore.size()) : tag;
      return node.Scalar().empty() ? out : out + " " + node.Scalar();
    }
    case YAML::NodeType::Sequence:
      for (const auto& item : node) out += (out.empty() ? "" : ", ") + WrittenValue(item);
      return "[" + out + "]";
    case YAML::NodeType::Map:
      for (const auto& entry : node) {
        out += (out.empty() ? "" : ", ") + WrittenValue(entry.first) + ": " + WrittenValue(entry.second);
      }
      return "{" + out + "}";
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Undefined:
      break;
  }
  return out;
}
