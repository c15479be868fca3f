// libcurl, loaded when the engine first needs it rather than with every program that links the
// library: a program that never opens a URL does not map libcurl and the dozens of libraries
// behind it, nor pay for their start-up.
//
// The engine calls libcurl's functions by their own names; this file defines them (hidden,
// so that nothing outside the library sees them) to forward to the loaded library. Without
// libcurl every call fails the way libcurl itself reports failures: no handle, or an error
// code.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_share_init) share_init = nullptr;
    decltype(&curl_share_cleanup) share_cleanup = nullptr;
    decltype(&curl_share_setopt) share_setopt = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    bool loaded = false;
};

template <class Function>
bool Find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

CurlLibrary Load() {
    CurlLibrary curl;
    // The library the engine was built against (its soname), from the system's library path.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return curl;
    const bool found =
        Find(library, "curl_easy_init", curl.easy_init) &&
        Find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
        Find(library, "curl_easy_reset", curl.easy_reset) &&
        Find(library, "curl_easy_setopt", curl.easy_setopt) &&
        Find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
        Find(library, "curl_easy_pause", curl.easy_pause) &&
        Find(library, "curl_multi_init", curl.multi_init) &&
        Find(library, "curl_multi_cleanup", curl.multi_cleanup) &&
        Find(library, "curl_multi_add_handle", curl.multi_add_handle) &&
        Find(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
        Find(library, "curl_multi_perform", curl.multi_perform) &&
        Find(library, "curl_multi_poll", curl.multi_poll) &&
        Find(library, "curl_multi_info_read", curl.multi_info_read) &&
        Find(library, "curl_share_init", curl.share_init) &&
        Find(library, "curl_share_cleanup", curl.share_cleanup) &&
        Find(library, "curl_share_setopt", curl.share_setopt) &&
        Find(library, "curl_slist_append", curl.slist_append) &&
        Find(library, "curl_slist_free_all", curl.slist_free_all);
    if (!found) {
        ::dlclose(library);
        return CurlLibrary{};
    }
    // Loaded for the rest of the process: handles may live until exit.
    curl.loaded = true;
    return curl;
}

const CurlLibrary& Curl() {
    static const CurlLibrary curl = Load();
    return curl;
}

}  // namespace

// The option arguments before `...` are enumerations, as libcurl declares them; on every ABI
// the library runs on they are passed as the int they promote to.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every handle comes from curl_easy_init, curl_multi_init or curl_share_init, which give none
// without the library; the calls on handles can therefore rely on it being there.

CURL* curl_easy_init() {
    return Curl().loaded ? Curl().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    if (handle != nullptr) Curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
    if (handle != nullptr) Curl().easy_reset(handle);
}

// An option's one argument is a long, a pointer (data, or a function), or a curl_off_t; the
// option number says which, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = Curl().easy_setopt(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_OFF_T)
        result = Curl().easy_setopt(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_BLOB)
        result = Curl().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    else
        result = Curl().easy_setopt(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// Every query's one argument is where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = Curl().easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    return handle != nullptr ? Curl().easy_pause(handle, bitmask) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLM* curl_multi_init() {
    return Curl().loaded ? Curl().multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    return multi != nullptr ? Curl().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return multi != nullptr ? Curl().multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return multi != nullptr ? Curl().multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return multi != nullptr ? Curl().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int extra_count,
                          int timeout_ms, int* ready) {
    return multi != nullptr ? Curl().multi_poll(multi, extra, extra_count, timeout_ms, ready)
                            : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return multi != nullptr ? Curl().multi_info_read(multi, left) : nullptr;
}

CURLSH* curl_share_init() {
    return Curl().loaded ? Curl().share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    return share != nullptr ? Curl().share_cleanup(share) : CURLSHE_INVALID;
}

// The sharing options take a long (what to share), a function (locking) or a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    if (share == nullptr) return CURLSHE_INVALID;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        result = Curl().share_setopt(share, option, va_arg(arguments, long));
    else
        result = Curl().share_setopt(share, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// A list can be built before any handle exists.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return Curl().loaded ? Curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (list != nullptr) Curl().slist_free_all(list);
}
