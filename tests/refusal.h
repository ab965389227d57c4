#pragma once

// A job that its settings stop, run and checked.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

// A row of a table of refused settings: its name, the settings added to
// config.yaml, and the message they are refused with.
struct Refusal {
  const char* name;
  std::string yaml;
  std::string want;
};

// Runs `job` and its --check: both exit 2; the run with `message` as the
// whole of standard error and nothing on standard output, the check with
// it on its `line` (for "settings", the whole output: the check ends there).
inline void ExpectRefused(JobDir& job, const std::string& line, const std::string& message) {
  RunResult r = job.Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
  RunResult check = job.Run(60, {}, {"--check"});
  EXPECT_EQ(check.status, 2);
  std::string said = line + ": " + message + "\n";
  if (line == "settings") {
    EXPECT_EQ(check.out, said);
  } else {
    EXPECT_NE(check.out.find("\n" + said), std::string::npos) << check.out;
  }
}
