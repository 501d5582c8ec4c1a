// Images on a web server: an http:// or https:// URL opens as a device that
// reads by Range requests (http_device.cpp). Internal to the host and the
// command.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace host {

class Device;

// How images on web servers are fetched, for the whole process; set before
// the first URL is opened (the command's -o timeout=, retries=, insecure,
// cache= and --cache).
struct HttpOptions {
    int timeoutSeconds = 30;   // to connect, and the longest a transfer may stall
    int retries = 3;           // further tries of a dropped connection or a 5xx answer
    bool insecure = false;     // TLS certificates and host names not verified
    std::string cacheDir;      // blocks fetched kept here, when not empty
};
void SetHttpOptions(const HttpOptions& options);
HttpOptions GetHttpOptions();

// Whether `path` names an image on a web server.
bool IsHttpUrl(const std::string& path);

// `url` with the password of its user part masked ("https://me:***@host/x"),
// for every message, log line and mount source that shows it.
std::string MaskUrl(const std::string& url);

// Opens the image at `url`: the first request learns its size and validator
// and whether the server serves ranges. Every device of one URL in a
// process shares one connection pool. On failure returns -errno with the
// reason in *why ("not found on the server", "the server does not serve
// byte ranges").
int OpenHttpDevice(const std::string& url, std::unique_ptr<Device>* out, std::string* why);

// Loads libcurl, once: false with the reason when it cannot be had
// (host/curl_library.cpp).
bool LoadCurl(std::string* why);

// What `isofs info` shows of an image on a web server: lines of "Name: value"
// (the server, the size, whether ranges are served, the validator). Empty
// when `url` has not been opened.
std::vector<std::pair<std::string, std::string>> HttpDescription(const std::string& url);

// The reason the calling thread's last failed device read gave (an HTTP
// answer, a timeout, an image changed on the server), taken and forgotten;
// empty when there was none.
std::string TakeDeviceFailure();
void NoteDeviceFailure(const std::string& reason);

}  // namespace host
