// The manual (doc/equipwatch.md) against the code: each test fails when the
// code gains an option, a settings key, an EQUIPWATCH_ variable or a fatal
// message that the manual does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/config.h"
#include "config/keys.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

const std::string kSourceDir = TEST_SOURCE_DIR;

std::string Manual() { return ReadFile(kSourceDir + "/doc/equipwatch.md"); }

// The manual's chapter `name`: from its "# NAME" line to the next chapter.
std::string Chapter(const std::string& manual, const std::string& name) {
  size_t start = manual.find("\n# " + name + "\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "the manual has no chapter " << name;
    return "";
  }
  size_t end = manual.find("\n# ", start + 1);
  return manual.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A C++ source with its comments blanked out, and the string literals in
// it as the program holds them.
struct Source {
  std::string path;  // under src/
  std::string code;  // comments as spaces; literals kept as written
};

// Whether a literal or a character constant opens at `at` (a quote after a
// digit separates digits: 1'000).
bool Opens(const std::string& text, size_t at) {
  if (text[at] == '"') return true;
  return text[at] == '\'' && (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1])));
}

// The end of the literal or character constant that opens at `at`.
size_t LiteralEnd(const std::string& text, size_t at) {
  char quote = text[at];
  size_t i = at + 1;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

std::string WithoutComments(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size();) {
    if (Opens(out, i)) {
      // A raw literal (R"x(...)x") is only the ledger's schema: skipped whole.
      if (out[i] == '"' && i > 0 && out[i - 1] == 'R') {
        size_t open = out.find('(', i);
        std::string close = ")" + out.substr(i + 1, open - i - 1) + "\"";
        i = out.find(close, open) + close.size();
        continue;
      }
      i = LiteralEnd(out, i);
    } else if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      size_t end = out.find("*/", i) + 2;
      for (; i < end; ++i) out[i] = out[i] == '\n' ? '\n' : ' ';
    } else {
      ++i;
    }
  }
  return out;
}

const std::vector<Source>& Sources() {
  static const std::vector<Source> sources = [] {
    std::vector<Source> out;
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir + "/src")) {
      std::string ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      out.push_back({fs::relative(entry.path(), kSourceDir + "/src").string(),
                     WithoutComments(ReadFile(entry.path().string()))});
    }
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
    return out;
  }();
  return sources;
}

// The text of the C++ literal `literal` (quotes included), escapes resolved.
std::string Unquote(const std::string& literal) {
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] != '\\') {
      out += literal[i];
      continue;
    }
    char c = literal[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// The literals in `text`, each resolved.
std::vector<std::string> Literals(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = LiteralEnd(text, i);
      out.push_back(Unquote(text.substr(i, end - i)));
      i = end;
    } else if (Opens(text, i)) {
      i = LiteralEnd(text, i);
    } else {
      ++i;
    }
  }
  return out;
}

TEST(ManualTest, EveryOptionOfTheUsageIsInTheManual) {
  TempDir dir;
  Process help;
  help.Start({EQUIPWATCH_BIN, "--help"}, dir.path(), dir.File("out"), "");
  ASSERT_EQ(help.Wait(30), 0);
  std::string usage = ReadFile(dir.File("out"));
  std::string options = Chapter(Manual(), "OPTIONS");
  std::set<std::string> seen;
  std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
    seen.insert(it->str());
  }
  EXPECT_GE(seen.size(), 6u) << usage;
  for (const std::string& name : seen) {
    EXPECT_NE(options.find("\n**" + name + "**"), std::string::npos)
        << name << " is in --help but has no entry in the manual's OPTIONS";
  }
}

// The image's tags that the manual, the README and the CronJob name are
// this version's.
TEST(ManualTest, ImageTagsAreThisVersion) {
  std::regex tag(R"(equipwatch:([0-9]+\.[0-9]+\.[0-9]+))");
  int tags = 0;
  for (const char* file : {"doc/equipwatch.md", "README.md", "share/kubernetes/equipwatch.yaml"}) {
    std::string text = ReadFile(kSourceDir + "/" + file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1].str(), kVersion) << file << " names the image " << it->str();
      ++tags;
    }
  }
  EXPECT_GE(tags, 2);
}

TEST(ManualTest, EveryEnvironmentVariableIsInTheManual) {
  std::string environment = Chapter(Manual(), "ENVIRONMENT");
  std::regex variable("EQUIPWATCH_[A-Z0-9_]+");
  int found = 0;
  for (const Source& source : Sources()) {
    for (const std::string& literal : Literals(source.code)) {
      if (!std::regex_match(literal, variable)) continue;
      ++found;
      EXPECT_NE(environment.find("\n**" + literal + "**"), std::string::npos)
          << source.path << " reads " << literal << ", which has no entry in the manual's ENVIRONMENT";
    }
  }
  EXPECT_GE(found, 4);
}

// The fatal messages: each call of Fatal() and the messages that reach it
// through a variable, as a list of fixed parts with something varying
// between them.
class FatalMessages {
 public:
  FatalMessages() {
    for (const Source& source : Sources()) Scan(source);
  }
  // Each message's fixed parts, with where it is made.
  const std::vector<std::pair<std::vector<std::string>, std::string>>& all() const { return messages_; }

  // The argument list of the call whose "(" is at `at`, without the parentheses.
  static std::string Arguments(const std::string& code, size_t at) {
    int depth = 0;
    for (size_t i = at; i < code.size(); ++i) {
      if (Opens(code, i)) {
        i = LiteralEnd(code, i) - 1;
      } else if (code[i] == '(') {
        ++depth;
      } else if (code[i] == ')' && --depth == 0) {
        return code.substr(at + 1, i - at - 1);
      }
    }
    return "";
  }

  // `expr` split at its top-level "+" (and at the first top-level ",").
  static std::vector<std::string> Terms(const std::string& expr) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (size_t i = 0; i < expr.size(); ++i) {
      char c = expr[i];
      if (Opens(expr, i)) {
        size_t end = LiteralEnd(expr, i);
        out.back() += expr.substr(i, end - i);
        i = end - 1;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (depth == 0 && c == ',') break;
      if (depth == 0 && c == '+') {
        out.emplace_back();
        continue;
      }
      out.back() += c;
    }
    for (std::string& term : out) {
      term.erase(0, term.find_first_not_of(" \n\t"));
      term.erase(term.find_last_not_of(" \n\t") + 1);
    }
    return out;
  }

  static bool IsIdentifier(const std::string& term) {
    return std::regex_match(term, std::regex("[A-Za-z_][A-Za-z0-9_]*"));
  }

  // A term that is text the code holds: literals, std::string("..."), or a
  // constant (const, constexpr) defined from literals in the same file.
  static bool Fixed(const std::string& term, const std::string& code, std::string* text) {
    static const std::regex literals(R"((std::string\()?\s*("(?:[^"\\]|\\.)*"\s*)+\)?)");
    if (std::regex_match(term, literals)) {
      *text = "";
      for (const std::string& l : Literals(term)) *text += l;
      return true;
    }
    if (!IsIdentifier(term)) return false;
    std::smatch m;
    std::regex constant(R"(\bconst(expr)?\b[^;={}()]*\b)" + term + R"(\s*=\s*(("(?:[^"\\]|\\.)*"\s*)+);)");
    if (!std::regex_search(code, m, constant)) return false;
    *text = "";
    for (const std::string& l : Literals(m[2])) *text += l;
    return true;
  }

 private:
  struct Block {
    size_t open, close;  // the braces
  };

  // The blocks at the top level of `code`, namespaces seen through.
  static std::vector<Block> TopBlocks(const std::string& code) {
    std::vector<Block> out;
    std::vector<std::pair<size_t, bool>> open;  // brace, whether a namespace's
    int depth = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      if (Opens(code, i)) {
        i = LiteralEnd(code, i) - 1;
      } else if (code[i] == '{') {
        size_t line = code.rfind('\n', i);
        std::string head = code.substr(line + 1, i - line - 1);
        bool ns = head.find("namespace") != std::string::npos;
        open.push_back({i, ns});
        if (!ns) ++depth;
      } else if (code[i] == '}' && !open.empty()) {
        auto [at, ns] = open.back();
        open.pop_back();
        if (ns) continue;
        if (--depth == 0) out.push_back({at, i});
      }
    }
    return out;
  }

  // The function body that holds `at`, or the whole file.
  static std::string BodyAt(const std::string& code, size_t at) {
    for (const Block& b : TopBlocks(code)) {
      if (b.open < at && at < b.close) return code.substr(b.open, b.close - b.open + 1);
    }
    return code;
  }

  // The body of the function named `name`, in any source.
  static bool BodyOf(const std::string& name, std::string* body, const Source** where) {
    std::regex head("\\b" + name + R"(\s*\([^;{}]*\)\s*(const\s*)?$)");
    for (const Source& source : Sources()) {
      for (const Block& b : TopBlocks(source.code)) {
        size_t from = source.code.find_last_of(";}", b.open);
        std::string before = source.code.substr(from + 1, b.open - from - 1);
        while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.pop_back();
        if (!std::regex_search(before, head)) continue;
        *body = source.code.substr(b.open, b.close - b.open + 1);
        *where = &source;
        return true;
      }
    }
    return false;
  }

  // A message's fixed parts; something varies between each two.
  using Parts = std::vector<std::string>;

  // The messages that `expr`, in `body` of `source`, can hold. A variable
  // that ends it (a prefix + problem) stands for the messages it is set to.
  std::vector<Parts> Collect(const std::string& expr, const std::string& body, const Source& source, int depth) {
    if (depth > 3) return {};
    std::vector<std::string> terms = Terms(expr);
    Parts parts(1);
    bool any = false;
    for (size_t i = 0; i < terms.size(); ++i) {
      std::string text;
      if (Fixed(terms[i], source.code, &text)) {
        parts.back() += text;
        any = any || !text.empty();
        continue;
      }
      if (i + 1 == terms.size() && IsIdentifier(terms[i])) {
        if (std::optional<std::vector<Parts>> followed = Follow(terms[i], body, source, depth)) {
          std::vector<Parts> out;
          for (Parts message : *followed) {
            message.front() = parts.back() + message.front();
            Parts whole(parts.begin(), parts.end() - 1);
            whole.insert(whole.end(), message.begin(), message.end());
            out.push_back(whole);
          }
          return out;
        }
      }
      if (!parts.back().empty() || parts.size() == 1) parts.emplace_back();
    }
    if (!any) return {};
    return {parts};
  }

  // A variable's messages: from the call or the expression that sets it;
  // nothing when neither is found.
  std::optional<std::vector<Parts>> Follow(const std::string& name, const std::string& body, const Source& source,
                                           int depth) {
    std::smatch m;
    std::string callee;
    if (std::regex_search(body, m, std::regex("\\b" + name + R"(\s*=\s*([A-Za-z_][A-Za-z0-9_]*)\()"))) {
      callee = m[1];
    } else if (std::regex_search(body, m,
                                 std::regex("\\b" + name + R"(\s*=[^;?]*\?[^;:]*:\s*([A-Za-z_][A-Za-z0-9_]*)\()"))) {
      callee = m[1];  // set to a call's result, or to nothing
    } else if (std::regex_search(body, m, std::regex(R"(\b([A-Za-z_][A-Za-z0-9_]*)\([^;]*&)" + name + "\\b"))) {
      callee = m[1];
    } else if (std::regex_search(body, m, std::regex("\\b" + name + R"(\s*=\s*([^;]*);)"))) {
      return Collect(m[1], body, source, depth + 1);
    } else if (body.size() < source.code.size()) {
      return Follow(name, source.code, source, depth);  // a variable of the file's
    } else {
      return std::nullopt;
    }
    std::string calleeBody;
    const Source* where = nullptr;
    if (!BodyOf(callee, &calleeBody, &where)) return std::nullopt;
    // What it returns, what it stores through a pointer, its message constants.
    std::vector<Parts> out;
    std::regex made(R"((\breturn\s+|\*[A-Za-z_]+\s*=\s*|const char\*\s+[A-Za-z_]+\s*=\s*)([^;]*);)");
    for (auto it = std::sregex_iterator(calleeBody.begin(), calleeBody.end(), made); it != std::sregex_iterator();
         ++it) {
      for (Parts& message : Collect((*it)[2], calleeBody, *where, depth + 1)) out.push_back(message);
    }
    return out;
  }

  void Scan(const Source& source) {
    const std::string& code = source.code;
    // Fatal, and the ledger's one stop that calls it.
    std::regex call(R"(\b(Fatal|LedgerStop)\()");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
      size_t at = it->position() + it->length() - 1;
      std::string args = Arguments(code, at);
      // The declaration and the definition.
      if (args.find("std::string_view message") != std::string::npos ||
          args.find("const std::string& message") != std::string::npos) {
        continue;
      }
      for (Parts& parts : Collect(args, BodyAt(code, at), source, 0)) messages_.push_back({parts, source.path});
    }
  }

  std::vector<std::pair<std::vector<std::string>, std::string>> messages_;
};

// The keys the code reads: by name, and as the readers build them.
std::map<std::string, std::string> KeysTheCodeReads() {
  std::map<std::string, std::string> keys;  // key -> where
  // A reader's key of literals and constants: "ledger.path",
  // std::string("warnings.") + kLate.
  std::regex byName(R"(\b(GetString|GetNode|HasValue|Set|Secret)\()");
  for (const Source& source : Sources()) {
    for (auto it = std::sregex_iterator(source.code.begin(), source.code.end(), byName);
         it != std::sregex_iterator(); ++it) {
      std::string key, text;
      bool fixed = true;
      size_t paren = it->position() + it->length() - 1;
      for (const std::string& term : FatalMessages::Terms(FatalMessages::Arguments(source.code, paren))) {
        fixed = fixed && FatalMessages::Fixed(term, source.code, &text);
        key += text;
      }
      if (fixed && !key.empty()) keys.emplace(key, source.path);
    }
  }
  // Tables from which keys are built at run time.
  const struct {
    const char* file;
    const char* table;
    const char* prefix;
    const char* suffix;
  } built[] = {
      {"service/reminderPoints.cpp", "kLists", "warnings.", ""},
      {"secrets/secrets.cpp", "kSecretKeys", "", ""},
      {"secrets/secrets.cpp", "kSecretKeys", "", "File"},
      {"secrets/secrets.cpp", "kFileKeys", "", ""},
  };
  for (const auto& b : built) {
    auto source = std::find_if(Sources().begin(), Sources().end(), [&](const Source& s) { return s.path == b.file; });
    if (source == Sources().end()) {
      ADD_FAILURE() << b.file << " is gone: the keys of " << b.table << " are no longer found";
      continue;
    }
    size_t at = source->code.find(std::string(b.table) + "[] = {");
    if (at == std::string::npos) at = source->code.find(std::string(b.table) + " = ");
    if (at == std::string::npos) {
      ADD_FAILURE() << b.file << " has no table " << b.table << " to build keys from";
      continue;
    }
    size_t end = source->code.find(';', at);
    for (const std::string& name : Literals(source->code.substr(at, end - at))) {
      keys.emplace(b.prefix + name + b.suffix, b.file);
    }
  }
  return keys;
}

TEST(ManualTest, EverySettingsKeyIsInTheTableAndTheManual) {
  std::set<std::string> table;
  for (std::string_view key : kSettingKeys) table.insert(Lower(std::string(key)));
  for (const auto& [key, where] : KeysTheCodeReads()) {
    std::string lowered = Lower(key);
    // A mapping read whole (its keys below it in the table) counts too.
    bool known = table.count(lowered) > 0 ||
                 std::any_of(table.begin(), table.end(), [&](const std::string& k) { return k.rfind(lowered + ".", 0) == 0; });
    EXPECT_TRUE(known) << where << " reads the key " << key << ", which is not in kSettingKeys (src/config/keys.h)";
  }
  std::string settings = Chapter(Manual(), "SETTINGS");
  for (std::string_view key : kSettingKeys) {
    EXPECT_NE(settings.find("**" + std::string(key) + "**"), std::string::npos)
        << "the settings key " << key << " has no entry in the manual's SETTINGS";
  }
}

TEST(ManualTest, EveryFatalMessageIsInTheManual) {
  std::string status = Chapter(Manual(), "EXIT STATUS");
  std::vector<std::string> lines = Lines(status);
  FatalMessages fatal;
  EXPECT_GE(fatal.all().size(), 30u);
  for (const auto& [parts, where] : fatal.all()) {
    // The fixed parts in order on one line; whatever varies (written <…> in
    // the manual) between them.
    std::string pattern;
    std::string shown;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        pattern += ".*?";
        shown += "<…>";
      }
      pattern += std::regex_replace(parts[i], std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
      shown += parts[i];
    }
    // The usage is the options' (EveryOptionOfTheUsageIsInTheManual); its first line is enough.
    if (shown.rfind("usage: ", 0) == 0) pattern = "usage: equipwatch";
    std::regex wanted(pattern);
    bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_search(line, wanted);
    });
    EXPECT_TRUE(found) << where << " stops with \"" << shown
                       << "\", which the manual's EXIT STATUS does not list (<…> for what varies)";
  }
}

}  // namespace
