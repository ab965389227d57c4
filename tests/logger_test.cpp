#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "config/config.h"
#include "harness.h"
#include "logger/logger.h"

namespace {

// Runs each test inside a fresh working directory, as the program runs.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    oldCwd_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }
  void Settings(const std::string& yaml) {
    std::string err;
    ASSERT_TRUE(ParseConfig(yaml, &Config, &err)) << err;
  }
  TempDir dir_;
  std::string oldCwd_;
};

TEST_F(LoggerTest, EntryForm) {
  Settings("serialNumber: ABC\n");
  InitLogger();
  // Both entries come from the lines below; their numbers are checked.
  int line = __LINE__ + 1;
  LOG("query failed");
  LOG("ends with newline\n");
  std::string log = ReadFile("log.txt");
  std::regex form("ABC\\d{4}/\\d{2}/\\d{2} logger_test\\.cpp:" + std::to_string(line) +
                  ": query failed\n"
                  "ABC\\d{4}/\\d{2}/\\d{2} logger_test\\.cpp:" + std::to_string(line + 1) +
                  ": ends with newline\n");
  EXPECT_TRUE(std::regex_match(log, form)) << log;
}

TEST_F(LoggerTest, KeepsEarlierEntriesAndNeedsNoPrefix) {
  WriteFile("log.txt", "earlier\n");
  Settings("datasource:\n  host: h\n");
  InitLogger();
  LOG("next");
  std::string log = ReadFile("log.txt");
  EXPECT_TRUE(std::regex_match(log, std::regex("earlier\n\\d{4}/\\d{2}/\\d{2} logger_test\\.cpp:\\d+: next\n"))) << log;
}

TEST_F(LoggerTest, CreatesFileWithUmaskApplied) {
  Settings("");
  // With no mask the mode is the one the file is created with.
  mode_t old = umask(0);
  InitLogger();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("log.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
