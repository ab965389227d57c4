#pragma once

// equipwatch --check: each thing a run needs, tried without a pass and
// without sending anything.

// Checks, in order, the settings, the database (connect, and the pass's
// query with LIMIT 0), the bus (connect, and one round trip to the server),
// the ledger when one is set, and the metrics path when one is set; prints
// a line per check, "<what>: ok" or "<what>: <reason>" with the library's
// own error text, and ends the process: status 0 when every check passed,
// else 2. A failure of the settings ends the checks there.
[[noreturn]] void RunChecks();
