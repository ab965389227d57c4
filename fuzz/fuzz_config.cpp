// config.yaml from arbitrary bytes, then lookups of arbitrary key paths. The
// input is the YAML text, then a NUL byte, then key paths separated by NULs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view yaml = input.substr(0, split);
  YAML::Node root;
  std::string err;
  if (!ParseConfig(yaml, &root, &err)) return 0;
  std::string_view paths = split == std::string_view::npos ? "" : input.substr(split + 1);
  for (const char* fixed : {"serialNumber", "datasource.host", "datasource.port", "nats.url"}) {
    GetString(root, fixed);
  }
  while (!paths.empty()) {
    size_t end = paths.find('\0');
    GetString(root, paths.substr(0, end));
    if (end == std::string_view::npos) break;
    paths.remove_prefix(end + 1);
  }
  return 0;
}
