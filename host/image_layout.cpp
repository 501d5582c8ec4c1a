// Where blocks lie in an image file (see image_layout.h).
#include "host/image_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "host/device.h"
#include "host/chd.h"
#include "host/disc_layout.h"

namespace host {

bool DescribeImageLayout(const std::string& path, ImageLayout* out, std::string* why) {
    ImageLayout layout;
    layout.file = path;
    if (IsChdFile(path)) {
        layout.positions = false;
        *out = layout;
        return true;
    }
    std::shared_ptr<const DiscLayout> disc;
    const int err = OpenLayout(path, &disc, why);
    if (err < 0 && err != -ENOTSUP)
        return false;
    if (err == 0) {
        layout.positions = false;
        // The file of the first data track that holds sectors: where its
        // block 0 would stand, its sectors' stride apart.
        for (const LayoutTrack& t : disc->tracks) {
            // A file with no path of its own (a CHD's frames, decompressed)
            // has no byte positions to give.
            if (!t.IsData() || t.file < 0 || disc->files[static_cast<size_t>(t.file)].path.empty())
                continue;
            layout.file = disc->files[static_cast<size_t>(t.file)].path;
            layout.positions = true;
            layout.sectorBytes = t.stride;
            const uint64_t back = static_cast<uint64_t>(std::max<int64_t>(t.start, 0)) * t.stride;
            layout.firstByte = t.offset >= back ? t.offset - back : 0;
            break;
        }
    }
    *out = layout;
    return true;
}

}  // namespace host
