// HTTP requests on libcurl's easy interface, one handle per request.
#include "app/http/http_client.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/dynamic_library.h"

namespace nv::http {
namespace {

// libcurl, with the protocol and TLS libraries it brings, is loaded by the first request: no start
// makes one before its window is up.
struct CurlLibrary {
  // The pointer types come from curl's own declarations; decltype does not evaluate its operand,
  // so these lines need no libcurl at link time.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The static is initialised once, with concurrent first callers waiting for it. A failure is kept
// as well, so later requests get the same error without another try at loading.
const Result<CurlLibrary>& curl_library() {
  static const Result<CurlLibrary> loaded = []() -> Result<CurlLibrary> {
    auto so = DynamicLibrary::open("libcurl.so.4");
    if (!so) return with_context(so.error(), "HTTP client unavailable");
    CurlLibrary curl;
    // All the binds run before the loop looks at them; the first failure in this order is
    // reported.
    for (auto bound : {so->bind("curl_global_init", curl.global_init), so->bind("curl_easy_init", curl.easy_init),
                       so->bind("curl_easy_cleanup", curl.easy_cleanup), so->bind("curl_easy_setopt", curl.easy_setopt),
                       so->bind("curl_easy_perform", curl.easy_perform),
                       so->bind("curl_easy_strerror", curl.easy_strerror),
                       so->bind("curl_easy_getinfo", curl.easy_getinfo),
                       so->bind("curl_slist_append", curl.slist_append),
                       so->bind("curl_slist_free_all", curl.slist_free_all)}) {
      if (!bound) return with_context(bound.error(), "HTTP client unavailable");
    }
    // Runs inside the static's initialiser, so once and before this code creates a handle.
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return loaded;
}

// Carries the body's destination into on_data and the reason for a stop back to perform, since
// curl itself reports just a write error. The caller sets text or file; perform sets cap.
struct Sink {
  std::string* text = nullptr;  // either a string ...
  std::FILE* file = nullptr;    // ... or a file
  uint64_t received = 0;
  uint64_t cap = 0;
  bool over_cap = false;
  bool write_failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // With cap 100 and 90 received, a chunk of 10 still fits and one of 11 is refused whole.
  if (sink->received + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // makes curl stop with a write error
  }
  sink->received += n;
  if (sink->text) {
    sink->text->append(data, n);
  } else if (sink->file && std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Runs one request and returns its HTTP status, whatever it is: a 404 is a result here, not an
// error, so callers must check the number. Errors mean the request could not be made, failed or
// was stopped.
Result<long> perform(std::string_view url, const Options& o, Sink& sink, const std::string* post_body,
                     std::string_view content_type) {
  const auto& loaded = curl_library();
  if (!loaded) return tl::unexpected(loaded.error());
  const CurlLibrary& lib = *loaded;
  CurlPtr curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");
  CURL* c = curl.get();
  // A string_view need not end in a zero byte, which curl requires of the URL.
  std::string url_text(url);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(c, CURLOPT_URL, url_text.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Only web links, also after a redirect: never file://, scp:// or the like.
  const char* protocols = o.https_only ? "https" : "http,https";
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe on any thread
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // Connecting may not outlast the whole request: a connect_timeout of 10 s with a timeout of 5 s
  // gives 5 s.
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(o.connect_timeout, o.timeout).count()));
  // Ends a transfer that stays below low_speed_bytes per second for low_speed_time; both must be
  // positive for the check to be set.
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0) {
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // Refuses early when the server announces a larger size; the count in on_data covers bodies sent
  // without one.
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_bytes));
  lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Must precede easy_perform: with the default cap of 0, on_data would refuse the first byte.
  sink.cap = o.max_body_bytes;

  // Declared outside the `if` because curl keeps a pointer to the list, which must live until
  // easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib.slist_free_all);
  if (post_body) {
    std::string header = fmt::format("content-type: {}", content_type);
    headers.reset(lib.slist_append(nullptr, header.c_str()));
    // No "Expect: 100-continue" round trip for larger bodies.
    headers.reset(lib.slist_append(headers.release(), "Expect:"));
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body, so post_body must stay alive through easy_perform; the explicit
    // size lets it contain zero bytes.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }

  CURLcode rc = lib.easy_perform(c);
  // The sink's flags are read before rc, because a stop by on_data reaches rc as a general write
  // error.
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return failf("response larger than {} bytes", o.max_body_bytes);
  }
  if (sink.write_failed) return fail("cannot write the downloaded file");
  if (rc != CURLE_OK) {
    // error_buffer stays empty when curl has no details; the general text for the code then
    // serves.
    std::string detail = error_buffer[0] ? error_buffer : lib.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return failf("request timed out: {}", detail);
    return failf("request failed: {}", detail);
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<Response> get(std::string_view url, const Options& options) {
  Response r;
  Sink sink;
  sink.text = &r.body;
  auto status = perform(url, options, sink, nullptr, {});
  if (!status) return tl::unexpected(status.error());
  r.status = *status;
  return r;
}

Result<Response> post(std::string_view url, std::string_view content_type, std::string_view body,
                      const Options& options) {
  Response r;
  Sink sink;
  sink.text = &r.body;
  std::string owned(body);
  auto status = perform(url, options, sink, &owned, content_type);
  if (!status) return tl::unexpected(status.error());
  r.status = *status;
  return r;
}

// Opening with "wb" empties an existing file before the request starts. The body is written
// whatever the status, so the page of a 404 lands in the file too.
Result<long> download_to_file(std::string_view url, const std::filesystem::path& path, const Options& options) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return failf("cannot create {}", path.string());
  Sink sink;
  sink.file = file.get();
  auto status = perform(url, options, sink, nullptr, {});
  if (!status) return status;
  // fwrite may leave data in the buffer, and the deleter discards the result of fclose, so a full
  // disk may show up only here.
  if (std::fflush(file.get()) != 0) return fail("cannot write the downloaded file");
  return status;
}

}  // namespace nv::http
