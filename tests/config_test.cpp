/*
 * Checks how configuration text becomes the strings the program works with. The lookup table has
 * each YAML document parsed by ParseConfig into a node tree, in which GetString then resolves a
 * dotted path and gives the value as text. Two more tests feed ParseConfig input it must refuse,
 * reading the reason from the string passed in by pointer. The last two need no YAML: they give
 * plain text to the helpers that tidy a server list and read a port. No case depends on another,
 * since each starts from its own input.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "databases/mysql.h"
#include "util/natsUtil.h"

namespace {

// One lookup: yaml is parsed as a whole document and path is looked up in it. An empty want covers
// a missing key, a null, a mapping and a list alike, so a caller of GetString cannot tell these
// apart by the result.
struct LookupCase {
  const char* name;
  const char* yaml;
  const char* path;
  const char* want;
};

TEST(ConfigTest, Lookups) {
  // Dotted paths are the subtle part. For a.b.c in "a.b: 1" beside a nested a, b, c, the key a.b
  // matches first but holds a scalar with nothing below it, so the lookup must go back to the
  // shorter a and reach "deep". Plain numbers come out normalised (0x1F as 31), while quoted ones
  // keep their spelling.
  const LookupCase cases[] = {
      {"nested string", "datasource:\n  host: db.example\n", "datasource.host", "db.example"},
      {"keys ignore case", "Datasource:\n  Host: h1\n", "datasource.host", "h1"},
      {"path ignores case", "serialnumber: S1\n", "SERIALNUMBER", "S1"},
      {"plain port", "datasource:\n  port: 3306\n", "datasource.port", "3306"},
      {"quoted port", "datasource:\n  port: \"3306\"\n", "datasource.port", "3306"},
      {"quoted stays as written", "a: \"0x10\"\n", "a", "0x10"},
      {"plus sign and leading zeros", "a: +007\n", "a", "7"},
      {"hex integer", "a: 0x1F\n", "a", "31"},
      {"octal integer", "a: 0o17\n", "a", "15"},
      {"integer past 64 bits", "a: 123456789012345678901234\n", "a", "123456789012345678901234"},
      {"fraction shortest", "a: 2.50\n", "a", "2.5"},
      {"fraction never exponent", "a: 1e21\n", "a", "1000000000000000000000"},
      {"small fraction", "a: 1.5e-7\n", "a", "0.00000015"},
      {"fraction without whole part", "a: -.5\n", "a", "-0.5"},
      {"whole with point", "a: 3.\n", "a", "3"},
      {"exponent needs digits", "a: 1e\n", "a", "1e"},
      {"lone point is text", "a: .\n", "a", "."},
      {"infinity", "a: -.inf\n", "a", "-inf"},
      {"version-like text", "a: 1.2.3\n", "a", "1.2.3"},
      {"hex needs digits", "a: 0x\n", "a", "0x"},
      {"boolean", "a: True\n", "a", "true"},
      {"boolean false", "a: FALSE\n", "a", "false"},
      {"yes is text in YAML 1.2", "a: yes\n", "a", "yes"},
      {"null", "a: null\n", "a", ""},
      {"tilde", "a: ~\n", "a", ""},
      {"empty value", "a:\n", "a", ""},
      {"quoted null is text", "a: 'null'\n", "a", "null"},
      {"mapping", "a:\n  b: 1\n", "a", ""},
      {"list", "a: [1, 2]\n", "a", ""},
      {"missing", "a: 1\n", "b", ""},
      {"missing below a scalar", "a: 1\n", "a.b", ""},
      {"top-level key asked under a mapping", "host: h\n", "datasource.host", ""},
      {"key under a mapping asked at top level", "datasource:\n  host: h\n", "host", ""},
      {"dotted top-level key", "datasource.host: dotted\n", "datasource.host", "dotted"},
      {"longest run first", "datasource.host: dotted\ndatasource:\n  host: nested\n",
       "datasource.host", "dotted"},
      {"shorter run when longer fails", "a.b: 1\na:\n  b:\n    c: deep\n", "a.b.c", "deep"},
      {"dotted key inside a mapping", "nats:\n  url.x: u\n", "nats.url.x", "u"},
      {"empty document", "", "datasource.host", ""},
      {"chinese text", "name: 温度计\n", "name", "温度计"},
      {"tagged hex integer", "port: !!int 0x893B\n", "port", "35131"},
      {"tagged decimal integer", "port: !!int 3306\n", "port", "3306"},
      {"tagged integer that is none", "port: !!int abc\n", "port", "abc"},
      {"tagged float", "a: !!float 2.50\n", "a", "2.5"},
      {"tagged float from an integer", "a: !!float 3\n", "a", "3"},
      {"tagged boolean", "a: !!bool TRUE\n", "a", "true"},
      {"tagged string keeps its text", "a: !!str 0x10\n", "a", "0x10"},
      {"tagged null", "a: !!null ''\n", "a", ""},
      {"merge key", "base: &b\n  host: h\n  port: 1\ndatasource:\n  <<: *b\n  port: 2\n",
       "datasource.host", "h"},
      {"own key wins over merged", "base: &b\n  host: h\n  port: 1\ndatasource:\n  <<: *b\n  port: 2\n",
       "datasource.port", "2"},
      {"own key wins when written first", "base: &b\n  Port: 1\nd:\n  port: 2\n  <<: *b\n", "d.port", "2"},
      {"merged keys ignore case", "base: &b\n  HOST: h\nd:\n  <<: *b\n", "d.host", "h"},
      {"merge list, earlier first", "a: &a\n  k: 1\nb: &b\n  k: 2\n  j: 3\nd:\n  <<: [*a, *b]\n", "d.k", "1"},
      {"merge list, later fills gaps", "a: &a\n  k: 1\nb: &b\n  k: 2\n  j: 3\nd:\n  <<: [*a, *b]\n", "d.j", "3"},
      {"no key named <<", "a: &a\n  k: 1\nd:\n  <<: *a\n", "d.<<", ""},
      {"quoted << is a key", "d:\n  '<<': x\n", "d.<<", "x"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node root;
    std::string err;
    // A document that does not parse leaves nothing to look up, so this ends the test instead of
    // going on to the lookup.
    ASSERT_TRUE(ParseConfig(c.yaml, &root, &err)) << err;
    EXPECT_EQ(GetString(root, c.path), c.want);
  }
}

TEST(ConfigTest, MalformedYamlGivesReaderError) {
  YAML::Node root;
  std::string err;
  // The list is opened and never closed, which makes the document a syntax error and not just an
  // odd value.
  EXPECT_FALSE(ParseConfig("a: [1, 2\n", &root, &err));
  EXPECT_NE(err.find("yaml-cpp"), std::string::npos) << err;
}

TEST(ConfigTest, SelfReferencingAliasesDoNotExplode) {
  // Nine levels of nine-fold aliases name 387 million nodes.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it nine times, once here and eight in the inner loop. So a1
  // stands for 81 scalars and a2 for 729, while the text itself stays well under a kilobyte: a
  // limit on the text's length would not catch it.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 8; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  YAML::Node root;
  std::string err;
  EXPECT_FALSE(ParseConfig(yaml, &root, &err));
  EXPECT_FALSE(err.empty());
}

TEST(ConfigTest, ServerListWithoutEmptyEntries) {
  // Empty entries go wherever they stand: ",a:4222,,b:4222," becomes "a:4222,b:4222", and a lone
  // comma becomes the empty string. A user and password before the @ pass through unchanged.
  const struct {
    const char* list;
    const char* want;
  } cases[] = {
      {"a:4222", "a:4222"},
      {"a:4222,", "a:4222"},
      {",a:4222,,b:4222,", "a:4222,b:4222"},
      {"user:pw@a:4222,b:4222", "user:pw@a:4222,b:4222"},
      {",", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ServerList(c.list), c.want);
  }
}

TEST(ConfigTest, Ports) {
  // Only the digits of a number from 1 to 65535 make a port; a space on either side, a sign or a
  // fraction spoils it. 78842 matters because cut to 16 bits it would pass as 13306.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"3306", true}, {"1", true},     {"65535", true}, {"", false},
               {"0", false},   {"65536", false}, {"78842", false}, {"-1", false},
               {"33o6", false}, {" 3306", false}, {"3306 ", false}, {"3306.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text).has_value(), c.ok);
  }
}

}  // namespace
