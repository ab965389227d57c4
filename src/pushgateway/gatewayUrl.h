#pragma once

// The gateway's URL: checked as libcurl will parse each request's, and
// shown in messages without its credentials.

#include <string>

// `value` without the credentials written into it, for messages.
std::string WithoutCredentials(const std::string& value);

// Whether `value`, given by `key`, can be the gateway's URL; on failure
// false with the reason in `err`. libcurl parses it as it will parse each
// request's URL.
bool UrlOk(const std::string& key, const std::string& value, std::string* err);
