/*
 * Turns the arguments into Mode and the option variables, or ends the process. Options that stand
 * alone are matched first; then --upcoming's own options are read, and only after them the DAYS of
 * either listing. The first problem that can be named is kept in lastLine, which stops further
 * parsing and closes the usage text given to Fatal. A caller that gets control back can therefore
 * rely on Mode and its options being valid.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "basics/basics.h"
#include "console/console.h"
#include "listing/listing.h"

const char* const kVersion = EQUIPWATCH_VERSION;
RunMode Mode = RunMode::kRun;
int64_t UpcomingDays = 0;
int UpcomingAt = -1;
std::string UpcomingOutput;
int64_t ReportDays = 0;

namespace {

constexpr const char* kUsage =
    "usage: equipwatch [--dry-run | --check]\n"
    "       equipwatch --upcoming DAYS [--at HH:MM] [--output FILE]\n"
    "       equipwatch --ledger-report DAYS\n"
    "Checks the devices in service once and sends the warnings due. Every\n"
    "setting comes from config.yaml in the working directory, and log.txt is\n"
    "written there.\n"
    "  --dry-run        show what a run would send, and send and record nothing\n"
    "  --check          check the settings, the database, the bus, the ledger,\n"
    "                   the metrics path and the Pushgateway, and send nothing\n"
    "  --upcoming DAYS  list what the daily runs of the next DAYS days (1 to\n"
    "                   366, today's included) would send, and send nothing\n"
    "    --at HH:MM     each day's run at this local time of day (the timer's)\n"
    "    --output FILE  write the list to FILE: .tsv, .csv or .xlsx\n"
    "  --ledger-report DAYS\n"
    "                   show the ledger's last pass, its warnings of the last\n"
    "                   DAYS days (1 to 400) and its outbox, and write nothing\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

}  // namespace

void CheckCommandLine(int argc, char** argv) {
  // Without arguments Mode keeps its initial kRun.
  if (argc <= 1) return;
  std::string_view first(argv[1]);
  if (argc == 2 && first == "--version") {
    Print(std::string("equipwatch ") + kVersion + "\n");
    _exit(0);
  }
  if (argc == 2 && first == "--help") {
    Print(kUsage);
    _exit(0);
  }
  if (argc == 2 && first == "--dry-run") {
    Mode = RunMode::kDryRun;
    return;
  }
  if (argc == 2 && first == "--check") {
    Mode = RunMode::kCheck;
    return;
  }
  // An option with a number of days from 1 to `most`; a value out of
  // bounds, or none, is named after the usage.
  std::string lastLine;
  // A false return has two meanings: with lastLine untouched, this is not the option or there are
  // too many arguments; with lastLine filled, DAYS is missing or bad. `given` counts the program
  // name, so 3 is a complete option and 2 lacks its DAYS. Mode and *out change only on success.
  auto days = [&](const char* option, int64_t most, RunMode mode, int64_t* out, int given) {
    if (first != option || given > 3) return false;
    std::string rule = std::string(option) + " DAYS must be " + WholeNumberRule(1, most);
    if (given == 2) {
      lastLine = rule + ", and is missing";
      return false;
    }
    std::string_view text(argv[2]);
    std::optional<int64_t> value = ParseWholeNumber(text, 1, most);
    if (!value) {
      lastLine = rule + ", not \"" + ListingField(text) + "\"";
      return false;
    }
    Mode = mode;
    *out = *value;
    return true;
  };
  // --upcoming's own options, each once, after DAYS.
  int given = argc;
  if (first == "--upcoming" && argc > 3) {
    // Makes `days` see just "--upcoming DAYS" once the pairs after it are accepted. An unknown or
    // repeated name puts argc back, which is above 3, so `days` refuses and the bare usage is
    // shown: "--upcoming 7 --at 06:30 --at 07:00" ends with given = 7.
    given = 3;
    bool at = false, output = false;
    for (int i = 3; i < argc && lastLine.empty(); i += 2) {
      std::string_view name(argv[i]);
      bool* seen = name == "--at" ? &at : name == "--output" ? &output : nullptr;
      if (seen == nullptr || *seen) {
        given = argc;
        break;
      }
      *seen = true;
      // The argument after a name is taken as its value whatever it looks like, so in "--at
      // --output" the second word fails as a time of day.
      if (i + 1 == argc) {
        lastLine = std::string(name) + (name == "--at" ? " HH:MM" : " FILE") + " is missing";
        break;
      }
      std::string_view value(argv[i + 1]);
      if (name == "--at") {
        auto digit = [&](size_t j) { return value[j] >= '0' && value[j] <= '9'; };
        int hour = 0, minute = 0;
        if (value.size() == 5 && digit(0) && digit(1) && value[2] == ':' && digit(3) && digit(4)) {
          hour = (value[0] - '0') * 10 + (value[1] - '0');
          minute = (value[3] - '0') * 10 + (value[4] - '0');
        }
        // The size is tested first, since `digit` indexes `value` without a check of its own. The
        // shape is tested again here because a malformed text leaves hour and minute at 0, which
        // alone would pass as midnight.
        if (value.size() != 5 || value[2] != ':' || hour > 23 || minute > 59 || !digit(0) || !digit(1) ||
            !digit(3) || !digit(4)) {
          lastLine = "--at HH:MM must be a time of day from 00:00 to 23:59, not \"" + ListingField(value) + "\"";
          break;
        }
        // 06:30 becomes 390; the range is 0 to 1439.
        UpcomingAt = hour * 60 + minute;
      } else {
        std::string lower = Lower(value);
        // The name needs a character before its extension, and not a slash: "a.csv" passes, ".csv"
        // and "out/.csv" do not. The size test comes first and keeps the last index in range.
        auto endsWith = [&](std::string_view end) {
          return lower.size() > end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0 &&
                 lower[lower.size() - end.size() - 1] != '/';
        };
        if (!endsWith(".tsv") && !endsWith(".csv") && !endsWith(".xlsx")) {
          lastLine = "--output FILE must end in .tsv, .csv or .xlsx, not \"" + ListingField(value) + "\"";
          break;
        }
        // Keeps the spelling as given; the lowered copy only served the test of the extension, so
        // "List.CSV" is accepted and stays so.
        UpcomingOutput = value;
      }
    }
  }
  // A fault in --at or --output skips this call, so it is the one reported even when DAYS is bad
  // too.
  if (lastLine.empty() && days("--upcoming", 366, RunMode::kUpcoming, &UpcomingDays, given)) return;
  if (days("--ledger-report", 400, RunMode::kLedgerReport, &ReportDays, argc)) return;
  // Any other argument: refused before a warning can go out.
  std::string usage(kUsage);
  if (lastLine.empty()) {
    // The usage ends in a newline, dropped when no line follows, so the text ends without one
    // either way.
    usage.pop_back();
  } else {
    usage += lastLine;
  }
  Fatal(usage);
}
