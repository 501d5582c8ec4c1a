// The primary tree through the module (see tree.h).
#include "tools/verify/tree.h"

#include "tools/common.h"
#include "tools/entered_once.h"
#include "tools/entries.h"
#include "tools/paths.h"

namespace isofs::verify {

namespace {

// As deep as extract goes: a disc can nest without end, a walk cannot.
constexpr int kMaxDepth = 256;

// The kTypeMask bits are compared whole, so permission bits in the mode do not matter.
bool IsRegular(uint32_t mode) { return (mode & kern::kTypeMask) == kern::kTypeRegular; }

}  // namespace

// Volume, reader and descriptor are kept as references and must outlive the tree; `seen` may be
// null. Attributes live in ISO records, so `attributes` is dropped when isoRecords is false.
ModuleTree::ModuleTree(host::Volume& volume, host::DiscReader& reader, const host::PrimaryDescriptor& primary,
                       bool attributes, uint32_t skip, std::atomic<uint64_t>* seen, bool isoRecords)
    : volume_(volume),
      reader_(reader),
      primary_(primary),
      attributes_(attributes && isoRecords),
      isoRecords_(isoRecords),
      skip_(skip),
      seen_(seen) {}

// Starts each walk at depth 0 and lets Add and Walk fill the two lists. entered_ is not cleared
// between starts: given "/" and then "/a", the second listing of /a ends as a fault instead of
// being gathered twice.
void ModuleTree::Gather(const std::vector<std::string>& paths, std::vector<Item>* items,
                        std::vector<Fault>* faults) {
    std::vector<std::string> starts = paths.empty() ? std::vector<std::string>{"/"} : paths;
    for (const std::string& given : starts) {
        const std::string path = NormalizePath(given);
        host::Node node;
        // A start that is a link is followed to its target, while links met further down are
        // passed over by Add.
        host::status_t status = volume_.Resolve(path, host::LinkPolicy{.followLast = true}, &node);
        kern::stat st{};
        if (status == kern::kOk) status = volume_.Stat(node, &st);
        if (status != kern::kOk) {
            // A start that fails becomes a fault and the remaining starts still run.
            faults->push_back({path, StatusReason(host::LookupStatus(status), "directory")});
            continue;
        }
        Add(node, node.id(), path, st, items, faults, 0);
    }
}

// Turns one node into an item, and for a directory calls Walk, which calls back here for the
// children at depth + 1. The item is pushed before its children, so a directory precedes what it
// holds.
void ModuleTree::Add(const host::Node& node, uint64_t id, const std::string& path, const kern::stat& st,
                     std::vector<Item>* items, std::vector<Fault>* faults, int depth) {
    const bool directory = IsDirectory(st.st_mode);
    if (!directory && !IsRegular(st.st_mode))
        return;   // a link or a device: no data of its own
    Item item;
    item.path = path;
    item.tree = Name();
    item.id = id;
    item.directory = directory;
    // A negative size would turn into a huge one in the cast, so it counts as 0.
    item.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<host::Extent> extents;
    host::status_t status = kern::kOk;
    if (!isoRecords_) {
        item.throughModule = !directory;
        items->push_back(std::move(item));
        if (directory && depth <= kMaxDepth) Walk(node, path, items->size() - 1, items, faults, depth);
        return;
    }
    // The root's extent comes from the volume descriptor; other nodes have theirs read from the
    // record their id names.
    if (id == volume_.rootId())
        extents.push_back({primary_.rootExtent, primary_.rootSize});
    else
        status = host::NodeExtents(reader_, id, &extents, &held_);
    if (status != kern::kOk) {
        // The item is kept without extents, and a directory is still entered below, so an
        // unreadable record does not hide what lies under it.
        faults->push_back({path, "its directory record cannot be read: " + StatusReason(status, "record")});
        item.throughModule = true;
    } else if (directory) {
        // Its own "." record, once listed, says where it lies (the root's
        // too, whichever tree the module shows); until then its record here.
        item.extents.assign(extents.begin(), extents.begin() + 1);
        item.size = extents.front().bytes;
    } else {
        uint64_t sum = 0;
        for (const host::Extent& e : extents) sum += e.bytes;
        // Extents of 4096 and 1000 bytes with a size of 5096 are all kept. With any other size
        // only the first is, and the file goes through the module unless that one alone matches.
        if (extents.size() > 1 && sum == item.size) {
            item.extents = extents;   // sections read as one file
        } else {
            item.extents.assign(extents.begin(), extents.begin() + 1);
            // Stored otherwise than it reads (zisofs): its digest comes
            // through the module, its blocks from the pass.
            if (extents.front().bytes != item.size) item.throughModule = true;
        }
        // Extents must follow each other upwards without overlap, or the file is read through the
        // module. With 2048-byte blocks, 5000 bytes at block 100 take 3 blocks, so a next extent
        // at 102 fails and one at 103 passes.
        for (size_t i = 1; i < item.extents.size(); ++i) {
            const host::Extent& before = item.extents[i - 1];
            if (item.extents[i].block < before.block + (before.bytes + kBlockBytes - 1) / kBlockBytes)
                item.throughModule = true;
        }
        if (attributes_) {
            std::vector<host::Attribute> attributes;
            // Attributes that cannot be read are no fault: the item just goes without an index.
            if (host::NodeAttributes(reader_, id, skip_, &attributes, &held_) == kern::kOk)
                for (const host::Attribute& a : attributes)
                    if (a.name == "isofs.cx") item.hasMd5Index = host::AttributeNumber(a.value, &item.md5Index);
        }
    }
    // Walk gets an index, not a pointer, because pushing children may move the vector's storage.
    const size_t index = items->size();
    items->push_back(std::move(item));
    if (directory) {
        // A directory at depth 256 is still entered; its subdirectories at 257 get an item and
        // this fault.
        if (depth > kMaxDepth) {
            faults->push_back({path, "directories nested deeper than " + std::to_string(kMaxDepth) +
                                         " levels, not entered"});
            return;
        }
        Walk(node, path, index, items, faults, depth);
    }
}

void ModuleTree::Walk(const host::Node& dir, const std::string& path, size_t index, std::vector<Item>* items,
                      std::vector<Fault>* faults, int depth) {
    host::DirReader reader;
    host::status_t status = volume_.OpenDir(dir, &reader);
    if (status != kern::kOk) {
        faults->push_back({path, StatusReason(status, "directory")});
        return;
    }
    // Listed first, entered after: the listing's nodes are given back
    // before the walk goes down.
    struct Child {
        std::string name;
        uint64_t id;
    };
    std::vector<Child> children;
    bool first = true;
    for (;;) {
        host::DirEntry entry;
        const host::ListingStep step = reader.Next(&entry);
        if (step.outcome == host::Listed::kEnd) break;
        // What was listed before the error is still entered below.
        if (step.outcome == host::Listed::kDeviceError) {
            faults->push_back({path, "listing cut short: " + StatusReason(step.status, "directory")});
            break;
        }
        if (step.outcome == host::Listed::kHidden) continue;
        if (step.outcome == host::Listed::kUndecodable) {
            faults->push_back({path, "an entry that does not decode: " + host::StatusText(step.status)});
            continue;
        }
        // Dot entries count too. Relaxed order is enough for a bare counter that guards no other
        // data.
        if (seen_) seen_->fetch_add(1, std::memory_order_relaxed);
        if (first) {
            first = false;
            // The id of the first decoded entry stands for the directory. Meeting it again under
            // another path stops here, before any child is entered, so a loop ends and a shared
            // directory is gathered once.
            const auto [it, added] = entered_.emplace(entry.id, path);
            if (!added) {
                faults->push_back({path, SameDirectoryAs(it->second, "listed")});
                return;
            }
            std::vector<host::Extent> own;
            // If this fails, the extent and size set by Add stay.
            if (isoRecords_ && entry.name == "." && host::NodeExtents(reader_, entry.id, &own, &held_) == kern::kOk) {
                (*items)[index].extents.assign(own.begin(), own.begin() + 1);
                (*items)[index].size = own.front().bytes;
            }
        }
        // Following these would lead back into this directory or its parent.
        if (entry.name == "." || entry.name == "..") continue;
        children.push_back({entry.name, entry.id});
    }
    for (const Child& child : children) {
        const std::string childPath = JoinPath(path, child.name);
        host::Node node;
        status = volume_.GetNode(child.id, &node);
        kern::stat st{};
        if (status == kern::kOk) status = volume_.Stat(node, &st);
        if (status != kern::kOk) {
            // A record may show itself as hidden only once loaded; it is skipped silently, like
            // kHidden in the listing.
            if (host::IsHiddenRecord(status)) continue;
            faults->push_back({childPath, StatusReason(status, "record")});
            continue;
        }
        // This may grow *items, so no reference into it may be held across the call.
        Add(node, child.id, childPath, st, items, faults, depth + 1);
    }
}

}  // namespace isofs::verify
