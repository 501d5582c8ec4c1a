// The test kernel's services: every function of kernel/kernel.h,
// over the state in fake::Kernel(). Heap blocks come from the C library and
// are counted here; devices are byte vectors; the node registry loads and
// drops nodes through the module's table like a kernel does.
#include "tests/support/fake_kernel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

// The single state behind all the services: the kern functions log their calls here and take their
// scripted failures from here, and tests set it up and read it through fake::Kernel(). No lock
// guards it, so one thread at a time may use it. The operations table sits beside it in gOps and
// therefore survives Reset.
FakeKernel gKernel;
const kern::FsEntry* gOps = nullptr;

constexpr status_t kEBADF = -9;
// Bytes one sector takes up in a device's raw data. The 64-bit type makes the products with 32-bit
// sector numbers 64-bit too, so they cannot wrap.
constexpr uint64_t kRawSector = 2352;

// Counts one allocation; true when it is one the test wants to fail.
bool NextAllocationFails() {
    FakeKernel& k = gKernel;
    ++k.allocations;
    // The counter has already been raised, so numbers start at 1, and an allocation that is made
    // to fail uses up its number as well.
    if (k.failAllocations.count(k.allocations) != 0)
        return true;
    return k.failAllocationsFrom && k.allocations >= *k.failAllocationsFrom;
}

// Records a block under the size the module asked for, which is 0 for an empty request although
// one byte was really allocated. A null result is passed on unrecorded.
void* Track(void* p, size_t size) {
    if (p != nullptr)
        gKernel.heap[p] = size;
    return p;
}

// Goes from descriptor to path to device, and gives null for a descriptor that was never opened or
// is already closed.
Device* DeviceOf(int fd) {
    auto open = gKernel.openFds.find(fd);
    if (open == gKernel.openFds.end())
        return nullptr;
    auto dev = gKernel.devices.find(open->second);
    return dev == gKernel.devices.end() ? nullptr : &dev->second;
}

int Fail(status_t err) {
    gKernel.errnoValue = err;
    return -1;
}

// Answers a geometry ioctl. The call is counted even when it fails, and a scripted failure comes
// before the check of the record. No length reaches this function, so the record must have room
// for a whole DeviceGeometry.
int GeometryQuery(int fd, void* record) {
    FakeKernel& k = gKernel;
    ++k.geometryCalls;
    Device* dev = DeviceOf(fd);
    if (dev == nullptr)
        return Fail(kEBADF);
    if (dev->geometry == Geometry::kFails)
        return Fail(dev->geometryErrno);
    if (record == nullptr)
        return Fail(kEINVAL);
    kern::DeviceGeometry g{};
    g.bytesPerSector = dev->sectorSize;
    g.sectorsPerTrack = 1;
    // With one sector per track and one head, the cylinder count alone is the number of 2048-byte
    // blocks, rounded down: 5000 bytes give 2.
    g.cylinderCount = static_cast<uint32_t>(dev->data.size() / 2048);
    g.headCount = 1;
    g.deviceType = 5;   // CD-ROM
    g.removable = 1;
    g.readOnly = 1;
    std::memcpy(record, &g, sizeof(g));
    return 0;
}

// Answers a raw SCSI command. Calls turned away for a bad descriptor or a short record are not
// logged and so use up no number for ScriptRaw.
int RawCommand(int fd, void* record, size_t length) {
    FakeKernel& k = gKernel;
    Device* dev = DeviceOf(fd);
    if (dev == nullptr)
        return Fail(kEBADF);
    if (record == nullptr || length < sizeof(kern::ScsiPassThrough))
        return Fail(kEINVAL);
    auto* spt = static_cast<kern::ScsiPassThrough*>(record);
    RawCall call{};
    call.fd = fd;
    call.length = length;
    std::memcpy(&call.record, spt, sizeof(call.record));
    // The announced command length is held to the size of the cdb array, so that copying it cannot
    // run past the record.
    size_t cdbLen = std::min<size_t>(spt->cdbLength, sizeof(spt->cdb));
    call.cdb.assign(spt->cdb, spt->cdb + cdbLen);
    call.buffer = spt->buffer;
    k.rawCalls.push_back(call);

    // Taken after the call was logged, so the first call is number 1, matching what ScriptRaw
    // computes. A script replaces the default answer for that one call.
    int number = static_cast<int>(k.rawCalls.size());
    RawAnswer answer = k.rawAnswer;
    if (auto it = k.rawScripts.find(number); it != k.rawScripts.end())
        answer = it->second;
    // A failed command leaves the caller's buffer and status fields untouched.
    if (answer.result < 0) {
        k.errnoValue = answer.err;
        return answer.result;
    }
    if (answer.fill && spt->buffer != nullptr) {
        // The command holds the start sector in bytes 2 to 5 and the sector count in bytes 6 to 8,
        // high byte first: 00 00 01 00 is sector 256. Widening before the shifts keeps the top
        // byte out of the sign bit.
        uint32_t lba = (uint32_t{spt->cdb[2]} << 24) | (uint32_t{spt->cdb[3]} << 16) |
                       (uint32_t{spt->cdb[4]} << 8) | uint32_t{spt->cdb[5]};
        uint32_t sectors = (uint32_t{spt->cdb[6]} << 16) | (uint32_t{spt->cdb[7]} << 8) |
                           uint32_t{spt->cdb[8]};
        auto* out = static_cast<uint8_t*>(spt->buffer);
        // A filler is not told the buffer's length and has to stay within it by itself.
        if (answer.filler) {
            answer.filler(lba, sectors, out);
        } else {
            // Never more than the buffer the record announces.
            uint64_t bytes = std::min<uint64_t>(sectors * kRawSector, spt->bufferLength);
            uint64_t from = lba * kRawSector;
            for (uint64_t i = 0; i < bytes; ++i) {
                uint64_t at = from + i;
                // Sector 2 starts at byte 4704 of the raw data; whatever lies past its end reads
                // as zeros.
                out[i] = at < dev->raw.size() ? dev->raw[at] : 0;
            }
        }
    }
    // The statuses go into the caller's record only; the logged copy was taken earlier and still
    // shows the request as it came in.
    spt->camStatus = answer.camStatus;
    spt->scsiStatus = answer.scsiStatus;
    return answer.result;
}

void* VolumeOf(int32_t volumeId) {
    auto it = gKernel.volumes.find(volumeId);
    return it == gKernel.volumes.end() ? nullptr : it->second;
}

}  // namespace

std::string StatusText(status_t status) {
    if (status == 0)
        return "No error";
    return "status " + std::to_string(status);
}

FakeKernel& Kernel() { return gKernel; }

// Starts a fresh state. The path copies are freed first because the assignment drops the list of
// them, and anything a test wants from the old state has to be read before this call.
void Reset() {
    for (char* copy : gKernel.pathCopies)
        std::free(copy);
    gKernel = FakeKernel{};
}

void SetOperations(const kern::FsEntry* ops) { gOps = ops; }
const kern::FsEntry* Operations() { return gOps; }

// Adding a path that exists already starts it over with default settings. The caller adjusts the
// device through the returned reference.
Device& FakeKernel::AddDevice(const std::string& path, std::vector<uint8_t> bytes) {
    Device& dev = devices[path];
    dev = Device{};
    dev.data = std::move(bytes);
    return dev;
}

// Counts from now, with 1 as the next allocation: after 7 allocations, k = 2 makes the ninth fail.
void FakeKernel::FailAllocation(int k) { failAllocations.insert(allocations + k); }
void FakeKernel::FailAllocationsFrom(int k) { failAllocationsFrom = allocations + k; }

// Relative to the reads logged so far, like the allocation numbers. A second script for the same
// read replaces the first, so FailRead and ShortRead do not combine.
void FakeKernel::ScriptRead(int k, ReadScript script) {
    readScripts[static_cast<int>(reads.size()) + k] = script;
}
void FakeKernel::FailRead(int k, status_t err) {
    ReadScript s;
    s.fail = true;
    s.err = err;
    ScriptRead(k, s);
}
void FakeKernel::ShortRead(int k, size_t bytes) {
    ReadScript s;
    s.deliver = bytes;
    ScriptRead(k, s);
}
void FakeKernel::ScriptRaw(int k, RawAnswer answer) {
    rawScripts[static_cast<int>(rawCalls.size()) + k] = std::move(answer);
}
void FakeKernel::RefuseGetVnodeCall(int k) { refuseGetVnodeCalls.insert(getVnodeCalls + k); }

// Sums the references beyond those that new_vnode itself gave. A published node with 3 references
// adds 2, and one loaded by get_vnode with 1 adds 1.
int FakeKernel::ExtraReferences() const {
    int extra = 0;
    for (const auto& [key, live] : nodes)
        extra += live.refs - (live.published ? 1 : 0);
    return extra;
}

int FakeKernel::References(int32_t volumeId, uint64_t id) const {
    auto it = nodes.find({volumeId, id});
    return it == nodes.end() ? 0 : it->second.refs;
}

bool FakeKernel::IsLive(int32_t volumeId, uint64_t id) const {
    return nodes.count({volumeId, id}) != 0;
}

// Hands every node of one volume back to the module, whatever its reference count. The entry is
// erased before write_vnode runs, and the iterator already stands on the next one, so the hook
// must not drop other nodes.
void FakeKernel::ReleaseAll(int32_t volumeId) {
    void* volume = VolumeOf(volumeId);
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (it->first.first != volumeId) {
            ++it;
            continue;
        }
        void* node = it->second.node;
        it = nodes.erase(it);
        if (gOps != nullptr && gOps->write_vnode != nullptr) {
            ++writeVnodeCalls;
            gOps->write_vnode(volume, node, 0);
        }
    }
}

// Compares whole strings as dprintf stored them, so a trailing newline has to be part of the
// argument.
int FakeKernel::CountLines(const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace fake

// ---- the services ---------------------------------------------------------

namespace kern {

// Every attempt is logged, failed ones included. A null path is logged as an empty string and
// fails like an unknown one.
int open(const char* path, int flags) {
    fake::FakeKernel& k = fake::Kernel();
    k.opens.emplace_back(path != nullptr ? path : "", flags);
    auto it = path != nullptr ? k.devices.find(path) : k.devices.end();
    if (it == k.devices.end()) {
        k.errnoValue = -2;   // -ENOENT
        return -1;
    }
    if (it->second.openFails) {
        k.errnoValue = it->second.openErrno;
        return -1;
    }
    // Numbers only go up until Reset, so a descriptor used after its close can never hit a newer
    // one.
    int fd = k.nextFd++;
    k.openFds[fd] = path;
    return fd;
}

// The call is logged before the check, so a second close of the same descriptor shows in closedFds
// too.
int close(int fd) {
    fake::FakeKernel& k = fake::Kernel();
    k.closedFds.push_back(fd);
    if (k.openFds.erase(fd) == 0) {
        k.errnoValue = -9;
        return -9;
    }
    // A scripted close error is returned after the descriptor is gone, so it does not count as
    // left open.
    return k.closeResult;
}

int fstat(int fd, struct stat* st) {
    fake::FakeKernel& k = fake::Kernel();
    ++k.fstatCalls;
    auto open = k.openFds.find(fd);
    if (open == k.openFds.end() || st == nullptr) {
        k.errnoValue = -9;
        return -1;
    }
    const fake::Device& dev = k.devices[open->second];
    if (dev.fileType == fake::FileType::kFails) {
        k.errnoValue = dev.fstatErrno;
        return -1;
    }
    std::memset(st, 0, sizeof(*st));
    st->st_mode = dev.fileType == fake::FileType::kDirectory ? 040755 : 0100644;
    st->st_size = static_cast<int64_t>(dev.data.size());
    st->st_nlink = 1;
    st->st_blksize = 4096;
    return 0;
}

int ioctl(int fd, uint32_t op, void* record, size_t length) {
    if (op == kGetGeometry)
        return fake::GeometryQuery(fd, record);
    if (op == kRawDeviceCommand)
        return fake::RawCommand(fd, record, length);
    fake::Kernel().errnoValue = fake::kEINVAL;
    return -1;
}

long read_pos(int fd, int64_t pos, void* buffer, size_t count) {
    fake::FakeKernel& k = fake::Kernel();
    // Logged before any check, so failed reads take a number as well; each return below fills in
    // the result through the reference, which holds because nothing else is appended meanwhile.
    k.reads.push_back({fd, pos, count, 0});
    fake::ReadCall& call = k.reads.back();
    int number = static_cast<int>(k.reads.size());
    fake::Device* dev = fake::DeviceOf(fd);
    if (dev == nullptr) {
        k.errnoValue = -9;
        return call.result = -1;
    }
    fake::ReadScript script;
    if (auto it = k.readScripts.find(number); it != k.readScripts.end())
        script = it->second;
    // A scripted failure comes before the check of the position.
    if (script.fail) {
        k.errnoValue = script.err;
        return call.result = -1;
    }
    if (pos < 0) {
        k.errnoValue = fake::kEINVAL;
        return call.result = -1;
    }
    // A nonzero sparse size takes the place of the data: its bytes are computed from their
    // position, so a huge device needs no memory.
    uint64_t size = dev->sparseSize != 0 ? dev->sparseSize : dev->data.size();
    // At or past the end this is 0, which avoids an unsigned wrap. With 5000 bytes, a read of 2048
    // at 4096 gives 904; readLimit and the script can only lower that.
    uint64_t n = static_cast<uint64_t>(pos) >= size ? 0 : size - static_cast<uint64_t>(pos);
    n = std::min<uint64_t>(n, count);
    if (k.readLimit)
        n = std::min<uint64_t>(n, *k.readLimit);
    if (script.deliver)
        n = std::min<uint64_t>(n, *script.deliver);
    if (n > 0 && dev->sparseSize != 0) {
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < n; ++i)
            out[i] = fake::SparseByte(static_cast<uint64_t>(pos) + i);
    } else if (n > 0) {
        std::memcpy(buffer, dev->data.data() + pos, n);
    }
    return call.result = static_cast<long>(n);
}

// Reset assigns over the state in place, so a pointer taken here stays good.
status_t* _errnop() { return &fake::Kernel().errnoValue; }

uint32_t __swap_int32(uint32_t value) { return __builtin_bswap32(value); }

int init_cache_for_device(int fd, int64_t blockCount) {
    fake::Kernel().cacheInits.emplace_back(fd, blockCount);
    return 0;
}

int remove_cached_device_blocks(int fd, int allowWrites) {
    fake::Kernel().cacheRemovals.emplace_back(fd, allowWrites);
    return 0;
}

// Publishes a node with one reference, which ExtraReferences leaves out of its sum. The call is
// logged before a scripted refusal or a duplicate id turns it down.
status_t new_vnode(int32_t volumeId, uint64_t nodeId, void* node) {
    fake::FakeKernel& k = fake::Kernel();
    ++k.newVnodeCalls;
    k.newVnodes.emplace_back(nodeId, node);
    if (k.newVnodeResult != 0)
        return k.newVnodeResult;
    auto key = std::make_pair(volumeId, nodeId);
    if (k.nodes.count(key) != 0)
        return kBadValue;
    fake::LiveNode live;
    live.node = node;
    live.refs = 1;
    live.published = true;
    k.nodes[key] = live;
    return 0;
}

status_t get_vnode(int32_t volumeId, uint64_t nodeId, void** node) {
    fake::FakeKernel& k = fake::Kernel();
    ++k.getVnodeCalls;
    k.gets.push_back(nodeId);
    // Refusal goes by node id or by call number, and comes before the lookup, so even a node
    // already in memory can be refused.
    if (k.refuseGetVnode.count(nodeId) != 0 || k.refuseGetVnodeCalls.count(k.getVnodeCalls) != 0)
        return k.getVnodeRefusal;
    auto key = std::make_pair(volumeId, nodeId);
    if (auto it = k.nodes.find(key); it != k.nodes.end()) {
        ++it->second.refs;
        *node = it->second.node;
        return 0;
    }
    const FsEntry* ops = fake::Operations();
    if (ops == nullptr || ops->read_vnode == nullptr || k.volumes.count(volumeId) == 0)
        return kBadValue;
    void* loaded = nullptr;
    ++k.readVnodeCalls;
    // The node is entered only after the module has loaded it, so a failed load leaves no entry
    // and no reference behind.
    status_t status = ops->read_vnode(k.volumes[volumeId], nodeId, 0, &loaded);
    if (status != 0)
        return status;
    fake::LiveNode live;
    live.node = loaded;
    live.refs = 1;
    k.nodes[key] = live;
    *node = loaded;
    return 0;
}

status_t put_vnode(int32_t volumeId, uint64_t nodeId) {
    fake::FakeKernel& k = fake::Kernel();
    ++k.putVnodeCalls;
    k.puts.push_back(nodeId);
    auto it = k.nodes.find({volumeId, nodeId});
    // A put without a matching reference is counted in badPuts and changes nothing else.
    if (it == k.nodes.end() || it->second.refs <= 0) {
        ++k.badPuts;
        return kBadValue;
    }
    if (--it->second.refs > 0)
        return 0;
    // Dropped: the node goes back to the module, as a kernel does.
    void* node = it->second.node;
    // The node pointer was copied out first, and the entry goes before write_vnode runs, so the
    // hook already finds the node gone.
    k.nodes.erase(it);
    const FsEntry* ops = fake::Operations();
    if (ops != nullptr && ops->write_vnode != nullptr) {
        ++k.writeVnodeCalls;
        auto vol = k.volumes.find(volumeId);
        ops->write_vnode(vol == k.volumes.end() ? nullptr : vol->second, node, 0);
    }
    return 0;
}

status_t new_path(const char* path, char** copy) {
    fake::FakeKernel& k = fake::Kernel();
    k.newPaths.emplace_back(path != nullptr ? path : "<null>");
    if (k.newPathResult != 0)
        return k.newPathResult;
    if (path == nullptr || copy == nullptr)
        return kBadValue;
    // The C library's strdup, not the one in this namespace: the copy belongs to the kernel, so it
    // is neither counted nor tracked as a module block. Reset frees it.
    char* dup = ::strdup(path);
    if (dup == nullptr)
        return kNoMemory;
    k.pathCopies.push_back(dup);
    *copy = dup;
    return 0;
}

void* malloc(size_t size) {
    if (fake::NextAllocationFails())
        return nullptr;
    // An empty request still takes one byte, so it returns a pointer of its own that can be
    // tracked and freed.
    return fake::Track(std::malloc(size == 0 ? 1 : size), size);
}

void* calloc(size_t count, size_t size) {
    if (fake::NextAllocationFails())
        return nullptr;
    // Dividing avoids the overflow it tests for, and the check on size avoids a division by zero.
    // Such a request has already used up an allocation number.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    size_t bytes = count * size;
    return fake::Track(std::calloc(bytes == 0 ? 1 : bytes, 1), bytes);
}

void* realloc(void* p, size_t size) {
    fake::FakeKernel& k = fake::Kernel();
    // A pointer that is not a live block counts as a bad free, and this happens before an
    // allocation number is used.
    if (p != nullptr && k.heap.count(p) == 0) {
        ++k.badFrees;
        return nullptr;
    }
    if (fake::NextAllocationFails())
        return nullptr;   // p stays valid, as with the C library
    size_t old = p != nullptr ? k.heap[p] : 0;
    // The old entry goes first because the pointer may be invalid once the block has moved; it is
    // put back with its old size if the C library fails.
    if (p != nullptr)
        k.heap.erase(p);
    void* q = std::realloc(p, size == 0 ? 1 : size);
    if (q == nullptr) {
        if (p != nullptr)
            k.heap[p] = old;
        return nullptr;
    }
    return fake::Track(q, size);
}

void free(void* p) {
    if (p == nullptr)
        return;
    fake::FakeKernel& k = fake::Kernel();
    auto it = k.heap.find(p);
    if (it == k.heap.end()) {
        ++k.badFrees;   // not ours, or freed twice: recorded, not freed
        return;
    }
    k.heap.erase(it);
    std::free(p);
}

char* strdup(const char* s) {
    if (fake::NextAllocationFails())
        return nullptr;
    size_t n = std::strlen(s) + 1;
    // The C library's malloc is called directly, since the one in this namespace would count the
    // same string twice.
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, s, n);
    return static_cast<char*>(fake::Track(copy, n));
}

void* memcpy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }
char* strncpy(char* dst, const char* src, size_t n) { return std::strncpy(dst, src, n); }
int strncmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
char* strchr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }

const char* strerror(status_t status) {
    // Texts live as long as the process, so the pointers stay valid.
    static std::map<status_t, std::string> texts;
    auto it = texts.find(status);
    if (it == texts.end())
        it = texts.emplace(status, fake::StatusText(status)).first;
    return it->second.c_str();
}

int dprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The arguments are gone through twice, first to measure and then to write, and a va_list can
    // be used for only one pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // The terminator falls on the string's own, hence size() + 1 below. A formatting error gives
    // an empty line, which is still logged.
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    fake::Kernel().lines.push_back(line);
    return n;
}

}  // namespace kern
