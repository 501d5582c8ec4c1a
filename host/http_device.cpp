// Images on a web server, read by Range requests with libcurl.
//
// The first request of a URL in a process (the probe) asks for the image's
// first 64 KiB: the answer gives the size (Content-Range), the validator (a
// strong ETag, else Last-Modified) and whether ranges are served at all.
// Redirects are followed there, and only there: the URL they end at is the
// one every later request goes to. Every later request sends the validator
// back with If-Range, so a server whose image changed answers with the whole
// new image (200), which is refused at its first byte: a read never mixes
// two versions of an image. Every answer is checked against what was asked
// (its range, the image's size, its ETag).
//
// Requests go out on a small pool of connections, kept alive and reused, so
// that the read-ahead's requests and a reader's own are on their way at
// once. A dropped connection or a 5xx answer is tried again, after a pause
// that doubles, a bounded number of times; what a dropped transfer did
// deliver is kept and only the rest asked for again. Everything an answer
// carries (headers, lengths, the body) is outside input: a body longer than
// asked, a range other than asked or a size that changed ends the read.
#include "host/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "host/device.h"
#include "host/host.h"

namespace host {
namespace {

constexpr size_t kProbeBytes = 64 * 1024;
// A server that ignores Range is still read when the whole image is this
// small: it is held in memory.
constexpr int64_t kWholeImageLimit = 16 * 1024 * 1024;
constexpr size_t kPoolSize = 6;
constexpr long kMaxRedirects = 10;
constexpr size_t kErrorBodyBytes = 1024;
constexpr size_t kCacheChunk = 64 * 1024;

std::mutex gOptionsMutex;
HttpOptions gOptions;

thread_local std::string tDeviceFailure;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

// Digits only, without overflow: false for anything else.
bool ParseUnsigned(const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

std::string Milliseconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// One answer as it arrives: its status line and the headers that matter,
// and where its body goes.
struct Answer {
    long status = 0;
    std::string reason;
    std::string etag;
    std::string lastModified;
    std::string location;
    bool hasRange = false;
    uint64_t rangeFirst = 0, rangeLast = 0;
    bool totalKnown = false;
    uint64_t total = 0;
    int64_t contentLength = -1;

    // The body of a 206: into buffer[0, capacity), from expectFirst on.
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    uint64_t expectFirst = 0;
    size_t got = 0;
    // The body of a 200 to a probe, when the image is small enough.
    std::vector<uint8_t> whole;
    bool acceptWhole = false;
    std::string errorBody;
    std::string refusal;   // why the body was refused (the transfer aborted)
    bool wholeRefused = false;   // a 200 with the whole image where a range was asked

    void Reset() { *this = Answer{buffer, capacity, expectFirst, acceptWhole}; }
    Answer() = default;
    Answer(uint8_t* b, size_t c, uint64_t f, bool w) : buffer(b), capacity(c), expectFirst(f), acceptWhole(w) {}
};

// "bytes FIRST-LAST/TOTAL", "bytes */TOTAL", "bytes FIRST-LAST/*".
void ParseContentRange(const std::string& value, Answer* a) {
    if (!StartsWithNoCase(value, "bytes "))
        return;
    const std::string rest = Trim(value.substr(6));
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return;
    const std::string range = rest.substr(0, slash), total = rest.substr(slash + 1);
    a->totalKnown = ParseUnsigned(total, &a->total);
    const size_t dash = range.find('-');
    if (dash != std::string::npos && ParseUnsigned(range.substr(0, dash), &a->rangeFirst) &&
        ParseUnsigned(range.substr(dash + 1), &a->rangeLast) && a->rangeFirst <= a->rangeLast)
        a->hasRange = true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    const std::string line(data, n);
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after a redirect, or a 100 Continue): start afresh.
        a->Reset();
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            uint64_t status = 0;
            const std::string rest = Trim(line.substr(space + 1));
            const size_t end = rest.find(' ');
            if (ParseUnsigned(rest.substr(0, end), &status) && status < 1000)
                a->status = static_cast<long>(status);
            if (end != std::string::npos)
                a->reason = Trim(rest.substr(end + 1));
        }
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return n;
    const std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "ETag") == 0)
        a->etag = value;
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0)
        a->lastModified = value;
    else if (strcasecmp(name.c_str(), "Content-Range") == 0)
        ParseContentRange(value, a);
    else if (strcasecmp(name.c_str(), "Location") == 0)
        a->location = value;
    else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        uint64_t length = 0;
        if (ParseUnsigned(value, &length) && length <= static_cast<uint64_t>(INT64_MAX))
            a->contentLength = static_cast<int64_t>(length);
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    if (a->status == 206) {
        if (!a->hasRange || a->rangeFirst != a->expectFirst) {
            a->refusal = "the server answered with another range than asked";
            return 0;
        }
        if (n > a->capacity - a->got) {
            a->refusal = "the server sent more than the range asked";
            return 0;
        }
        std::memcpy(a->buffer + a->got, data, n);
        a->got += n;
        return n;
    }
    if (a->status == 200) {
        if (!a->acceptWhole) {
            a->wholeRefused = true;
            return 0;
        }
        if (a->contentLength < 0 || a->contentLength > kWholeImageLimit ||
            a->whole.size() + n > static_cast<size_t>(a->contentLength)) {
            a->wholeRefused = true;
            return 0;
        }
        a->whole.insert(a->whole.end(), data, data + n);
        return n;
    }
    const size_t keep = std::min(n, kErrorBodyBytes - std::min(kErrorBodyBytes, a->errorBody.size()));
    a->errorBody.append(data, keep);
    return n;
}

// The server's words for an answer it refused: its reason phrase, else the
// first line of text in its body (markup left out).
std::string ServerWords(const Answer& a) {
    std::string words = a.reason;
    if (words.empty()) {
        std::string text;
        bool inTag = false;
        for (char c : a.errorBody) {
            if (c == '<') inTag = true;
            else if (c == '>') { inTag = false; text += ' '; }
            else if (!inTag) text += c;
        }
        std::string line;
        for (size_t i = 0; i < text.size();) {
            const size_t end = text.find('\n', i);
            line = Trim(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
            if (!line.empty()) break;
            if (end == std::string::npos) break;
            i = end + 1;
        }
        words = line.substr(0, 200);
    }
    std::string out;
    for (char c : words)
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    return out;
}

std::string StatusWords(const Answer& a) {
    if (a.status == 404 || a.status == 410)
        return "not found on the server";
    const std::string words = ServerWords(a);
    return "the server answered " + std::to_string(a.status) + (words.empty() ? "" : " " + words);
}

bool Transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::string CurlWords(CURLcode code, const char* detail, int timeout) {
    if (code == CURLE_OPERATION_TIMEDOUT)
        return "the server did not answer within " + std::to_string(timeout) + " s";
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return "too many redirects";
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
        return "redirected to a URL that is not http or https";
    return detail && *detail ? detail : curl_easy_strerror(code);
}

// ---- the disk cache ---------------------------------------------------------

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string Hex(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Blocks fetched, kept in a directory: one sparse file of the image's size
// and a map of one byte per 64 KiB chunk (1: held). Both are named by the
// URL and by the validator and size, so a new version of the image is a new
// entry, and the entries of the URL's other versions are removed when it is
// opened. Several processes may use one entry: a chunk's byte is set only
// after its bytes are written, and never cleared.
class DiskCache {
public:
    // The entry for this version of the image; null with the reason in
    // *why when the directory cannot hold one.
    static std::unique_ptr<DiskCache> Open(const std::string& dir, const std::string& url,
                                           const std::string& validator, uint64_t size, std::string* why) {
        if (validator.empty()) {
            *why = "the server sends no validator, so a change of the image could not be told";
            return nullptr;
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = std::strerror(errno);
            return nullptr;
        }
        const std::string urlKey = Hex(Fnv1a(url));
        const std::string name = urlKey + "-" + Hex(Fnv1a(validator + '\0' + std::to_string(size)));
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string entry = e->d_name;
                if (entry.starts_with(urlKey + "-") && !entry.starts_with(name + "."))
                    ::unlinkat(::dirfd(d), e->d_name, 0);
            }
            ::closedir(d);
        }
        auto cache = std::make_unique<DiskCache>();
        cache->chunks_ = (size + kCacheChunk - 1) / kCacheChunk;
        cache->size_ = size;
        cache->data_ = ::open((dir + "/" + name + ".img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        cache->map_ = ::open((dir + "/" + name + ".map").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct ::stat st;
        const bool ready = cache->data_ >= 0 && cache->map_ >= 0 &&
                           ::fstat(cache->data_, &st) == 0 &&
                           (static_cast<uint64_t>(st.st_size) >= size || ::ftruncate(cache->data_, static_cast<off_t>(size)) == 0) &&
                           ::fstat(cache->map_, &st) == 0 &&
                           (static_cast<uint64_t>(st.st_size) >= cache->chunks_ ||
                            ::ftruncate(cache->map_, static_cast<off_t>(cache->chunks_)) == 0);
        if (!ready) {
            *why = std::strerror(errno);
            return nullptr;
        }
        return cache;
    }
    ~DiskCache() {
        if (data_ >= 0) ::close(data_);
        if (map_ >= 0) ::close(map_);
    }

    // The chunks [first, last] all held: their bytes of [pos, pos+count) read.
    bool Read(uint64_t pos, uint8_t* buffer, size_t count) {
        const uint64_t first = pos / kCacheChunk, last = (pos + count - 1) / kCacheChunk;
        std::vector<uint8_t> held(static_cast<size_t>(last - first + 1));
        if (ReadFully(map_, held.data(), held.size(), static_cast<int64_t>(first)) != static_cast<long>(held.size()))
            return false;
        if (std::any_of(held.begin(), held.end(), [](uint8_t b) { return b != 1; }))
            return false;
        return ReadFully(data_, buffer, count, static_cast<int64_t>(pos)) == static_cast<long>(count);
    }
    // The whole chunks inside [pos, pos+count) (and the image's last one,
    // where the range reaches the end) written and marked held.
    void Write(uint64_t pos, const uint8_t* buffer, size_t count) {
        uint64_t chunk = (pos + kCacheChunk - 1) / kCacheChunk;
        for (;; ++chunk) {
            const uint64_t start = chunk * kCacheChunk;
            const uint64_t end = std::min(start + kCacheChunk, size_);
            if (start >= size_ || end > pos + count)
                break;
            const size_t n = static_cast<size_t>(end - start);
            if (::pwrite(data_, buffer + (start - pos), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n))
                return;
            const uint8_t one = 1;
            if (::pwrite(map_, &one, 1, static_cast<off_t>(chunk)) != 1)
                return;
        }
    }

private:
    int data_ = -1, map_ = -1;
    uint64_t chunks_ = 0, size_ = 0;
};

// ---- one image on a server ----------------------------------------------------

class HttpImage {
public:
    ~HttpImage() {
        std::lock_guard lock(mutex_);
        if (pid_ == ::getpid())
            for (CURL* h : free_)
                curl_easy_cleanup(h);
    }

    // The probe. 0, or -errno with the reason in *why.
    int Open(const std::string& url, std::string* why) {
        given_ = url;
        options_ = GetHttpOptions();
        CURL* handle = Take();
        if (!handle) {
            *why = "cannot start a transfer";
            return -ENOMEM;
        }
        Answer a(probe_, sizeof(probe_), 0, true);
        CURLcode code = CURLE_OK;
        std::string detail;
        for (int attempt = 0;; ++attempt) {
            a = Answer(probe_, sizeof(probe_), 0, true);
            code = Perform(handle, url, 0, kProbeBytes, /*probe=*/true, &a, &detail);
            const bool again = (code != CURLE_OK && Transient(code)) || (code == CURLE_OK && a.status >= 500);
            if (!again || attempt >= options_.retries)
                break;
            Pause(attempt);
        }
        char* effective = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            url_ = effective;
        else
            url_ = url;
        long version = 0;
        if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
            httpVersion_ = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2" : version == CURL_HTTP_VERSION_3 ? "HTTP/3" : "HTTP/1.1";
        Give(handle);
        if (a.wholeRefused) {
            *why = "the server does not serve byte ranges (it answered with the whole image)";
            return -EIO;
        }
        if (code != CURLE_OK) {
            *why = CurlWords(code, detail.c_str(), options_.timeoutSeconds);
            return code == CURLE_COULDNT_RESOLVE_HOST ? -ENOENT : -EIO;
        }
        if (a.status == 404 || a.status == 410) {
            *why = StatusWords(a);
            return -ENOENT;
        }
        if (a.status == 401 || a.status == 403) {
            *why = StatusWords(a);
            return -EACCES;
        }
        if (a.status == 200) {
            // No ranges, and the whole image arrived: it is small.
            whole_ = std::move(a.whole);
            size_ = whole_.size();
            ranges_ = false;
            kern::dprintf("http: %s: the server does not serve byte ranges; the whole image (%zu bytes) is held in memory\n",
                          MaskUrl(url_).c_str(), whole_.size());
            return 0;
        }
        if (a.status == 416) {
            // Nothing at byte 0: an empty image, when the server says so.
            if (!a.totalKnown) {
                *why = "the server does not say how large the image is";
                return -EIO;
            }
            size_ = a.total;
        } else if (a.status == 206) {
            if (!a.totalKnown || !a.hasRange || a.rangeFirst != 0) {
                *why = "the server does not say how large the image is";
                return -EIO;
            }
            size_ = a.total;
            probeLength_ = a.got;
        } else {
            *why = StatusWords(a);
            return -EIO;
        }
        if (!a.etag.empty() && !a.etag.starts_with("W/"))
            etag_ = a.etag;
        else if (!a.lastModified.empty())
            lastModified_ = a.lastModified;
        if (etag_.empty() && lastModified_.empty())
            kern::dprintf("http: %s: the server sends no validator; a change of the image is seen only by its size\n",
                          MaskUrl(url_).c_str());
        if (!options_.cacheDir.empty() && size_ > 0) {
            std::string unusable;
            cache_ = DiskCache::Open(options_.cacheDir, WithoutUser(url_), Validator(), size_, &unusable);
            if (!cache_)
                Notice(options_.cacheDir + ": nothing is kept in this cache: " + unusable);
        }
        if (cache_ && probeLength_ > 0)
            cache_->Write(0, probe_, probeLength_);
        return 0;
    }

    uint64_t Size() const { return size_; }

    long Read(int64_t pos, void* buffer, size_t count) {
        if (pos < 0)
            return -EINVAL;
        const uint64_t start = static_cast<uint64_t>(pos);
        if (start >= size_ || count == 0)
            return 0;
        count = static_cast<size_t>(std::min<uint64_t>({count, size_ - start, LONG_MAX}));
        auto* out = static_cast<uint8_t*>(buffer);
        if (!ranges_) {
            std::memcpy(out, whole_.data() + start, count);
            return static_cast<long>(count);
        }
        // What the probe brought is never asked for again.
        if (start < probeLength_) {
            const size_t held = std::min(count, static_cast<size_t>(probeLength_ - start));
            std::memcpy(out, probe_ + start, held);
            if (held == count)
                return static_cast<long>(count);
            const long rest = Read(static_cast<int64_t>(probeLength_), out + held, count - held);
            return rest < 0 ? rest : static_cast<long>(held) + rest;
        }
        if (cache_) {
            if (cache_->Read(start, out, count))
                return static_cast<long>(count);
            // What is fetched is whole chunks, so that it can be kept.
            const uint64_t from = start / kCacheChunk * kCacheChunk;
            const uint64_t to = std::min<uint64_t>(size_, (start + count + kCacheChunk - 1) / kCacheChunk * kCacheChunk);
            if (from != start || to != start + count) {
                std::vector<uint8_t> chunks(static_cast<size_t>(to - from));
                const int err = Fetch(from, chunks.data(), chunks.size());
                if (err < 0)
                    return err;
                cache_->Write(from, chunks.data(), chunks.size());
                std::memcpy(out, chunks.data() + (start - from), count);
                return static_cast<long>(count);
            }
        }
        const int err = Fetch(start, out, count);
        if (err < 0)
            return err;
        if (cache_)
            cache_->Write(start, out, count);
        return static_cast<long>(count);
    }

    std::vector<std::pair<std::string, std::string>> Description() const {
        std::vector<std::pair<std::string, std::string>> lines;
        lines.emplace_back("URL", MaskUrl(url_));
        lines.emplace_back("Server", Host(url_) + " (" + httpVersion_ + ")");
        lines.emplace_back("Size", std::to_string(size_) + " bytes");
        lines.emplace_back("Ranges", ranges_ ? "served" : "not served (the image is held in memory)");
        lines.emplace_back("Validator", !etag_.empty()            ? "ETag " + etag_
                                        : !lastModified_.empty() ? "Last-Modified " + lastModified_
                                                                 : "none (a change is seen only by the size)");
        return lines;
    }

private:
    static std::string WithoutUser(const std::string& url) {
        const size_t scheme = url.find("://");
        if (scheme == std::string::npos)
            return url;
        const size_t hostStart = scheme + 3;
        const size_t pathStart = url.find_first_of("/?#", hostStart);
        const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
        if (at == std::string::npos || at < hostStart)
            return url;
        return url.substr(0, hostStart) + url.substr(at + 1);
    }
    static std::string Host(const std::string& url) {
        const std::string plain = WithoutUser(url);
        const size_t scheme = plain.find("://");
        const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t end = plain.find_first_of("/?#", hostStart);
        return plain.substr(hostStart, end == std::string::npos ? std::string::npos : end - hostStart);
    }
    std::string Validator() const { return !etag_.empty() ? etag_ : lastModified_; }

    void Pause(int attempt) const {
        const int ms = std::min(4000, 250 << std::min(attempt, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // [start, start + count) of the image into `out`, which lies inside it:
    // 0, or -EIO with the reason noted for the calling thread.
    int Fetch(uint64_t start, uint8_t* out, size_t count) {
        CURL* handle = Take();
        if (!handle) {
            NoteDeviceFailure("cannot start a transfer");
            return -ENOMEM;
        }
        size_t done = 0;
        std::string failure;
        for (int attempt = 0; done < count;) {
            Answer a(out + done, count - done, start + done, false);
            std::string detail;
            const CURLcode code = Perform(handle, url_, start + done, count - done, false, &a, &detail);
            // Bytes of the asked range that did arrive are good whatever
            // ended the transfer: If-Range made sure they are this image's.
            if (a.status == 206 && a.hasRange && a.rangeFirst == start + done && a.totalKnown && a.total == size_ &&
                (etag_.empty() || a.etag.empty() || a.etag == etag_))
                done += a.got;
            if (done == count)
                break;
            if (a.wholeRefused || a.status == 200 || (a.status == 206 && a.totalKnown && a.total != size_) ||
                (a.status == 206 && !etag_.empty() && !a.etag.empty() && a.etag != etag_)) {
                failure = "the image changed on the server";
                break;
            }
            if (!a.refusal.empty()) {
                failure = a.refusal;
                break;
            }
            const bool serverError = code == CURLE_OK && a.status >= 500;
            if (code == CURLE_OK && !serverError && a.status != 206) {
                failure = a.status == 416 ? "the image changed on the server" : StatusWords(a);
                break;
            }
            if (code != CURLE_OK && !Transient(code)) {
                failure = CurlWords(code, detail.c_str(), options_.timeoutSeconds);
                break;
            }
            if (attempt >= options_.retries) {
                failure = serverError ? StatusWords(a) : CurlWords(code, detail.c_str(), options_.timeoutSeconds);
                if (options_.retries > 0)
                    failure += " (after " + std::to_string(options_.retries + 1) + " tries)";
                break;
            }
            if (code == CURLE_OK && a.status == 206 && a.got == 0) {
                failure = "the server sent an empty range";
                break;
            }
            Pause(attempt++);
        }
        Give(handle);
        if (done < count) {
            NoteDeviceFailure(failure.empty() ? "the server sent less than asked" : failure);
            return -EIO;
        }
        return 0;
    }

    CURLcode Perform(CURL* h, const std::string& url, uint64_t first, size_t count, bool probe, Answer* a,
                     std::string* detail) {
        curl_easy_reset(h);
        char error[CURL_ERROR_SIZE] = "";
        const std::string range = std::to_string(first) + "-" + std::to_string(first + count - 1);
        curl_slist* headers = nullptr;
        const std::string validator = Validator();
        if (!probe && !validator.empty())
            headers = curl_slist_append(headers, ("If-Range: " + validator).c_str());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, a);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, a);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, probe ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.timeoutSeconds));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.timeoutSeconds));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "isofs");
        if (options_.insecure) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        const auto began = std::chrono::steady_clock::now();
        const CURLcode code = curl_easy_perform(h);
        curl_slist_free_all(headers);
        *detail = error;
        kern::dprintf("http: GET %s bytes=%s: %s, %zu bytes, %s\n", MaskUrl(url).c_str(), range.c_str(),
                      code == CURLE_OK || a->status != 0 ? std::to_string(a->status).c_str() : curl_easy_strerror(code),
                      a->status == 206 ? a->got : a->whole.size(),
                      Milliseconds(std::chrono::steady_clock::now() - began).c_str());
        return code;
    }

    // A connection of the pool, waiting while all are in use. A process
    // forked from the one that made them (a mount's server going into the
    // background) leaves the parent's alone and makes its own.
    CURL* Take() {
        std::unique_lock lock(mutex_);
        if (pid_ != ::getpid()) {
            // Their connections are the parent's: kept from cleanup, and
            // reachable, as a leak checker would otherwise take them for one.
            static std::vector<CURL*>* parents = new std::vector<CURL*>;
            parents->insert(parents->end(), free_.begin(), free_.end());
            free_.clear();
            made_ = 0;
            pid_ = ::getpid();
        }
        available_.wait(lock, [&] { return !free_.empty() || made_ < kPoolSize; });
        if (!free_.empty()) {
            CURL* h = free_.back();
            free_.pop_back();
            return h;
        }
        CURL* h = curl_easy_init();
        if (h)
            ++made_;
        return h;
    }
    void Give(CURL* h) {
        std::lock_guard lock(mutex_);
        if (pid_ != ::getpid())
            return;
        free_.push_back(h);
        available_.notify_one();
    }

    std::string given_, url_;
    std::string httpVersion_ = "HTTP/1.1";
    HttpOptions options_;
    uint64_t size_ = 0;
    bool ranges_ = true;
    std::vector<uint8_t> whole_;
    uint8_t probe_[kProbeBytes];
    size_t probeLength_ = 0;
    std::string etag_, lastModified_;
    std::unique_ptr<DiskCache> cache_;

    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<CURL*> free_;
    size_t made_ = 0;
    pid_t pid_ = ::getpid();
};

class HttpDevice : public Device {
public:
    HttpDevice(std::shared_ptr<HttpImage> image, uint64_t key) : image_(std::move(image)), key_(key) {}
    long ReadPos(int64_t pos, void* buffer, size_t count) override { return image_->Read(pos, buffer, count); }
    int Stat(kern::stat* st) override {
        *st = {};
        st->st_ino = key_;
        st->st_mode = kern::kTypeRegular | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<int64_t>(image_->Size());
        st->st_blksize = 64 * 1024;
        return 0;
    }

private:
    std::shared_ptr<HttpImage> image_;
    uint64_t key_;
};

// Every URL opened in this process, for its life: a command opens its image
// several times (the check, the volume, the descriptor set), and each is
// one probe less.
std::mutex gImagesMutex;
std::map<std::string, std::shared_ptr<HttpImage>> gImages;

}  // namespace

void SetHttpOptions(const HttpOptions& options) {
    std::lock_guard lock(gOptionsMutex);
    gOptions = options;
}

HttpOptions GetHttpOptions() {
    std::lock_guard lock(gOptionsMutex);
    return gOptions;
}

bool IsHttpUrl(const std::string& path) {
    return StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://");
}

std::string MaskUrl(const std::string& url) {
    if (!IsHttpUrl(url))
        return url;
    const size_t hostStart = url.find("://") + 3;
    const size_t pathStart = url.find_first_of("/?#", hostStart);
    const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at == std::string::npos || at < hostStart)
        return url;
    const size_t colon = url.find(':', hostStart);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

int OpenHttpDevice(const std::string& url, std::unique_ptr<Device>* out, std::string* why) {
    if (!LoadCurl(why))
        return -ELIBACC;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::lock_guard lock(gImagesMutex);
    auto it = gImages.find(url);
    if (it == gImages.end()) {
        auto image = std::make_shared<HttpImage>();
        if (const int err = image->Open(url, why); err < 0)
            return err;
        it = gImages.emplace(url, std::move(image)).first;
    }
    *out = std::make_unique<HttpDevice>(it->second, Fnv1a(url));
    return 0;
}

std::vector<std::pair<std::string, std::string>> HttpDescription(const std::string& url) {
    std::lock_guard lock(gImagesMutex);
    auto it = gImages.find(url);
    return it == gImages.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second->Description();
}

std::string TakeDeviceFailure() {
    std::string reason = std::move(tDeviceFailure);
    tDeviceFailure.clear();
    return reason;
}

void NoteDeviceFailure(const std::string& reason) { tDeviceFailure = reason; }

}  // namespace host
