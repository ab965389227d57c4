#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  return leaf ? ScalarValue(*leaf) : "";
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
