#pragma once

// equipwatch --upcoming DAYS: the warnings that the daily runs of the next
// DAYS days would send, from the same query, day counts and reminder
// points as the pass, as runs without a ledger would send them.

// After the database stage: prints a header line
// "date<TAB>serialNumber<TAB>deviceName<TAB>type<TAB>message" and a line
// per warning of the runs at now + k x 86,400 s (k = 0 .. UpcomingDays -
// 1): the local date of that instant, the device, the type code and the
// message, by day, then in the pass's row order, then use, verification,
// calibration; each field is ListingField (console), so a tab, CR or LF
// inside one is \t, \r or \n.
// Connects to no bus, reads no ledger, writes no log.txt. A failed query,
// or a failure while reading its rows, makes a fatal stop with its error
// text.
void ListUpcoming();
