/*
 * Fills one static table of libcurl function pointers through dlopen and dlsym, inside a static's
 * initializer, so that concurrent first callers wait for a single load and its outcome, a failure
 * too, stands until the process ends.
 */
#include "pushgateway/curlApi.h"

#include <dlfcn.h>

const CurlApi* LoadCurl(std::string* error) {
  static CurlApi api;
  static const std::string failure = []() -> std::string {
    // The handle is never closed: the table keeps pointers into the library.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return dlerror();
    auto get = [&](auto* slot, const char* name) {
      *reinterpret_cast<void**>(slot) = dlsym(lib, name);
      return *reinterpret_cast<void**>(slot) != nullptr;
    };
    // The chain stops at the first missing symbol, so a partly filled table is never handed out.
    bool ok = get(&api.easyInit, "curl_easy_init") && get(&api.easySetopt, "curl_easy_setopt") &&
              get(&api.easyPerform, "curl_easy_perform") && get(&api.easyGetinfo, "curl_easy_getinfo") &&
              get(&api.easyCleanup, "curl_easy_cleanup") && get(&api.easyStrerror, "curl_easy_strerror") &&
              get(&api.slistAppend, "curl_slist_append") && get(&api.slistFreeAll, "curl_slist_free_all") &&
              get(&api.url, "curl_url") && get(&api.urlCleanup, "curl_url_cleanup") &&
              get(&api.urlSet, "curl_url_set") && get(&api.urlGet, "curl_url_get") && get(&api.free, "curl_free");
    return ok ? "" : "libcurl.so.4 lacks a function it should have";
  }();
  if (failure.empty()) return &api;
  *error = "cannot load the HTTP client: " + failure;
  return nullptr;
}

