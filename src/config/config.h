#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The settings read from ./config.yaml, with every mapping key lower-cased so
// that lookups ignore case. Set by LoadConfig; never released.
extern YAML::Node Config;

// Loads ./config.yaml into Config. On failure makes a fatal stop: with
// "配置文件不存在,请检查配置文件！" when the file cannot be found (or the working
// directory's path cannot be had), with "read <path>: <reason>" when it
// cannot be read, is no regular file or is larger than 1 MiB, with
// "<key> is given twice in config.yaml" as ParseConfig refuses it, else
// with the reader's own error text.
void LoadConfig();

// Reads the regular file at `path` (a link to one is followed) into `text`,
// at most 1 MiB, as config.yaml is read. On failure returns false with the
// reason in `err`: the system's, "not a regular file" or "larger than 1 MiB".
bool ReadBoundedFile(const std::string& path, std::string* text, std::string* err);

// LoadConfig without the fatal stop: on failure returns false with the
// stop's message in `error`.
bool ReadConfig(std::string* error);

// Parses YAML `text` into `out` with every mapping key lower-cased. On
// success returns true; on failure returns false and sets `err` to the
// reader's error text, or to "<key> is given twice in config.yaml" (with
// " (also as <other spelling>)" when the two differ) when a key path under
// warnings, ledger, metrics or log, or a key of the database's TLS and
// password file or of the bus's TLS and credentials, is given twice: by
// case, nested and dotted, or exactly. Other keys given twice are taken as
// GetString finds them (the longest dotted run, the last of equal keys).
// Keys merged with "<<" are never given twice: the mapping's own win.
bool ParseConfig(std::string_view text, YAML::Node* out, std::string* err);

// Looks up the dotted key `path` in `root`, ignoring case. At each level the
// longest run of path parts that names a key there is tried first. Returns
// the leaf as text (integers as decimal digits, fractions as the shortest
// plain decimal, booleans as true or false), or the empty text when the key
// is missing or names a null, a mapping or a list. Never fails.
std::string GetString(const YAML::Node& root, std::string_view path);

// Whether Config has a value other than null at `path`: a mapping or a list
// counts, where GetString gives the empty text.
bool HasValue(std::string_view path);

// GetString on Config.
std::string GetString(std::string_view path);

// The node of Config at the dotted key `path`, found as GetString finds it;
// an undefined node when there is none.
YAML::Node GetNode(std::string_view path);

// The text GetString gives for the scalar `node`; the empty text for
// anything else.
std::string ScalarValue(const YAML::Node& node);

// The whole number of `node` when it is written as a YAML integer (plain,
// as 30, +30 or 0x1E, or tagged !!int) from `lo` to `hi`; nothing for text
// ("30" quoted is a string), a float (30.0, 1e2), a null, a mapping or a
// list, or a number out of range.
std::optional<int64_t> WholeNumberSetting(const YAML::Node& node, int64_t lo, int64_t hi);

// `node` in YAML's flow form, as a message quotes it: a plain scalar as
// written, a quoted one in single quotes ('30'), a tagged one with its tag
// (!!str 30), lists and mappings in [] and {}, with keys lower-cased.
std::string WrittenValue(const YAML::Node& node);

// A key under metrics:, ledger: or log: (nested or dotted) that is none of
// theirs, "<key> is not a setting: metrics: takes path and pushgateway"; one
// of them that is no mapping; or metrics.path, ledger.path or ledger.bucket
// empty, null, a list or a mapping, "metrics.path must name a file, not
// \"[a]\"". False with the first found in `err`, true when there is none.
bool ExtensionSettingsOk(std::string* err);

// ExtensionSettingsOk as a fatal stop.
void CheckExtensionSettings();
