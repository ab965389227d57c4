#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "basics/basics.h"
#include "console/console.h"

YAML::Node Config;

namespace {

// Aliases let a small file name the same subtree many times over; copying it
// key by key must not grow without bound.
constexpr int kMaxDepth = 128;
constexpr long kMaxNodes = 100'000;
// Settings fit in a few kilobytes; a symlink to /dev/zero must not fill memory.
constexpr size_t kMaxFileBytes = 1 << 20;


// "<<: *defaults" merges the mapping `defaults` into the one that holds it.
bool IsMergeKey(const YAML::Node& key) {
  return key.Tag() == "?" && key.Scalar() == "<<";
}

void MergeInto(const YAML::Node& from, YAML::Node* map) {
  for (const auto& entry : from) {
    const std::string& key = entry.first.Scalar();
    if (!(*map)[key].IsDefined()) (*map)[key] = entry.second;
  }
}

// Copies `node` with its mapping keys lower-cased; false when the tree is too
// deep or too large.
bool LowerKeys(const YAML::Node& node, int depth, long* budget,
               YAML::Node* out) {
  if (depth > kMaxDepth || --*budget < 0) return false;
  if (node.IsMap()) {
    YAML::Node map(YAML::NodeType::Map);
    std::vector<YAML::Node> merged;  // values of "<<" keys, in order
    for (const auto& entry : node) {
      YAML::Node child;
      if (!LowerKeys(entry.second, depth + 1, budget, &child)) return false;
      // A key that is not a scalar can never be named by a key path.
      if (!entry.first.IsScalar()) continue;
      if (IsMergeKey(entry.first)) {
        merged.push_back(child);
      } else {
        map[Lower(entry.first.Scalar())] = child;
      }
    }
    // Keys written in the mapping itself win over merged ones, and an earlier
    // merged mapping over a later one.
    for (const YAML::Node& value : merged) {
      if (value.IsMap()) {
        MergeInto(value, &map);
      } else if (value.IsSequence()) {
        for (const auto& item : value) {
          if (item.IsMap()) MergeInto(item, &map);
        }
      }
    }
    *out = map;
  } else if (node.IsSequence()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& item : node) {
      YAML::Node child;
      if (!LowerKeys(item, depth + 1, budget, &child)) return false;
      seq.push_back(child);
    }
    *out = seq;
  } else {
    *out = YAML::Clone(node);
  }
  return true;
}

// Length of the run of characters satisfying `pred` from `at` on.
template <typename Pred>
size_t Span(const std::string& s, size_t at, Pred pred) {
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
    if (whole == 0 && fraction == 0) return false;
    at += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    at += 1 + SignAt(s, at + 1);
    size_t exponent = Span(s, at, IsDigit);
    if (exponent == 0) return false;
    at += exponent;
  }
  return at == s.size();
}

// Digits of a decimal integer without sign, leading zeros or '+'.
std::string DecimalDigits(const std::string& raw) {
  std::string_view digits(raw);
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  size_t first = digits.find_first_not_of('0');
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
  if (ec != std::errc() || ptr != end) return raw;
  return std::to_string(value);
}

std::string ShortestDecimal(double value) {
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
  if (IsDecimal(raw)) return DecimalDigits(raw);
  if (IsPrefixed(raw, 'o')) return FromBase(raw, 8);
  if (IsPrefixed(raw, 'x')) return FromBase(raw, 16);
  if (IsFloat(raw)) return ShortestDecimal(std::strtod(raw.c_str(), nullptr));
  std::string_view magnitude(raw);
  magnitude.remove_prefix(SignAt(raw, 0));
  if (magnitude == ".inf" || magnitude == ".Inf" || magnitude == ".INF") {
    return raw[0] == '-' ? "-inf" : "inf";
  }
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN") return "nan";
  return raw;
}

bool IsInteger(const std::string& raw) {
  return IsDecimal(raw) || IsPrefixed(raw, 'o') || IsPrefixed(raw, 'x');
}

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

// Finds parts[from..] below `node`, longest run of parts first.
const YAML::Node* Find(const YAML::Node& node,
                       const std::vector<std::string>& parts, size_t from,
                       YAML::Node* holder) {
  if (from == parts.size()) {
    *holder = node;
    return holder;
  }
  if (!node.IsMap()) return nullptr;
  for (size_t end = parts.size(); end > from; --end) {
    std::string key = parts[from];
    for (size_t i = from + 1; i < end; ++i) key += "." + parts[i];
    // const operator[] never inserts.
    YAML::Node child = node[key];
    if (!child.IsDefined()) continue;
    if (const YAML::Node* found = Find(child, parts, end, holder)) return found;
  }
  return nullptr;
}

// Settings of this program's own, beyond serialNumber, the database's five
// and nats.url: a key path at or under one of these. Given twice, the one
// the lookup takes could quietly drop a protection or a schedule; the
// others keep the lookup's rule, as files written for it rely on.
constexpr std::string_view kExtensionRoots[] = {
    "warnings",       "ledger",          "metrics",       "log",
    "datasource.tls", "datasource.passwordfile", "datasource.datezone",
    "nats.tls",       "nats.user",       "nats.password", "nats.passwordfile",
    "nats.token",     "nats.tokenfile",  "nats.nkey",     "nats.nkeyseedfile",
    "nats.credentialsfile",
};

bool IsExtension(std::string_view path) {
  for (std::string_view root : kExtensionRoots) {
    if (path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '.')) {
      return true;
    }
  }
  return false;
}

struct Entry {
  std::string key;      // lower-cased
  std::string written;  // as in the file
  YAML::Node value;
};

// The keys of `map` as the lookup sees them: its own, every one of them,
// then those of merged mappings that neither it nor an earlier merge sets.
void Entries(const YAML::Node& map, bool merged, std::set<std::string>* taken,
             std::vector<Entry>* out) {
  std::vector<YAML::Node> merges;
  size_t first = out->size();
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    if (IsMergeKey(entry.first)) {
      merges.push_back(entry.second);
      continue;
    }
    std::string key = Lower(entry.first.Scalar());
    if (merged && !taken->insert(key).second) continue;
    out->push_back({key, entry.first.Scalar(), entry.second});
  }
  if (!merged) {
    for (size_t i = first; i < out->size(); ++i) taken->insert((*out)[i].key);
  }
  for (const YAML::Node& value : merges) {
    if (value.IsMap()) Entries(value, true, taken, out);
    if (!value.IsSequence()) continue;
    for (const auto& item : value) {
      if (item.IsMap()) Entries(item, true, taken, out);
    }
  }
}

// Finds a key path given twice in a parsed document. Runs after LowerKeys
// has bounded the tree's depth and node count; lists are not entered, as no
// key path leads into one.
class DuplicateSearch {
 public:
  // "" when no extension setting is given twice.
  std::string Found() const { return found_; }
  // Whether the key paths were too long to be searched.
  bool TooLarge() const { return bytes_ > kMaxPathBytes; }

  // Walks the mapping `value` at `path`; whether it holds an extension
  // setting.
  bool Visit(const std::string& path, const std::string& written, const YAML::Node& value) {
    bool extension = IsExtension(path);
    if (!value.IsMap()) return extension;
    std::vector<Entry> entries;
    std::set<std::string> taken;
    Entries(value, false, &taken, &entries);
    for (const Entry& entry : entries) {
      // A long key named again and again through aliases: every path below
      // it holds it.
      bytes_ += path.size() + written.size() + entry.key.size() + entry.written.size();
      if (TooLarge()) return extension;
      std::string childPath = path.empty() ? entry.key : path + "." + entry.key;
      std::string childWritten = written.empty() ? entry.written : written + "." + entry.written;
      bool holds = Visit(childPath, childWritten, entry.value);
      extension = extension || holds;
      auto [seen, fresh] = seen_.try_emplace(childPath, childWritten, holds);
      if (fresh || !(holds || seen->second.second) || !found_.empty()) continue;
      found_ = childWritten + " is given twice in config.yaml";
      if (seen->second.first != childWritten) found_ += " (also as " + seen->second.first + ")";
    }
    return extension;
  }

 private:
  // Key path: its first spelling, and whether it holds an extension setting.
  std::map<std::string, std::pair<std::string, bool>> seen_;
  std::string found_;
  static constexpr size_t kMaxPathBytes = 16 << 20;
  size_t bytes_ = 0;
};

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Reads the regular file open at `fd`, at most kMaxFileBytes. On failure
// returns false with the reason in `err`.
bool ReadRegular(int fd, std::string* text, std::string* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = "not a regular file";
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (text->size() + static_cast<size_t>(n) > kMaxFileBytes) {
      *err = "larger than 1 MiB";
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused as
// no regular file right after).
bool ReadBoundedFile(const std::string& path, std::string* text, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  bool ok = ReadRegular(fd, text, err);
  close(fd);
  return ok;
}

bool ParseConfig(std::string_view text, YAML::Node* out, std::string* err) {
  static constexpr const char* kTooLarge = "config.yaml: settings nested too deeply or too large";
  try {
    YAML::Node parsed = YAML::Load(std::string(text));
    long budget = kMaxNodes;
    if (!LowerKeys(parsed, 0, &budget, out)) {
      *err = kTooLarge;
      return false;
    }
    DuplicateSearch search;
    search.Visit("", "", parsed);
    *err = search.TooLarge() ? kTooLarge : search.Found();
    return err->empty();
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
}

bool ReadConfig(std::string* error) {
  // Without the working directory's path there is no telling where the
  // settings are; "/config.yaml" would be another directory's file.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    *error = "配置文件不存在,请检查配置文件！";
    return false;
  }
  std::string path = std::string(cwd) + "/config.yaml";
  free(cwd);

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "配置文件不存在,请检查配置文件！";
    return false;
  }
  std::string text, err;
  if (!ReadBoundedFile(path, &text, &err)) {
    *error = "read " + path + ": " + err;
    return false;
  }
  return ParseConfig(text, &Config, error);
}

void LoadConfig() {
  std::string error;
  if (!ReadConfig(&error)) Fatal(error);
}

namespace {

// The node at the dotted key `path`, or nullptr.
const YAML::Node* Lookup(const YAML::Node& root, std::string_view path,
                         YAML::Node* holder) {
  std::vector<std::string> parts;
  std::string lowered = Lower(path);
  size_t start = 0;
  for (;;) {
    size_t dot = lowered.find('.', start);
    parts.push_back(lowered.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Find(root, parts, 0, holder);
}

}  // namespace

std::string GetString(const YAML::Node& root, std::string_view path) {
  YAML::Node holder;
  const YAML::Node* leaf = Lookup(root, path, &holder);
  return leaf ? ScalarText(*leaf) : "";
}

bool HasValue(std::string_view path) {
  YAML::Node holder;
  const YAML::Node* node = Lookup(Config, path, &holder);
  return node && !node->IsNull();
}

std::string GetString(std::string_view path) { return GetString(Config, path); }

YAML::Node GetNode(std::string_view path) {
  YAML::Node holder;
  const YAML::Node* node = Lookup(Config, path, &holder);
  return node ? *node : YAML::Node(YAML::NodeType::Undefined);
}

std::string ScalarValue(const YAML::Node& node) { return ScalarText(node); }

std::optional<int64_t> WholeNumberSetting(const YAML::Node& node, int64_t lo, int64_t hi) {
  if (!node.IsScalar() || (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:int") ||
      !IsInteger(node.Scalar())) {
    return std::nullopt;
  }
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

namespace {

// The keys under metrics:, ledger: and log:, as the messages write them;
// those under metrics.pushgateway are the Pushgateway's to check.
constexpr struct {
  std::string_view root;
  std::string_view keys[4];
  std::string_view takes;
} kSections[] = {
    {"metrics", {"path", "pushgateway"}, "path and pushgateway"},
    {"ledger", {"path", "bucket", "catchUpDays", "replicas"}, "path, bucket, catchUpDays and replicas"},
    {"log", {"path"}, "path"},
};

// A text setting that turns a feature on: left empty or given as a list
// or a mapping, it would leave the feature off without a word.
constexpr std::pair<std::string_view, std::string_view> kTextSettings[] = {
    {"metrics.path", "name a file"},
    {"ledger.path", "name a file"},
    {"ledger.bucket", "name a bucket"},
};

template <typename Section>
bool KnownKey(const Section& section, const std::string& rest) {
  std::string first = Lower(rest.substr(0, rest.find('.')));
  for (std::string_view key : section.keys) {
    if (!key.empty() && first == Lower(key)) return true;
  }
  return false;
}

}  // namespace

std::string ExtensionSettingsProblem() {
  if (!Config.IsMap()) return "";
  for (const auto& section : kSections) {
    std::string root(section.root);
    std::string refused = " is not a setting: " + root + ": takes " + std::string(section.takes);
    for (const auto& entry : Config) {
      std::string key = entry.first.Scalar();
      if (key.rfind(root + ".", 0) == 0 && !KnownKey(section, key.substr(root.size() + 1))) {
        return key + refused;
      }
      if (key != root || entry.second.IsNull()) continue;
      if (!entry.second.IsMap()) {
        return root + " must be a mapping of " + std::string(section.takes) + ", not \"" +
               WrittenValue(entry.second) + "\"";
      }
      for (const auto& inner : entry.second) {
        if (!KnownKey(section, inner.first.Scalar())) return root + "." + inner.first.Scalar() + refused;
      }
    }
  }
  for (const auto& [key, what] : kTextSettings) {
    YAML::Node node = GetNode(key);
    if (!node.IsDefined()) continue;
    std::string must = std::string(key) + " must " + std::string(what) + ", not ";
    if (node.IsNull() || (node.IsScalar() && ScalarText(node).empty())) return must + "an empty value";
    if (!node.IsScalar()) return must + "\"" + WrittenValue(node) + "\"";
  }
  return "";
}

void CheckExtensionSettings() {
  std::string problem = ExtensionSettingsProblem();
  if (!problem.empty()) Fatal(problem);
}
