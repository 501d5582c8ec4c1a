// Which reader a container file goes to, and the readers of cue sheets and
// of raw .bin images alone (the others have files of their own).
#include "host/containers.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "host/cue_sheet.h"
#include "host/device.h"

namespace host {
namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && ::strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

struct ReaderRow {
    const char* suffix;
    LayoutReader reader;
};
// One row per kind of container, by the name its files end in.
constexpr ReaderRow kReaders[] = {
    {".cue", ReadCueSheet},
    {".bin", ReadRawBin},
    {".ccd", ReadCloneCd},
    {".nrg", ReadNero},
    {".mds", ReadAlcohol},
};

// The data bytes of a WAVE file (its "data" chunk), for the length of the
// audio track it holds; the file's size when it is no WAVE file.
uint64_t AudioBytes(int fd, uint64_t size) {
    uint8_t head[12];
    if (ReadFully(fd, head, sizeof head, 0) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return size;
    uint64_t at = 12;
    for (int chunks = 0; chunks < 64 && at + 8 <= size; ++chunks) {
        uint8_t chunk[8];
        if (ReadFully(fd, chunk, sizeof chunk, static_cast<int64_t>(at)) != sizeof chunk)
            break;
        const uint64_t length = uint32_t{chunk[4]} | uint32_t{chunk[5]} << 8 | uint32_t{chunk[6]} << 16 |
                                uint32_t{chunk[7]} << 24;
        if (std::memcmp(chunk, "data", 4) == 0)
            return std::min(length, size - at - 8);
        at += 8 + length + (length & 1);
    }
    return size;
}

}  // namespace

LayoutReader LayoutReaderFor(const std::string& path) {
    for (const ReaderRow& row : kReaders)
        if (EndsWithNoCase(path, row.suffix))
            return row.reader;
    return nullptr;
}

int ReadContainerText(const std::string& path, size_t limit, std::string* text, std::string* why) {
    // Opened without waiting, as every path here: a FIFO would block open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        *why = std::strerror(err);
        return -err;
    }
    struct ::stat s {};
    if (::fstat(fd, &s) < 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return -EINVAL;
    }
    // One larger than the limit is refused as such, not cut and then
    // refused for what the cut made of it.
    std::string bytes(limit + 1, '\0');
    const long got = ReadFully(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (got < 0) {
        *why = std::strerror(static_cast<int>(-got));
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) > limit) {
        *why = "larger than " + std::to_string(limit / 1024) + " KiB";
        return -EINVAL;
    }
    bytes.resize(static_cast<size_t>(got));
    *text = std::move(bytes);
    return 0;
}

int ReadCueSheet(const std::string& path, DiscLayout* layout, std::string* why) {
    constexpr size_t kLargestCueSheet = 64 * 1024;
    std::string text, error;
    if (int err = ReadContainerText(path, kLargestCueSheet, &text, &error); err < 0) {
        *why = err == -EINVAL ? "unsupported cue sheet: " + error : error;
        return err;
    }
    CueSheet sheet;
    if (!ParseCueSheet(text, &sheet, &error)) {
        *why = "unsupported cue sheet: " + error;
        return -EINVAL;
    }
    std::vector<std::shared_ptr<ByteSource>> sources;
    std::vector<std::string> opened;
    std::vector<uint64_t> sizes;
    for (const CueFile& f : sheet.files) {
        std::string at;
        const int fd = OpenNamedFile(path, f.name, &at, why);
        if (fd < 0) {
            *why += " (the FILE of line " + std::to_string(f.line) + ")";
            return fd;
        }
        std::shared_ptr<ByteSource> source = NewFileSource(fd);
        sizes.push_back(f.binary ? source->Size() : AudioBytes(fd, source->Size()));
        opened.push_back(at);
        // An audio file is named and measured, never read.
        sources.push_back(f.binary ? std::move(source) : nullptr);
    }
    DiscLayout out;
    if (!CueSheetLayout(sheet, sizes, &out, &error)) {
        *why = "unsupported cue sheet: " + error;
        return -EINVAL;
    }
    out.path = path;
    for (size_t i = 0; i < out.files.size(); ++i) {
        out.files[i].path = opened[i];
        out.files[i].source = sources[i];
    }
    out.path.clear();   // FinishLayout's reasons go behind the prefix below
    if (!FinishLayout(&out, &error)) {
        *why = "unsupported cue sheet: " + error;
        return -EINVAL;
    }
    out.path = path;
    *layout = std::move(out);
    return 0;
}

int ReadRawBin(const std::string& path, DiscLayout* layout, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        *why = std::strerror(err);
        return -err;
    }
    struct ::stat s {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &s) < 0 || !S_ISREG(s.st_mode) || s.st_size % kRawSectorSize != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return -ENOTSUP;
    }
    const int mode = RawSectorMode(fd);
    if (mode == 0) {
        ::close(fd);
        return -ENOTSUP;
    }
    DiscLayout out;
    out.container = "raw image";
    LayoutFile file;
    file.name = path;
    file.path = path;
    file.source = NewFileSource(fd);
    out.files.push_back(std::move(file));
    LayoutTrack t;
    t.number = 1;
    t.mode = mode == 1 ? TrackMode::kMode1 : TrackMode::kMode2;
    t.format = SectorFormat::kRaw2352;
    t.stride = kRawSectorSize;
    t.file = 0;
    t.length = static_cast<uint32_t>(std::min<uint64_t>(s.st_size / kRawSectorSize, UINT32_MAX));
    // Where on the disc the track lies, by the address its sector 16
    // records: 0 for a whole disc, later for a data track or session kept
    // alone (a CD-Extra's data session), whose records address the disc's
    // blocks. An address that cannot be one (before the disc's start, a
    // header without the 2 s offset) leaves it at 0, and the checks say so.
    uint8_t header[16];
    if (ReadFully(fd, header, sizeof header, 16 * kRawSectorSize) == sizeof header) {
        auto bcd = [](uint8_t v) { return (v >> 4) < 10 && (v & 0xF) < 10 ? (v >> 4) * 10 + (v & 0xF) : -1; };
        const int m = bcd(header[12]), sec = bcd(header[13]), f = bcd(header[14]);
        if (m >= 0 && sec >= 0 && sec < 60 && f >= 0 && f < 75) {
            const int64_t at = (int64_t{m} * 60 + sec) * 75 + f - 150 - 16;
            if (at > 0)
                t.start = at;
        }
    }
    out.tracks.push_back(t);
    out.path = path;
    if (!FinishLayout(&out, why))
        return -EINVAL;
    *layout = std::move(out);
    return 0;
}

}  // namespace host
