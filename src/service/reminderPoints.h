#pragma once

// The reminder points of the settings: when a count raises a warning.
//
//   warnings:
//     inUseYears: [1, 2, 3]             # 365 x each days of use; type 1014
//     verificationDays: [180, 120, 60]  # days left; type 1003
//     calibrationDays: [180, 120, 60]
//     overdueEveryDays: 7               # a passed date, every 7 days; off when absent
//     lateEntries: true                 # a point passed unwarned: one warning; needs a ledger
//
// A key that is absent keeps the fixed points of its kind; [] turns the
// kind off; a list key with no value is refused.

#include <string>

#include "service/thresholds.h"

// Reads warnings: from Config into `points`, beside the rules that use
// them (service/thresholds.h). Returns false, with the message naming the
// key in `err`, for a list that is no
// sequence of distinct whole numbers in range (inUseYears 1 to 100, the
// day lists 1 to 3650) or has no value, an overdueEveryDays that is no
// whole number from 1 to 365, a warnings: that is no mapping, or a key
// under it that is none of the five; a lateEntries that is no YAML boolean,
// or true without a ledger (ledger.path or ledger.bucket). Whole numbers are YAML integers, as
// WholeNumberSetting takes them.
bool ReadReminderPoints(ReminderPoints* points, std::string* err);

// In the settings stage: makes the points of the settings the pass's
// (SetThresholds). On a bad setting makes a fatal stop with the message of
// ReadReminderPoints.
void InitWarnings();

// warnings.lateEntries, set by InitWarnings.
extern bool LateEntries;
