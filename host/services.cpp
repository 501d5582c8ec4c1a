// The small kernel services: the calling thread's error number, the byte
// swap, the heap and string routines, new_path, the block-cache hooks, status
// texts, what statuses mean to the programs above (the one place outside the
// module that reads its status codes) and the debug log behind dprintf.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"

namespace host {
namespace {

std::atomic<bool> gDebugEnabled{false};
std::atomic<int> gDebugFd{2};

// Text of the module's own statuses; null for the others.
const char* ModuleStatusText(status_t status) {
    switch (status) {
    case kern::kOk: return "No error";
    case kern::kNoMemory: return "Out of memory";
    case kern::kIoError: return "Input/output error";
    case kern::kBadValue: return "Invalid argument";
    case kern::kEntryNotFound: return "No such file or directory";
    case kern::kIsADirectory: return "Is a directory";
    case kern::kNotADirectory: return "Not a directory";
    case kern::kBadBlockSize: return "Invalid block size";
    case kern::kReadOnlyDevice: return "Read-only file system";
    case kern::kRawReadFailed: return "Raw device read failed";
    case kern::kBadData: return "Bad data on the volume";
    default: return nullptr;
    }
}

}  // namespace

bool IsHostError(status_t status) { return status < 0 && status > -4096; }

// The module answers a record with a relocation mark as unusable data, the
// one status no readable record gives.
bool IsHiddenRecord(status_t status) { return status == kern::kBadValue; }

bool IsNoEntry(status_t status) { return status == kern::kEntryNotFound; }

status_t LookupStatus(status_t status) { return IsHiddenRecord(status) ? kern::kEntryNotFound : status; }

// The module answers "invalid" for anything that holds no usable descriptor
// at sector 16, whatever the reason underneath.
bool IsNotAVolume(status_t status) { return status == kern::kBadValue; }

bool IsMissingData(status_t status) { return status == kern::kIoError; }

int ErrnoFromStatus(status_t status) {
    switch (status) {
    case kern::kOk: return 0;
    case kern::kNoMemory: return ENOMEM;
    case kern::kEntryNotFound: return ENOENT;
    case kern::kIsADirectory: return EISDIR;
    case kern::kNotADirectory: return ENOTDIR;
    case kern::kReadOnlyDevice: return EROFS;
    case kern::kIoError: return EIO;
    // -1 is the failed raw read, not EPERM; invalid requests and unusable
    // data look alike from the module (0x80000005), and on a read-only disc
    // unusable data is the likely one.
    case kern::kRawReadFailed:
    case kern::kBadValue:
    case kern::kBadBlockSize: return EIO;
    default: return IsHostError(status) ? -status : EIO;
    }
}

std::string StatusText(status_t status) { return kern::strerror(status); }

void SetDebugLog(bool enabled, int fd) {
    gDebugFd = fd;
    gDebugEnabled = enabled;
}

}  // namespace host

namespace kern {

status_t* _errnop() {
    thread_local status_t error = 0;
    return &error;
}

uint32_t __swap_int32(uint32_t value) { return __builtin_bswap32(value); }

int init_cache_for_device(int, int64_t) { return 0; }
int remove_cached_device_blocks(int, int) { return 0; }

status_t new_path(const char* path, char** copy) {
    if (!path || !copy)
        return kBadValue;
    char* text = ::strdup(path);
    if (!text)
        return kNoMemory;
    *copy = text;
    return kOk;
}

void* malloc(size_t size) { return ::malloc(size); }
void* calloc(size_t count, size_t size) { return ::calloc(count, size); }
void* realloc(void* p, size_t size) { return ::realloc(p, size); }
void free(void* p) { ::free(p); }
char* strdup(const char* s) { return ::strdup(s); }
void* memcpy(void* dst, const void* src, size_t n) { return ::memcpy(dst, src, n); }
char* strncpy(char* dst, const char* src, size_t n) { return ::strncpy(dst, src, n); }
int strncmp(const char* a, const char* b, size_t n) { return ::strncmp(a, b, n); }
char* strchr(const char* s, int c) { return const_cast<char*>(::strchr(s, c)); }

const char* strerror(status_t status) {
    if (const char* text = host::ModuleStatusText(status))
        return text;
    thread_local char buffer[96];
    if (host::IsHostError(status)) {
        // GNU strerror_r: returns either its own static text or the buffer.
        const char* text = ::strerror_r(-status, buffer, sizeof(buffer));
        if (text != buffer)
            std::snprintf(buffer, sizeof(buffer), "%s", text);
    } else {
        std::snprintf(buffer, sizeof(buffer), "Unknown status 0x%08x", static_cast<uint32_t>(status));
    }
    return buffer;
}

// One line to the debug log, with control characters (from disc names) shown
// as \xNN so they cannot move the terminal's cursor or colour the output.
int dprintf(const char* format, ...) {
    if (!host::gDebugEnabled.load(std::memory_order_relaxed))
        return 0;
    char stack[512];
    std::string heap;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(stack, sizeof(stack), format, args);
    va_end(args);
    if (n < 0)
        return 0;
    const char* text = stack;
    if (static_cast<size_t>(n) >= sizeof(stack)) {
        heap.resize(static_cast<size_t>(n) + 1);
        va_start(args, format);
        std::vsnprintf(heap.data(), heap.size(), format, args);
        va_end(args);
        text = heap.data();
    }
    size_t length = static_cast<size_t>(n);
    if (length > 0 && text[length - 1] == '\n')
        --length;
    std::string line;
    line.reserve(length + 1);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            line += escaped;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    // One write per line keeps lines from several threads whole.
    ssize_t written = ::write(host::gDebugFd.load(), line.data(), line.size());
    return written < 0 ? 0 : static_cast<int>(written);
}

}  // namespace kern
