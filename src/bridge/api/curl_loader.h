// libcurl, loaded on first use.
//
// The control API client is needed only when a terminal client asks for
// something the bus does not offer; loading libcurl (and the TLS, Kerberos and
// LDAP libraries it pulls in) lazily keeps the plugin's start-up fast and its
// idle memory small.
//
//   const CurlAPI* curl = LoadCurl();   // null when the library is missing
//   if (curl == nullptr) return Fail(CurlLoadError());
//
// Thread-safe; the library stays loaded for the life of the process.
#pragma once

#include <curl/curl.h>

#include "support/error.h"

namespace dovrin::bridge {

struct CurlAPI {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_strerror) url_strerror;
};

// The loaded library with curl_global_init done, or null when it could not
// be loaded (then CurlLoadError tells why).
const CurlAPI* LoadCurl();
Error CurlLoadError();

}  // namespace dovrin::bridge
