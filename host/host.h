// The userland kernel: it loads a file-system module, implements the kernel
// services the module calls (kernel/kernel.h), keeps the mount
// table and the node registry, and resolves paths the way a kernel does, one
// fs_walk per component. The CLI, the FUSE front end, the fuzz target and the
// benchmarks all reach the module through this interface only.
//
// Every call here is safe from several threads at once. The host never holds
// one of its locks while it calls into the module, because the module calls
// back (get_vnode from inside fs_walk).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/options.h"
#include "kernel/kernel.h"

namespace host {

using kern::status_t;

// ---- statuses ------------------------------------------------------------

// Host error numbers travel as negative statuses: -errno.
inline status_t StatusFromErrno(int err) { return -err; }
// The errno that best describes a status (ENOENT for no entry, EIO for bad
// data, ...), for the FUSE edge and for messages.
int ErrnoFromStatus(status_t status);
// Text of a status: the module's own codes by name, host errors by strerror.
std::string StatusText(status_t status);

// What the module's statuses mean to the programs above the host; nothing
// outside host/ compares a status with the module's codes.
//
// A host error number (-errno, the failed raw read among them): the device
// or the host failed, not the disc's data.
bool IsHostError(status_t status);
// The status of a record that carries a relocation mark, from fs_readdir or
// from get_vnode of its NodeId: the directory it held is shown at its
// placeholder elsewhere, so the record stands for no entry.
bool IsHiddenRecord(status_t status);
// A lookup that found no entry of that name.
bool IsNoEntry(status_t status);
// A path lookup that failed: a miss that ended on a record that does not
// decode (a relocation mark, as often as not) is a miss like any other,
// "no entry"; every other status stays as it is.
status_t LookupStatus(status_t status);
// fs_mount's refusal of a device that holds no usable volume descriptor.
bool IsNotAVolume(status_t status);
// The device ended before data the volume records (a cut image): from the
// module for a directory or a record, from Volume::Read for a file. EIO.
bool IsMissingData(status_t status);

// A read that the device ended before the module asked it to (a cut image,
// a drive that stops early). The module reports what this causes as
// kern::kIoError; the host keeps the last one each thread met, so that the
// message for that failure can say what is missing. Blocks of 2048 bytes.
struct ShortRead {
    uint64_t block = 0;          // the first block the device did not deliver
    uint64_t deviceBlocks = 0;   // the device's size: it ends at this block
};
// Takes the calling thread's last short read, if it met one, and forgets it.
bool TakeShortRead(ShortRead* out);

// A read that failed on a sector the image holds: one whose check failed
// (sync, header address, EDC), one in an audio track, one before where a
// cut image starts. The host keeps the last one each thread met, as it
// keeps short reads.
struct BadSector {
    uint64_t block = 0;   // the disc address
    std::string why;      // "its EDC does not match (...)"
};
// Takes the calling thread's last bad sector, if it met one, and forgets it.
bool TakeBadSector(BadSector* out);

// ---- notices ---------------------------------------------------------------

// What a reading leaves out of a disc or serves as it is, said once: goes
// to standard error as "isofs: TEXT" unless another sink is set (null puts
// the default back).
void SetNoticeSink(void (*sink)(const std::string& text));
void Notice(const std::string& text);

// ---- debug log -----------------------------------------------------------

// The module's dprintf lines go nowhere unless enabled; when enabled they go
// to standard error (or the given descriptor), with control characters from
// disc names escaped.
void SetDebugLog(bool enabled, int fd = 2);

// ---- module loading ------------------------------------------------------

struct Module {
    void* handle = nullptr;            // dlopen handle, null for a linked-in table
    const kern::FsEntry* ops = nullptr;
    std::string path;
    ~Module();
};

// Loads the module at `path` with dlopen, checks api_version == 2 and takes
// fs_entry. On failure returns null and says why in *error.
std::shared_ptr<const Module> LoadModule(const std::string& path, std::string* error);
// A module whose table is linked into this program (unit tests, fuzzing).
std::shared_ptr<const Module> LinkedModule(const kern::FsEntry* ops);
// Where to find the module when the caller names none (--module, which is
// stronger, is the command's): $ISOFS_MODULE, else iso9660.so beside the
// running binary (a build tree), else relative to it as installed
// (../lib/<multiarch>/isofs/ or ../lib/isofs/, wherever the tree was put),
// else in the library directory the build was configured for.
std::string DefaultModulePath();

// ---- devices -------------------------------------------------------------

// Makes `data` available to kern::open under `name` (for in-memory images:
// fuzzing, crafted discs). The bytes are not copied and must outlive every
// volume mounted from them.
void RegisterMemoryDevice(const std::string& name, const uint8_t* data, size_t size);
void UnregisterMemoryDevice(const std::string& name);

// How the host reads the image at `path`, set before it is mounted and
// kept for every later open of that path in this process.
struct ImageReading {
    bool checkSectors = true;   // sync, header and EDC of raw sectors (-o noedc clears it)
    // The disc address of the image's first block: a session cut out of its
    // disc, whose records address blocks of the whole disc.
    int64_t firstBlock = 0;
};
void SetImageReading(const std::string& path, const ImageReading& reading);
ImageReading ImageReadingOf(const std::string& path);

// Checks, before mounting, that `path` names something a volume can be
// mounted from; on refusal returns false with a one-line reason
// ("No such file or directory", "is a directory", "unsupported cue sheet:
// ..."). A .cue sheet is accepted when it names one .bin of MODE1/2352 or
// MODE2/2352 tracks.
bool CheckDevicePath(const std::string& path, std::string* reason);

// ---- volumes and nodes ---------------------------------------------------

class Volume;

// One reference on a live node, given back when the handle dies.
class Node {
public:
    Node() = default;
    Node(Node&& other) noexcept;
    Node& operator=(Node&& other) noexcept;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    explicit operator bool() const { return volume_ != nullptr; }
    uint64_t id() const { return id_; }
    void* data() const { return data_; }   // the module's node record
    Node Clone() const;                    // takes a further reference
    void Reset();

private:
    friend class Volume;
    Node(Volume* volume, uint64_t id, void* data, bool own = false)
        : volume_(volume), id_(id), data_(data), own_(own) {}
    Volume* volume_ = nullptr;
    uint64_t id_ = 0;
    void* data_ = nullptr;
    bool own_ = false;   // a record outside the node table (Volume::LoadNode)
};

// Under the names reading (kHostNames), a name as the listing shows it: a
// plain ISO 9660 name without an extension loses its separator dot
// ("README." is README). Otherwise the name as the module gives it.
std::string ShownName(const Reading& reading, std::string name);
// Under the names reading, a link target as shown: a link to "." or ".."
// (which the module gives as "./" and "../") reads "." or "..".
std::string ShownLinkTarget(const Reading& reading, std::string target);

// Whether an inode number is a shared one (Volume::Stat under the links
// reading), which no record's NodeId is.
bool IsSharedInode(uint64_t ino);

struct DirEntry {
    std::string name;   // d_name up to its NUL
    uint64_t id = 0;    // d_ino: the entry's NodeId
};

// What one step of a listing met.
enum class Listed {
    kEntry,         // an entry, in *entry
    kEnd,           // the end of the listing
    kHidden,        // a record carrying a relocation mark: no entry, the listing goes on
    kUndecodable,   // a record that does not decode: the listing goes on past it
    kDeviceError,   // the device failed (or the reader is not open): the listing cannot go on
};

struct ListingStep {
    Listed outcome = Listed::kEnd;
    status_t status = 0;   // fs_readdir's status: 0 for an entry and for the end
};

// An open directory listing (fs_opendir ... fs_free_dircookie).
class DirReader {
public:
    DirReader() = default;
    DirReader(DirReader&&) noexcept;
    DirReader& operator=(DirReader&&) noexcept;
    ~DirReader();
    // The next record of the listing; *entry is written for an entry only.
    ListingStep Next(DirEntry* entry);
    status_t Rewind();

private:
    friend class Volume;
    Volume* volume_ = nullptr;
    Node dir_;
    void* cookie_ = nullptr;
};

struct LinkPolicy {
    bool followLast = false;  // follow a link in the last component too
};

inline constexpr int kMaxLinksFollowed = 40;
// Status for a path that follows more than kMaxLinksFollowed links.
inline constexpr status_t kTooManyLinks = -40;   // -ELOOP

class Volume {
public:
    // Mounts `device` with `module`; on failure returns null and the status.
    // `options` are the module's option bits (host/options.h), 0 for the
    // standard reading.
    static std::unique_ptr<Volume> Mount(std::shared_ptr<const Module> module,
                                         const std::string& device, status_t* status,
                                         uint32_t options = 0);
    // The same with a whole reading: the module's option bits and what the
    // host adds over its answers (host/options.h); `sessionStart` is the
    // first block of the session whose volume is read (host/sessions.h's
    // PlaceVolume), 0 for the descriptors at block 16.
    static std::unique_ptr<Volume> Mount(std::shared_ptr<const Module> module,
                                         const std::string& device, status_t* status,
                                         const Reading& reading, uint32_t sessionStart = 0);
    // Releases every node still held, then fs_unmount.
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    int32_t id() const { return id_; }
    const Reading& reading() const { return reading_; }
    uint32_t sessionStart() const { return sessionStart_; }
    const kern::FsEntry& ops() const { return *module_->ops; }
    void* cookie() const { return cookie_; }
    uint64_t rootId() const { return rootId_; }

    // get_vnode as a handle: loads the node through fs_read_vnode if needed.
    status_t GetNode(uint64_t id, Node* out);
    // A node for one look, as a listing takes each of its entries: the
    // table's record when the node is live, else a record of the handle's
    // own, loaded through fs_read_vnode and given back through
    // fs_write_vnode with the handle, never entering the node table. A wide
    // listing then does no table work per entry and keeps no more records
    // than it holds. Clone() of such a handle takes the node from the table.
    status_t LoadNode(uint64_t id, Node* out);
    Node Root();

    // One fs_walk. When the found node is a link and followLink is set, the
    // link's target comes back in *linkTarget and *out stays empty.
    status_t Walk(const Node& dir, const std::string& name, bool followLink, Node* out,
                  std::string* linkTarget);
    // Resolves an absolute path inside the volume (relative paths are taken
    // from the root), following links in every component but the last, and
    // in the last too when asked. Relative targets resolve against the link's
    // directory, absolute ones against the root.
    status_t Resolve(const std::string& path, LinkPolicy policy, Node* out);

    // fs_rstat. Under the links reading a file whose records share its
    // data (the same extent and length, length not 0) has one inode number
    // for all of them (InodeOf), and a link count from Rock Ridge or else
    // the number of its names.
    status_t Stat(const Node& node, kern::stat* st);
    // A status record's times in seconds of 64 bits: under the dates
    // reading (kern::kMountWideTimes) the module gives their high parts in
    // st_rdev; otherwise they are the record's 32-bit fields.
    struct Times {
        int64_t access = 0, modify = 0, change = 0;
    };
    Times TimesOf(const kern::stat& st) const;
    // The node a shared inode number (one Stat gave) stands for: the first
    // record it was given to. A record's own NodeId stands for itself.
    uint64_t NodeIdOfInode(uint64_t ino);
    // The inode number a node was shown with: its shared number once Stat
    // gave it one, else its NodeId.
    uint64_t InodeOfNodeId(uint64_t id);
    status_t ReadLink(const Node& node, std::string* target);
    status_t OpenDir(const Node& dir, DirReader* out);
    // fs_open (then fs_close): whether the node can be opened for reading.
    // The host keeps no open-file state; reads go by position.
    status_t Open(const Node& node);
    // fs_read from `pos` until `length` bytes or the end of the file, in
    // requests of at most 16 MiB (fs_read takes a 32-bit length); *done gets
    // the bytes placed, also when a request fails after some arrived.
    // A read the device ends before the file does fails with kIoError.
    status_t Read(const Node& node, int64_t pos, void* buffer, size_t length, size_t* done);
    status_t FsStat(kern::VolumeInfo* info);

    // How many unreferenced nodes stay loaded (4096 unless set): a program
    // that walks a tree once needs few, one that serves the same files again
    // and again (a mount) many.
    void SetUnusedNodesKept(size_t count);

    // Nodes currently live / referenced (tests check the registry balances).
    size_t LiveNodeCount() const;
    size_t ReferenceCount() const;

private:
    friend class Node;
    Volume() = default;
    status_t Found(Node found, int32_t type, bool followLink, Node* out, std::string* linkTarget);
    status_t WalkName(const Node& dir, const std::string& name, bool followLink, Node* out,
                      std::string* linkTarget);
    void ShareInode(uint64_t id, kern::stat* st);
    uint32_t CountNames(uint32_t extent, uint32_t length);
    void CountNamesOnce();
    // Indexes `dir` when it is at least `smallest` bytes long.
    void IndexDirectory(const Node& dir, int64_t smallest);
    void Put(uint64_t id);
    void Release(void* data);   // a record of a LoadNode handle's own
    struct Registry;
    struct Links;
    Reading reading_ = Reading::Plain();
    std::string device_;
    std::unique_ptr<Links> links_;
    std::shared_ptr<const Module> module_;
    std::unique_ptr<Registry> registry_;
    int32_t id_ = 0;
    void* cookie_ = nullptr;
    uint64_t rootId_ = 0;
    uint32_t sessionStart_ = 0;
};

// ---- checks of a mounted volume -----------------------------------------

inline constexpr const char* kRootDoesNotDecode = "the root directory record does not decode";
// Whether the volume's root record decoded: a root the decoder refused is no
// directory, and nothing under it can be read.
bool RootDecodes(Volume& volume);
// What makes the volume mounted from `device` something other than a
// readable disc, one line each: the root record does not decode, a logical
// block size other than 2048, a recorded size larger than the image.
std::vector<std::string> VolumeProblems(Volume& volume, const std::string& device);

}  // namespace host
