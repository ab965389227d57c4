#pragma once

#include <curl/curl.h>

#include <string>

// libcurl, loaded at the first exchange: a run without a Pushgateway maps
// none of it (it brings some thirty libraries, and their start-up).
struct CurlApi {
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  void (*urlCleanup)(CURLU*);
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// The library's functions, loaded once. On failure returns nullptr with
// "cannot load the HTTP client: <reason>" in `error`.
const CurlApi* LoadCurl(std::string* error);
