#pragma once

// The device pass.

#include <cstdint>
#include <string_view>

#include "service/thresholds.h"

// The pass's query: the devices in service, each with its serial number,
// name and three dates.
extern const char* const kDeviceQuery;

// Queries the devices in service, prints each with its day counts and sends
// the warnings due. A failed query, or a failure while reading its rows, is
// logged and makes a fatal stop with its error text. With the ledger, a
// warning is due for each threshold crossed since the window start
// (WindowStart) and handed to delivery (DeliverDues); a completed pass
// becomes the ledger's last pass.
void VerifyEquipmentUseTime();

// Without the ledger: sends the warning due for a `day` count of the given
// kind, if any, after printing the row's line so far.
void CheckThreshold(DateKind kind, int64_t day, std::string_view tSn,
                    std::string_view tDevName);
