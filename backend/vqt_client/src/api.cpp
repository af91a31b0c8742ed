/*
 * Implements the report service's two HTTP calls over a libcurl that is loaded at run time through
 * dlopen, not linked. register_job and upload_report each build a Request, and perform configures
 * a fresh easy handle for it: Basic authentication, the compiled-in CA roots, at least TLS 1.2, no
 * redirects and a limited proxy. perform keeps at most 1 MiB of the reply, and a strict SAX reader
 * then decodes that JSON. The URL is parsed and checked before any handle exists, so credentials
 * go out only over https or plain http to a loopback host. The only shared state is the lazily
 * loaded function table and the test trust pointer.
 */
#include "vqt_client/src/api.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

#include "util/error.hpp"
#include "vqt_client/src/ca_bundle.hpp"

namespace vqt_client::api {

namespace {

// Replies are a small JSON value; anything larger is not the service talking.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;
// Far longer than any key the service hands out, short enough for one line.
constexpr std::size_t MAX_DOWNLOAD_KEY_BYTES = 256;
// Bigger pieces than libcurl's default keep a local upload near memory speed.
constexpr long UPLOAD_BUFFER_BYTES = 512 * 1024;

// Set only by tests; never freed (a call may still be using it).
constinit std::atomic<const std::string*> TEST_TRUST{nullptr};

// libcurl is loaded on first use: a program profiled without credentials never
// pays for loading it and the thirty-odd libraries it brings along.
struct CurlApi {
    // Each field has the exact type of the libcurl function it holds, so calls through the table
    // are type-checked as if libcurl were linked.
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// Nothing when libcurl can't be loaded; every call then fails to build its client.
const CurlApi* curl_api() {
    // A function-local static, so the loading runs once even with concurrent callers, and its
    // result is cached for the life of the process. A failed load stays null and is never retried.
    // The library is never closed and the table is never freed, so the pointers stay valid for any
    // thread.
    static const CurlApi* const api = []() -> const CurlApi* {
        // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
        // in the middle of a request. RTLD_LOCAL keeps its symbols out of the global lookup.
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        auto* a = new CurlApi{};
        bool ok = true;
        // Casts each dlsym result to its field's own pointer type and folds a missing symbol into
        // ok. Every name is still tried, but one missing name makes the whole table unusable.
        auto load = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            ok = ok && fn;
        };
        load(a->global_init, "curl_global_init");
        load(a->easy_init, "curl_easy_init");
        load(a->easy_setopt, "curl_easy_setopt");
        load(a->easy_perform, "curl_easy_perform");
        load(a->easy_getinfo, "curl_easy_getinfo");
        load(a->easy_cleanup, "curl_easy_cleanup");
        load(a->slist_append, "curl_slist_append");
        load(a->slist_free_all, "curl_slist_free_all");
        load(a->url, "curl_url");
        load(a->url_set, "curl_url_set");
        load(a->url_get, "curl_url_get");
        load(a->url_cleanup, "curl_url_cleanup");
        load(a->free, "curl_free");
        if (!ok) return nullptr;
        // OpenSSL's exit-time cleanup frees its locks and random state while a
        // request thread may still be in a handshake, so the process would crash
        // on its way out. Initialising it first without that cleanup (before
        // libcurl does, with it) lets a process exit under a running request.
        // A libcurl on another TLS library has no such symbol.
        using OpensslInit = int (*)(std::uint64_t, const void*);
        constexpr std::uint64_t OPENSSL_INIT_NO_ATEXIT = 0x00080000;
        // The lookup through libcurl's handle also searches the libraries libcurl depends on. When
        // the symbol is absent, this step is skipped.
        if (auto init = reinterpret_cast<OpensslInit>(::dlsym(lib, "OPENSSL_init_crypto")))
            init(OPENSSL_INIT_NO_ATEXIT, nullptr);
        // A failing global init is treated like a missing library, so every request then fails as
        // a builder error.
        if (a->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return a;
    }();
    return api;
}

// One deleter with an overload per libcurl object type, so CurlPtr<T> picks the matching release
// call from T. Each owned object came from a loaded table, so curl_api() is non-null whenever
// these run.
struct CurlFree {
    void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
    void operator()(CURLU* u) const { curl_api()->url_cleanup(u); }
    void operator()(char* s) const { curl_api()->free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
    const CurlApi* curl = curl_api();
    if (url.empty() || !curl) return std::nullopt;
    CurlPtr<CURLU> u(curl->url());
    if (!u || curl->url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl->url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    // Each string is owned as soon as it is fetched, so every later return frees it. ParsedUrl
    // copies both strings before the owners release them.
    CurlPtr<char> scheme_owner(scheme);
    if (curl->url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    CurlPtr<char> host_owner(host);
    return ParsedUrl{scheme, host};
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Accepts 1 to 256 bytes, each visible ASCII (0x21 to 0x7e). Spaces, control bytes and non-ASCII
// bytes fail whether char is signed or not: a byte of 0x80 or above is negative or above 0x7e.
bool is_download_key(std::string_view text) {
    if (text.empty() || text.size() > MAX_DOWNLOAD_KEY_BYTES) return false;
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Null for any code not listed; status_text then shows "<unknown status code>".
const char* reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

HttpError builder_error() { return HttpError("builder error"); }
HttpError decode_error() { return HttpError("error decoding response body"); }
// The URL goes through redact_url, so user information embedded in it never reaches an error text.
HttpError with_url(const char* kind, const std::string& url, std::optional<int> status = std::nullopt) {
    return HttpError(std::string(kind) + " for url (" + redact_url(url) + ")", status);
}

// One request: what goes out and how the reply is read back.
struct Request {
    std::string url;
    // user and password are references, so a Request must not outlive the strings it was built
    // from. The callers' parameters live through perform.
    const std::string& user;
    const std::string& password;
    Timeouts timeouts;
    // The body, streamed from this file; none: an empty body.
    std::optional<OwnedFd> body;
    // Sent as the declared body length; the bytes themselves come through on_body_wanted.
    std::uint64_t body_size = 0;
    // Sends "content-length: 0" itself (the upload without a file).
    bool zero_length_header = false;
};

struct Reply {
    std::string body;
    // Set by on_reply_bytes when the cap is hit; perform then reports a body error.
    bool too_large = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. Example: with
// 1,048,000 bytes held, a 1,000-byte piece gives 1,049,000, which exceeds 1,048,576, so the
// transfer stops.
std::size_t on_reply_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::size_t n = size * count;
    if (reply->body.size() + n > MAX_REPLY_BYTES) {
        reply->too_large = true;
        return 0;
    }
    reply->body.append(data, n);
    return n;
}

// A return of 0 at end of file ends the body. An interrupted read is retried, and any other read
// error aborts the upload.
std::size_t on_body_wanted(char* buffer, std::size_t size, std::size_t count, void* user) {
    int fd = *static_cast<int*>(user);
    for (;;) {
        ssize_t n = ::read(fd, buffer, size * count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

// Called when libcurl must send the body again. The origin values passed in are the SEEK_*
// constants lseek takes. On failure, libcurl gives up rather than sending a wrongly positioned
// body.
int on_rewind(void* user, curl_off_t offset, int origin) {
    int fd = *static_cast<int*>(user);
    return ::lseek(fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// Checks come first (libcurl present, URL parses, credentials allowed), then every option, and
// nothing is sent unless all options took. A failure is classified from the transport result, the
// HTTP status and the proxy's CONNECT answer.
HttpResult<std::string> perform(Request request) {
    const CurlApi* curl = curl_api();
    auto parsed = parse_url(request.url);
    if (!curl || !parsed) return std::unexpected(builder_error());
    if (auto refusal = refuse_insecure_base_url(request.url)) return std::unexpected(HttpError(*refusal));

    CurlPtr<CURL> handle(curl->easy_init());
    if (!handle) return std::unexpected(builder_error());
    CURL* h = handle.get();
    bool ok = true;
    // The && short-circuits, so after the first rejected option no further setopt runs. The check
    // before the transfer turns that into a builder error.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl->easy_setopt(h, option, value) == CURLE_OK; };

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, parsed->scheme.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.request.count()));
    // Redirects are never followed: the credentials stay with the configured service.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.user.c_str());
    set(CURLOPT_PASSWORD, request.password.c_str());

    // Only the compiled-in roots: no certificate file, directory or variable of the machine.
    const std::string* test_trust = TEST_TRUST.load(std::memory_order_acquire);
    std::string_view roots = test_trust ? std::string_view(*test_trust) : compiled_in_ca_bundle();
    // With CURL_BLOB_NOCOPY, libcurl reads the roots in place, so they must outlive the handle.
    // The compiled-in bundle is static data, and the test string is never freed.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // Plain http carries the credentials in clear, so it goes straight to the
    // (loopback) service, whatever proxy the environment names. https may use
    // a proxy only as a tunnel: the proxy never sees or answers the requests.
    std::string scheme = parsed->scheme;
    // Lowercased so that "HTTPS" also gets the tunnel, and "HTTP" also bypasses proxies.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https")
        set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    else
        set(CURLOPT_PROXY, "");

    curl_slist* headers = nullptr;
    // A header name with nothing after the colon makes libcurl leave out the header it would add
    // itself. Removing Expect saves the 100-continue round trip before the upload.
    for (const char* line : {"Content-Type:", "Expect:"}) headers = curl->slist_append(headers, line);
    if (request.zero_length_header) headers = curl->slist_append(headers, "content-length: 0");
    CurlPtr<curl_slist> header_owner(headers);
    // A null list means an append failed, so the headers cannot be sent as intended.
    if (!headers) return std::unexpected(builder_error());
    set(CURLOPT_HTTPHEADER, headers);

    set(CURLOPT_POST, 1L);
    // Lives on this frame through easy_perform; the read and seek callbacks reach it through its
    // address.
    int body_fd = request.body ? request.body->get() : -1;
    if (request.body) {
        set(CURLOPT_READFUNCTION, &on_body_wanted);
        set(CURLOPT_READDATA, &body_fd);
        set(CURLOPT_SEEKFUNCTION, &on_rewind);
        set(CURLOPT_SEEKDATA, &body_fd);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        set(CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
    } else {
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE, 0L);
    }

    Reply reply;
    set(CURLOPT_WRITEFUNCTION, &on_reply_bytes);
    set(CURLOPT_WRITEDATA, &reply);
    if (!ok) return std::unexpected(builder_error());

    // The transfer result is not returned directly. The status and the proxy's CONNECT code are
    // read first, so they can decide how the failure is reported.
    CURLcode rc = curl->easy_perform(h);
    long status = 0;
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A tunnel the proxy would not open: whatever it answered is not the service's.
    long connect_status = 0;
    curl->easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    // Example: a proxy answering CONNECT with 407 fails the transfer; status becomes 0, and the
    // call reports "error sending request" instead of a service status.
    if (rc != CURLE_OK && connect_status != 0 && (connect_status < 200 || connect_status > 299)) status = 0;
    const bool error_status = status >= 400 && status <= 599;
    auto status_error = [&] {
        const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
        return HttpError(std::string(kind) + " (" + status_text(static_cast<int>(status)) + ") for url (" +
                             redact_url(request.url) + ")",
                         static_cast<int>(status));
    };
    // Order of precedence: an error status first, then a too-large reply or any other answered
    // transfer as a body error, then a URL libcurl could not use as a builder error, and otherwise
    // a send error naming the redacted URL.
    if (rc != CURLE_OK) {
        // An error status is judged before the body is read, as the service meant it.
        if (error_status) return std::unexpected(status_error());
        if (reply.too_large || status > 0) return std::unexpected(HttpError("request or response body error"));
        if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) return std::unexpected(builder_error());
        return std::unexpected(with_url("error sending request", request.url));
    }
    char* location = nullptr;
    // Redirects are not followed, so a 3xx carrying a Location is a failure. A 3xx without one
    // falls through and returns its body.
    if (status >= 300 && status < 400 && curl->easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location)
        return std::unexpected(with_url("error following redirect", request.url));
    if (error_status) return std::unexpected(status_error());
    return std::move(reply.body);
}

// Reads the job-creation object; records the first failure and stops there.
class CreateJobReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // depth_ is 0 before the top object, 1 inside it, and higher inside nested values. A callback
    // returning false stops the parse, which read_json reports as a decode error.
    bool null() override { return value(Kind::Null, {}); }
    bool boolean(bool) override { return value(Kind::Other, {}); }
    bool number_integer(number_integer_t) override { return value(Kind::Other, {}); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, {}); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, {}); }
    bool string(string_t& s) override { return value(Kind::String, s); }
    bool binary(binary_t&) override { return value(Kind::Other, {}); }
    // An object as a member's value goes through value(): it fails under "id" or "download_key"
    // and is skipped elsewhere. Deeper objects are only counted.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            is_object_ = true;
        } else if (depth_ == 1 && !value(Kind::Other, {})) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // A top-level array reaches value() at depth 0 and fails. A member array is judged like an
        // object; deeper arrays are only counted.
        if (depth_ <= 1 && !value(Kind::Other, {})) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Only the top object's keys count, and the set makes a repeated key fail. Nested keys are
    // ignored, so {"a":{"id":"…"}} sets no id.
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        if (!keys_.insert(k).second) return false;
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // A missing or null download_key gives none; the id is required.
    std::optional<CreateJobResult> result() const {
        if (!is_object_ || !id_) return std::nullopt;
        return CreateJobResult{*id_, download_key_};
    }

private:
    enum class Kind { Null, String, Other };

    // A value at the top or directly under a key of the object.
    bool value(Kind kind, const std::string& text) {
        // Example: a body of "x" or 5 reaches here at depth 0 and fails, as it is not an object.
        if (depth_ == 0) return false;  // not an object
        if (depth_ > 1) return true;    // inside a skipped value
        // Only a string parsing as a UUID is accepted; null, numbers and containers fail.
        if (key_ == "id") {
            if (kind != Kind::String) return false;
            id_ = Uuid::parse(text);
            return id_.has_value();
        }
        if (key_ == "download_key") {
            // Null is allowed and leaves the key absent; any other non-string fails.
            if (kind == Kind::Other) return false;
            if (kind == Kind::String) {
                // The key is shown to the user: anything but a short run of
                // visible characters is not a key.
                if (!is_download_key(text)) return false;
                download_key_ = text;
            }
        }
        return true;
    }

    int depth_ = 0;
    bool is_object_ = false;
    std::set<std::string> keys_;
    std::string key_;
    std::optional<Uuid> id_;
    std::optional<std::string> download_key_;
};

// Accepts exactly one top-level null or string.
class UploadReplyReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Only null and a string return true, so any container, boolean or number stops the parse.
    bool null() override { return true; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool key(string_t&) override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

template <class Reader>
bool read_json(std::string_view body, Reader& reader) {
    try {
        // Strict mode makes anything after the single value a parse error. An empty body is a
        // parse error too. Any exception during parsing also counts as a failed decode.
        return nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                         /*strict=*/true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Closes its own descriptor before taking the other's. The other is left at -1, so its destructor
// closes nothing.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Needs 36 characters with hyphens at offsets 8, 13, 18 and 23. Pairs of hex digits in either case
// fill the 16 bytes, and no pair straddles a hyphen. Example: "0A" gives hi 0 and lo 10, which is
// byte 0x0A.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid out;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

// Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout. Any case accepted by parse comes
// back lower-case.
std::string Uuid::to_string() const {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 15];
    }
    return out;
}

std::string status_text(int code) {
    const char* reason = reason_phrase(code);
    return std::to_string(code) + " " + (reason ? reason : "<unknown status code>");
}

std::optional<std::string> refuse_insecure_base_url(std::string_view base_url) {
    auto parsed = parse_url(std::string(base_url));
    if (!parsed) return std::nullopt;
    std::string scheme = parsed->scheme;
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https" || (scheme == "http" && is_loopback_host(parsed->host))) return std::nullopt;
    return "refusing to send credentials to the report service at " + redact_url(base_url) +
           ": its URL must use https (plain http is accepted only for a loopback address)";
}

// The parse check runs first, so an unparsable URL reports "builder error" rather than a refusal.
std::optional<std::string> unusable_base_url(std::string_view base_url) {
    if (!parse_url(std::string(base_url))) return builder_error().message();
    return refuse_insecure_base_url(base_url);
}

// Appended as given: a base ending in "/" yields "//v1/jobs/create".
std::string create_job_url(std::string_view base_url) { return std::string(base_url) + "/v1/jobs/create"; }

std::string report_url(std::string_view base_url, const Uuid& job_id) {
    return std::string(base_url) + "/v1/jobs/" + job_id.to_string() + "/report";
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t authority = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

HttpResult<CreateJobResult> decode_create_job(std::string_view body) {
    CreateJobReader reader;
    if (!read_json(body, reader)) return std::unexpected(decode_error());
    auto result = reader.result();
    if (!result) return std::unexpected(decode_error());
    return *result;
}

HttpResult<void> decode_upload_reply(std::string_view body) {
    UploadReplyReader reader;
    if (!read_json(body, reader)) return std::unexpected(decode_error());
    return {};
}

HttpResult<CreateJobResult> register_job(std::string base_url, std::string api_access_key,
                                         std::string api_access_secret, Timeouts timeouts) {
    // No body, so perform sends an empty POST.
    auto reply = perform(Request{.url = create_job_url(base_url),
                                 .user = api_access_key,
                                 .password = api_access_secret,
                                 .timeouts = timeouts});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return decode_create_job(*reply);
}

HttpResult<void> upload_report(std::string base_url, std::string api_access_key, std::string api_access_secret,
                               Uuid job_id, std::optional<OwnedFd> f, Timeouts timeouts) {
    Request request{.url = report_url(base_url, job_id),
                    .user = api_access_key,
                    .password = api_access_secret,
                    .timeouts = timeouts};
    if (f) {
        // The whole file, wherever its position was left.
        if (::lseek(f->get(), 0, SEEK_SET) < 0) return std::unexpected(HttpError(brennovar::Error::last_os().message()));
        struct stat st{};
        if (::fstat(f->get(), &st) != 0) return std::unexpected(HttpError(brennovar::Error::last_os().message()));
        // The declared length is the size at this moment.
        request.body_size = static_cast<std::uint64_t>(st.st_size);
        request.body = std::move(f);
    } else {
        // No file: an empty body, with "content-length: 0" set explicitly.
        request.zero_length_header = true;
    }
    auto reply = perform(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return decode_upload_reply(*reply);
}

namespace testing {

// The release store pairs with perform's acquire load, so a request sees the string's full
// contents. A replaced string is kept alive, because a running request may still point at it.
void trust_only_for_tests(std::string pem) { TEST_TRUST.store(new std::string(std::move(pem)), std::memory_order_release); }

}  // namespace testing

}  // namespace vqt_client::api
