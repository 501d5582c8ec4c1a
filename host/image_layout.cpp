// Where blocks lie in an image file (see image_layout.h).
#include "host/image_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "host/device.h"

namespace host {

namespace {

bool EndsWithNoCase(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

bool DescribeImageLayout(const std::string& path, ImageLayout* out, std::string* why) {
    ImageLayout layout;
    layout.file = path;
    if (EndsWithNoCase(path, ".cue")) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            *why = std::strerror(errno);
            return false;
        }
        constexpr size_t kLargestCueSheet = 64 * 1024;
        std::string text(kLargestCueSheet, '\0');
        const long got = ReadFully(fd, text.data(), text.size(), 0);
        ::close(fd);
        if (got < 0) {
            *why = std::strerror(static_cast<int>(-got));
            return false;
        }
        text.resize(static_cast<size_t>(got));
        CueSheet sheet;
        std::string error;
        if (!ParseCueSheet(text, &sheet, &error)) {
            *why = "unsupported cue sheet: " + error;
            return false;
        }
        layout.file = sheet.file;
        if (!layout.file.empty() && layout.file[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) layout.file = path.substr(0, slash + 1) + layout.file;
        }
        layout.sectorBytes = kRawSectorSize;
        layout.firstByte = uint64_t{sheet.startFrame} * kRawSectorSize;
    } else if (EndsWithNoCase(path, ".bin")) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct ::stat s;
        if (fd >= 0 && ::fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size % kRawSectorSize == 0 &&
            RawSectorMode(fd) != 0)
            layout.sectorBytes = kRawSectorSize;
        if (fd >= 0) ::close(fd);
    }
    *out = layout;
    return true;
}

}  // namespace host
