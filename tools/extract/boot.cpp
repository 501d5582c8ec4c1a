// The boot images of `isofs extract --boot` (see boot.h), read through the
// host's descriptor reader and written relative to the open target
// directory, each file created anew (O_EXCL, never through a link).
#include "tools/extract/boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/volume_descriptors.h"
#include "tools/common.h"
#include "tools/extract/output.h"

namespace isofs::extract {

namespace {

// Writes a disc's El Torito boot catalog and boot images out as separate files. The device is
// checked and opened and its descriptors are read before the target directory is made, so a disc
// that cannot be read or has no boot record leaves no directory behind. The catalog goes first,
// then one image per boot entry, each copied in pieces through one helper relative to the same
// directory descriptor. A failed file is reported and turns the exit status to failure, but the
// remaining files are still tried.
constexpr uint64_t kBlock = 2048;
constexpr size_t kPiece = size_t{1} << 20;

// The result becomes part of a file name. A platform without a name here gives two lowercase hex
// digits, zero-padded: 0x0a gives "0a".
std::string TypeName(uint8_t platform) {
    switch (platform) {
        case host::kPlatformX86: return "bios";
        case host::kPlatformEfi: return "uefi";
        case host::kPlatformPowerPc: return "ppc";
        case host::kPlatformMac: return "mac";
        default: {
            char text[8];
            std::snprintf(text, sizeof text, "%02x", platform);
            return text;
        }
    }
}

// Copies `length` bytes at `pos` of the disc into the new file `name`
// under `dir`. False when it failed (reported).
bool WriteImage(host::DiscReader& reader, int dir, const std::string& where, const std::string& name,
                uint64_t pos, uint64_t length) {
    // O_EXCL makes a name that already exists fail here, so the unlinkat calls below only follow a
    // file this call created.
    Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
        PrintError(where, std::string("cannot create the file: ") + std::strerror(errno));
        return false;
    }
    // No larger than the image needs; a length of 0 skips the loop and leaves an empty file.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kPiece)));
    for (uint64_t done = 0; done < length;) {
        // The last piece may be short: 2.5 MiB goes as 1 MiB, 1 MiB and 512 KiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        if (const host::status_t status = reader.Read(pos + done, buffer.data(), n); status != kern::kOk) {
            PrintError(where, "read failed at byte " + std::to_string(done) + ": " + host::StatusText(status));
            ::unlinkat(dir, name.c_str(), 0);
            return false;
        }
        if (const int err = WriteAll(out.get(), buffer.data(), n)) {
            PrintError(where, std::string("cannot write: ") + std::strerror(err));
            ::unlinkat(dir, name.c_str(), 0);
            return false;
        }
        done += n;
    }
    // Closed by hand because a delayed write error can surface only at close; release() keeps the
    // destructor from closing the descriptor again.
    if (::close(out.release()) != 0) {
        PrintError(where, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int ExtractBootImages(const std::string& image, const std::string& dir) {
    std::string reason;
    const std::string device = DevicePathOf(image);
    if (!host::CheckDevicePath(device, &reason)) {
        PrintError(image, reason);
        return kExitFailure;
    }
    std::unique_ptr<host::DiscReader> reader;
    host::VolumeDescriptors vd;
    host::status_t status = host::DiscReader::Open(device, &reader);
    if (status == kern::kOk)
        status = reader->Describe(&vd);
    if (host::IsNotAVolume(status)) {
        PrintError(image, "not an ISO 9660 volume");
        return kExitFailure;
    }
    if (status != kern::kOk) {
        PrintStatusError(image, status);
        return kExitFailure;
    }
    if (!vd.elTorito) {
        PrintError(image, "no El Torito boot record: the disc has no boot images");
        return kExitFailure;
    }
    // An existing path passes here whatever it is; O_DIRECTORY in the open below rejects one that
    // is not a directory.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        PrintError(dir, std::strerror(errno));
        return kExitFailure;
    }
    Fd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        PrintError(dir, std::strerror(errno));
        return kExitFailure;
    }
    int exit = kExitOk;
    const auto write = [&](const std::string& name, uint64_t block, uint64_t length) {
        const std::string where = dir + "/" + name;
        // Block numbers become byte positions: block 20 starts at byte 40960.
        if (!WriteImage(*reader, target.get(), where, name, block * kBlock, length))
            exit = kExitFailure;
    };
    // Written before the validity check, so a catalog that does not hold can still be inspected.
    write("eltorito_catalog.img", vd.catalogBlock, kBlock);
    if (!vd.catalogValid) {
        PrintError(image, "the boot catalog does not hold (no valid validation entry): no boot images");
        return kExitFailure;
    }
    bool cut = false;
    const std::vector<uint64_t> sizes = reader->BootImageSizes(vd, &cut);
    if (cut)
        PrintError(image, "the directory tree is larger than a disc's: boot images whose files were not "
                          "reached are as long as their entries load");
    // sizes runs parallel to bootEntries: the same index must name the same image in both.
    for (size_t i = 0; i < vd.bootEntries.size(); ++i) {
        const host::BootEntry& e = vd.bootEntries[i];
        write("eltorito_img" + std::to_string(e.number) + "_" + TypeName(e.platform) + ".img", e.loadBlock,
              sizes[i]);
    }
    return exit;
}

}  // namespace isofs::extract
