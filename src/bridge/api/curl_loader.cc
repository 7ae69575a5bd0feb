/*
 * Opens libcurl at run time, looks up each function the program calls and publishes the filled
 * table through one global pointer. The work runs once, under g_once, and later callers just read
 * the outcome. A failure is as final as a success, because Load returns normally either way and
 * std::call_once does not run it again.
 */
#include "bridge/api/curl_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace dovrin::bridge {

namespace {

std::once_flag g_once;
const CurlAPI* g_api = nullptr;
std::string g_error;

// With the && chain in Load, the first missing symbol ends the binding, so g_error names that one.
template <class F>
bool Bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (out == nullptr) {
    // Appended rather than built with operator+: GCC 12 misreads the inlined
    // copy of a temporary string here as out of bounds (-Warray-bounds).
    g_error = "load libcurl: missing ";
    g_error += name;
  }
  return out != nullptr;
}

void Load() {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of the lookup for libraries loaded afterwards.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    g_error = std::string("load libcurl: ") + (why ? why : "unknown error");
    return;
  }
  auto* api = new CurlAPI();  // lives as long as the process
  bool ok = Bind(lib, "curl_global_init", api->global_init) &&
            Bind(lib, "curl_easy_init", api->easy_init) &&
            Bind(lib, "curl_easy_cleanup", api->easy_cleanup) &&
            Bind(lib, "curl_easy_reset", api->easy_reset) &&
            Bind(lib, "curl_easy_setopt", api->easy_setopt) &&
            Bind(lib, "curl_easy_getinfo", api->easy_getinfo) &&
            Bind(lib, "curl_easy_strerror", api->easy_strerror) &&
            Bind(lib, "curl_multi_init", api->multi_init) &&
            Bind(lib, "curl_multi_cleanup", api->multi_cleanup) &&
            Bind(lib, "curl_multi_add_handle", api->multi_add_handle) &&
            Bind(lib, "curl_multi_remove_handle", api->multi_remove_handle) &&
            Bind(lib, "curl_multi_perform", api->multi_perform) &&
            Bind(lib, "curl_multi_poll", api->multi_poll) &&
            Bind(lib, "curl_multi_wakeup", api->multi_wakeup) &&
            Bind(lib, "curl_multi_info_read", api->multi_info_read) &&
            Bind(lib, "curl_multi_strerror", api->multi_strerror) &&
            Bind(lib, "curl_slist_append", api->slist_append) &&
            Bind(lib, "curl_slist_free_all", api->slist_free_all) &&
            Bind(lib, "curl_url", api->url) && Bind(lib, "curl_url_cleanup", api->url_cleanup) &&
            Bind(lib, "curl_url_set", api->url_set) &&
            Bind(lib, "curl_url_strerror", api->url_strerror);
  if (!ok) {
    delete api;
    return;
  }
  // Must succeed before the table is handed out, since callers use the other functions without
  // initialising libcurl themselves.
  if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    g_error = "load libcurl: global initialisation failed";
    delete api;
    return;
  }
  // Set last, so a non-null g_api means fully bound and initialised.
  g_api = api;
}

}  // namespace

const CurlAPI* LoadCurl() {
  std::call_once(g_once, Load);
  return g_api;
}

Error CurlLoadError() {
  // Makes sure loading has been tried, so g_error is settled before it is read.
  LoadCurl();
  return Error(g_error.empty() ? "load libcurl: unknown error" : g_error);
}

}  // namespace dovrin::bridge
