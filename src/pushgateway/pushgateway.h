#pragma once

// The run's metrics pushed to a Prometheus Pushgateway, where a job runs in
// a pod that lives for one run and no collector reads a file beside it.
// Each push opens a connection of its own and closes it: nothing is held
// open while the run waits on the bus.

#include <string>
#include <string_view>

// With EQUIPWATCH_PUSHGATEWAY_URL set (it wins over
// metrics.pushgateway.url), the pushes go there, a run that stops in its
// settings too. Never fails: a URL refused is set aside, no push goes to it, and
// CheckPushgatewaySettings says why.
void InitPushgatewayFromEnvironment();

// Reads metrics.pushgateway.url from the settings unless the
// environment gave one (refused as above), and the group's instance
// (EQUIPWATCH_PUSHGATEWAY_INSTANCE, else serialNumber; "unknown" until the
// settings give one). Never fails.
void InitPushgateway();

// Makes a fatal stop, naming the setting, for a wrong
// type or an unknown key under metrics.pushgateway, a URL that is not
// http:// or https:// with a host and a port from 1 to 65535 (or that holds
// control characters, a query or a fragment), a username without a
// password (or the other way round), or https without a CA of its own and
// without the system's. A refused URL is never pushed to, not even by the
// fatal stop's push.
void CheckPushgatewaySettings();

// CheckPushgatewaySettings without the fatal stop: on failure false with
// its message in `err`.
bool PushgatewaySettingsOk(std::string* err);

// A label value of the metrics' text format, as the pushes and the metrics
// file write it: ValidUtf8, with backslash, quote and newline escaped.
std::string LabelValue(std::string_view text);

// Whether a push is due at the end of this run: a real run with a URL.
bool PushgatewayOn();

// The samples the Pushgateway holds for this run's group, and for the
// groups below it, in the text format as its /metrics shows them (with the
// job and instance labels). The read takes at most 3 s of the push's 5 and
// 4 MiB. On failure false, with the reason in `error`.
bool PushedSamples(std::string* text, std::string* error);

// Pushes `text` (the text format) to this run's group, or with `run` to the
// group below it with the label run="<run>" (characters a path segment
// takes as they are): `replace` replaces the group (PUT), else only the
// families in `text` are replaced (POST). Bounded at 5 s, PushedSamples
// included when the push started with it (see PushStart). On failure
// false, with the reason in `error`.
bool Push(const std::string& text, bool replace, std::string* error, const std::string& run = "");

// Deletes the group below this run's with the label run="<run>", as Push
// is bounded. On failure false, with the reason in `error`.
bool DeleteRunGroup(const std::string& run, std::string* error);

// Starts a push's 5 s: PushedSamples and Push after it share them.
void PushStart();

// The Pushgateway's address for messages: the URL without credentials.
std::string PushgatewayName();

// Whether a Pushgateway is set (and its URL was not refused).
bool PushgatewaySet();

// For --check: true when no Pushgateway is set, or when a GET of its
// /-/ready, with the credentials, answers 200; else false with the address
// and why in `err`.
bool PushgatewayOk(std::string* err);
