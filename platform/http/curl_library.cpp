/*
 * Loads libcurl at run time and collects its functions in a table of pointers. loadCurlLibrary
 * opens a given file and either fills the whole table or returns nothing. curlLibrary does this
 * once per process, adds curl's global set-up and keeps the outcome, good or bad, in a static. A
 * replacement file name must therefore be set before that first call.
 */
#include "platform/http/curl_library.h"

#include <dlfcn.h>

namespace zorv::http::detail {

namespace {

// Looks up one function and stores it in its slot. The slot's type comes from curl's own
// declaration through decltype, so the cast follows the header the client is built with.
template <typename Fn>
bool take(void* library, const char* name, Fn& slot, std::string* error) {
    slot = reinterpret_cast<Fn>(::dlsym(library, name));
    if (slot == nullptr && error != nullptr) *error = std::string("no function ") + name;
    return slot != nullptr;
}

std::string& curlLibraryFile() {
    // A function-local static exists from its first use on, whichever of the setter or the loader
    // comes first.
    static std::string file = ZORV_CURL_LIBRARY_FILE;
    return file;
}

}  // namespace

std::optional<CurlLibrary> loadCurlLibrary(const char* file, std::string* error) {
    // RTLD_NOW resolves all symbols here, so a missing dependency fails the load instead of a
    // later call. RTLD_LOCAL keeps curl's symbols from being used for libraries loaded afterwards.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        if (error != nullptr) {
            // dlerror may return null and clears its message when read, so it is called once and
            // its text copied.
            const char* reason = ::dlerror();
            *error = reason != nullptr ? reason : "cannot be opened";
        }
        return std::nullopt;
    }
    CurlLibrary curl;
    // The chain stops at the first function not found, so the error names that one.
    const bool complete = take(library, "curl_global_init", curl.global_init, error) &&
                          take(library, "curl_easy_init", curl.easy_init, error) &&
                          take(library, "curl_easy_setopt", curl.easy_setopt, error) &&
                          take(library, "curl_easy_getinfo", curl.easy_getinfo, error) &&
                          take(library, "curl_easy_cleanup", curl.easy_cleanup, error) &&
                          take(library, "curl_free", curl.free, error) &&
                          take(library, "curl_slist_append", curl.slist_append, error) &&
                          take(library, "curl_slist_free_all", curl.slist_free_all, error) &&
                          take(library, "curl_url", curl.url, error) &&
                          take(library, "curl_url_cleanup", curl.url_cleanup, error) &&
                          take(library, "curl_url_set", curl.url_set, error) &&
                          take(library, "curl_url_get", curl.url_get, error) &&
                          take(library, "curl_multi_init", curl.multi_init, error) &&
                          take(library, "curl_multi_setopt", curl.multi_setopt, error) &&
                          take(library, "curl_multi_add_handle", curl.multi_add_handle, error) &&
                          take(library, "curl_multi_remove_handle", curl.multi_remove_handle, error) &&
                          take(library, "curl_multi_socket_action", curl.multi_socket_action, error) &&
                          take(library, "curl_multi_info_read", curl.multi_info_read, error) &&
                          take(library, "curl_multi_cleanup", curl.multi_cleanup, error);
    // A partly filled table never leaves this function, so callers need not check single pointers.
    if (!complete) {
        ::dlclose(library);
        return std::nullopt;
    }
    // The dlopen handle is not kept, so the library stays open for as long as the process runs.
    return curl;
}

void setCurlLibraryFile(std::string file) {
    curlLibraryFile() = std::move(file);
}

const CurlLibrary* curlLibrary() {
    // Never closed: libcurl keeps process-wide state from curl_global_init on.
    static const std::optional<CurlLibrary> library = [] {
        auto loaded = loadCurlLibrary(curlLibraryFile().c_str());
        // A failed global set-up counts as no library at all, and the static remembers that too.
        if (loaded && loaded->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) loaded.reset();
        return loaded;
    }();
    // Points into the static, so the address stays valid and the same for later callers.
    return library ? &*library : nullptr;
}

const CurlLibrary& loadedCurl() {
    return *curlLibrary();
}

}  // namespace zorv::http::detail
