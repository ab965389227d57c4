#pragma once

// A job that its settings stop, run and checked.
#include <gtest/gtest.h>

#include <functional>
#include <span>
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

// Each row's settings in a job directory of its own on `db`'s `dbName` and
// `natsUrl`, refused in the settings stage as ExpectRefused says; `more`,
// when given, then checks what else the row's job must show.
inline void ExpectEachRefused(MariaDb& db, const std::string& dbName, const std::string& natsUrl,
                              std::span<const Refusal> cases,
                              const std::function<void(const Refusal&, JobDir&)>& more = {}) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    JobDir job(db, dbName, natsUrl);
    job.AddSettings(c.yaml);
    ExpectRefused(job, "settings", c.want);
    if (more) more(c, job);
  }
}
