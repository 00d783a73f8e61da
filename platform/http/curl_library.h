#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace zorv::http::detail {

// The libcurl functions the client calls. libcurl is opened the first time a request is made,
// not with the app: the library and the TLS, LDAP, SSH and RTMP libraries it pulls in take about
// ten milliseconds to load and relocate, and the app's first request comes after its first frame.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

// Opens the library `file` (a file name the dynamic loader searches for, or a path) and takes
// every function above from it. nullopt when it cannot be opened or lacks one of them; `error`,
// when given, then says which.
std::optional<CurlLibrary> loadCurlLibrary(const char* file, std::string* error = nullptr);

// The process's libcurl (the one the client was built against), opened and set up
// (curl_global_init) by the first call. nullptr when that failed; later calls answer the same
// without trying again.
const CurlLibrary* curlLibrary();

// Makes curlLibrary() open `file` instead of the library the client was built against. Only
// before its first call; for tests of a process in which libcurl cannot be opened.
void setCurlLibraryFile(std::string file);

// The library curlLibrary() has opened. Only for code that runs once curlLibrary() has answered
// a library: transfers, which the driver makes only then.
const CurlLibrary& loadedCurl();

}  // namespace zorv::http::detail
