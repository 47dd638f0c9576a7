// The libcurl functions the client calls, defined here so that libcurl is
// loaded at the first call rather than when the program starts. libcurl and
// the libraries it brings (GSSAPI, LDAP, SSH, RTMP with GnuTLS, IDN, PSL,
// brotli: some thirty objects) make up about half of the start-up of every
// command, yet only the enrolled agent speaks HTTPS: version, facts, policy
// check and doctor never load them.
//
// The library stays the system's shared one, opened by its soname, so a
// security update of libcurl4 reaches the next start of the agent. Each
// definition forwards to the function of that name in the loaded library;
// a function the client starts to use needs a definition here too, or the
// link fails. When libcurl cannot be loaded, or lacks a function, the error
// is logged once and every call fails the way libcurl fails at its own
// initialisation (CURLE_FAILED_INIT, null handles), which the client turns
// into "libcurl could not be initialised".
//
// The definitions are hidden, never exported from the program, so the
// loaded libcurl binds to its own functions.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

#include "internal/base/log.h"

namespace morlend::agent::transport {
namespace {

// The soname of the OpenSSL flavour of libcurl, whose SSL_CTX the client
// configures.
constexpr char kLibcurl[] = "libcurl.so.4";

struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  bool loaded = false;
};

// Resolves every function or none: a libcurl that lacks one is not used.
Api load() {
  Api api;
  void* handle = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    base::log::Error("libcurl could not be loaded",
                     {{"library", kLibcurl}, {"error", why != nullptr ? why : "unknown"}});
    return api;
  }
  bool complete = true;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (fn == nullptr && complete) {
      complete = false;
      base::log::Error("libcurl lacks a function the agent needs",
                       {{"library", kLibcurl}, {"function", name}});
    }
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.easy_header, "curl_easy_header");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  resolve(api.url, "curl_url");
  resolve(api.url_set, "curl_url_set");
  resolve(api.url_cleanup, "curl_url_cleanup");
  resolve(api.url_strerror, "curl_url_strerror");
  resolve(api.multi_init, "curl_multi_init");
  resolve(api.multi_cleanup, "curl_multi_cleanup");
  resolve(api.multi_setopt, "curl_multi_setopt");
  resolve(api.multi_add_handle, "curl_multi_add_handle");
  resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  resolve(api.multi_perform, "curl_multi_perform");
  resolve(api.multi_info_read, "curl_multi_info_read");
  resolve(api.multi_poll, "curl_multi_poll");
  resolve(api.multi_strerror, "curl_multi_strerror");
  if (!complete) {
    dlclose(handle);
    return Api{};
  }
  // The library stays loaded for the life of the process.
  api.loaded = true;
  return api;
}

const Api& curl() {
  static const Api api = load();
  return api;
}

constexpr char kNotLoaded[] = "libcurl is not loaded";

// libcurl reads an option's argument by the option's type, which its number
// encodes; forwarding reads it the same way. CURLOPTTYPE_BLOB and above take
// a pointer.
template <typename Handle, typename Option, typename Setopt>
auto forwardOption(Setopt setopt, Handle* handle, Option option, va_list args) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, va_arg(args, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, va_arg(args, void*));
  if (kind < CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(args, void (*)()));
  if (kind < CURLOPTTYPE_BLOB) return setopt(handle, option, va_arg(args, curl_off_t));
  return setopt(handle, option, va_arg(args, void*));
}

}  // namespace
}  // namespace morlend::agent::transport

using morlend::agent::transport::curl;
using morlend::agent::transport::kNotLoaded;

// Hidden: the forwarders are for this program's own calls.
#define MORLEND_CURL_FORWARD __attribute__((visibility("hidden")))

extern "C" {

MORLEND_CURL_FORWARD CURLcode curl_global_init(long flags) {
  return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

MORLEND_CURL_FORWARD CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

MORLEND_CURL_FORWARD void curl_easy_cleanup(CURL* handle) {
  if (curl().loaded) curl().easy_cleanup(handle);
}

MORLEND_CURL_FORWARD CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc =
      morlend::agent::transport::forwardOption(curl().easy_setopt, handle, option, args);
  va_end(args);
  return rc;
}

MORLEND_CURL_FORWARD CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Every CURLINFO takes a pointer to where the value goes.
  const CURLcode rc = curl().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

MORLEND_CURL_FORWARD const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : kNotLoaded;
}

MORLEND_CURL_FORWARD CURLHcode curl_easy_header(CURL* handle, const char* name, size_t index,
                                                unsigned int origin, int request,
                                                curl_header** hout) {
  return curl().loaded ? curl().easy_header(handle, name, index, origin, request, hout)
                       : CURLHE_NOT_BUILT_IN;
}

MORLEND_CURL_FORWARD curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

MORLEND_CURL_FORWARD void curl_slist_free_all(curl_slist* list) {
  if (curl().loaded) curl().slist_free_all(list);
}

MORLEND_CURL_FORWARD CURLU* curl_url() { return curl().loaded ? curl().url() : nullptr; }

MORLEND_CURL_FORWARD CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content,
                                            unsigned int flags) {
  return curl().loaded ? curl().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

MORLEND_CURL_FORWARD void curl_url_cleanup(CURLU* url) {
  if (curl().loaded) curl().url_cleanup(url);
}

MORLEND_CURL_FORWARD const char* curl_url_strerror(CURLUcode code) {
  return curl().loaded ? curl().url_strerror(code) : kNotLoaded;
}

MORLEND_CURL_FORWARD CURLM* curl_multi_init() {
  return curl().loaded ? curl().multi_init() : nullptr;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_cleanup(CURLM* multi) {
  return curl().loaded ? curl().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!curl().loaded) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode rc =
      morlend::agent::transport::forwardOption(curl().multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl().loaded ? curl().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl().loaded ? curl().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return curl().loaded ? curl().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

MORLEND_CURL_FORWARD CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return curl().loaded ? curl().multi_info_read(multi, queued) : nullptr;
}

MORLEND_CURL_FORWARD CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[],
                                               unsigned int extra_count, int timeout_ms,
                                               int* ready) {
  return curl().loaded ? curl().multi_poll(multi, extra, extra_count, timeout_ms, ready)
                       : CURLM_INTERNAL_ERROR;
}

MORLEND_CURL_FORWARD const char* curl_multi_strerror(CURLMcode code) {
  return curl().loaded ? curl().multi_strerror(code) : kNotLoaded;
}

}  // extern "C"
