#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

// The settings read from ./config.yaml, with every mapping key lower-cased so
// that lookups ignore case. Set by LoadConfig; never released.
extern YAML::Node Config;

// The program's version, as "1.0.0".
extern const char* const kVersion;

// Refuses command-line arguments before any stage runs: "--help" prints the
// usage on standard output and "--version" the version, each ending the
// process with status 0; any other argument makes a fatal stop with the
// usage. Returns when there are no arguments.
void CheckCommandLine(int argc, char** argv);

// Loads ./config.yaml into Config. On failure makes a fatal stop: with
// "配置文件不存在,请检查配置文件！" when the file cannot be found (or the working
// directory's path cannot be had), with "read <path>: <reason>" when it
// cannot be read, is no regular file or is larger than 1 MiB, else with the
// reader's own error text.
void LoadConfig();

// Parses YAML `text` into `out` with every mapping key lower-cased. On
// success returns true; on failure returns false and sets `err` to the
// reader's error text.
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
