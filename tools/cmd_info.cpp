// isofs info: what the module reports for an image (fs_rfsstat) and what
// the host's own reading of the volume descriptor set finds: the primary
// descriptor's identifiers, dates and numbers, and whether Rock Ridge,
// Joliet and El Torito are present, with each boot entry. Text shows the
// identifiers trimmed and quoted; --json keeps them as stored.
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "host/filesystems.h"
#include "host/http.h"
#include "host/disc_layout.h"
#include "host/option_hints.h"
#include "host/udf_descriptors.h"
#include "host/volume_descriptors.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/format.h"
#include "tools/verify/records.h"

namespace isofs {

namespace {

// The bits of the volume's flags, as the kernel defines them.
struct FlagName {
    // Holds exactly one set bit: FlagNames compares it for equality with a single shifted bit, so
    // an entry of several bits would never count as named there.
    uint32_t bit;
    const char* name;
};
constexpr FlagName kVolumeFlagNames[] = {
    {0x1, "read-only"},
    {0x2, "removable"},
    {0x4, "persistent"},
};

// A fixed-size text field up to its NUL.
std::string FieldText(const char* field, size_t width) {
    // strnlen stops at the width, so a field filled to its last byte, with no NUL in it, is not
    // read past its end.
    return std::string(field, strnlen(field, width));
}

// Known flags come first, in the table's order, then each remaining set bit as hex from the lowest
// up. 0x15 gives "read-only", "persistent" and "0x10".
std::vector<std::string> FlagNames(uint32_t flags) {
    std::vector<std::string> names;
    for (const FlagName& f : kVolumeFlagNames)
        if (flags & f.bit) names.push_back(f.name);
    // Shifting 0x80000000 left once more leaves 0 in 32 unsigned bits, which ends the loop after
    // the top bit has been looked at.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        const bool named = std::any_of(std::begin(kVolumeFlagNames), std::end(kVolumeFlagNames),
                                       [&](const FlagName& f) { return f.bit == bit; });
        if ((flags & bit) && !named) {
            // The longest text is "0x80000000", ten characters and the NUL.
            char text[16];
            std::snprintf(text, sizeof text, "0x%" PRIx32, bit);
            names.push_back(text);
        }
    }
    return names;
}

// Takes off trailing spaces only; leading and inner ones stay. A field of nothing but spaces comes
// back empty, which is how the boot texts tell that an id is blank.
std::string Trimmed(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && s[end - 1] == ' ') --end;
    return s.substr(0, end);
}

// `digits` is the least number of digits after "0x", not a limit: Hex(0x7c0, 4) is "0x07c0", and a
// wider value is shown whole. Eight digits, the most a 32-bit value needs, fit the buffer.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// A date for JSON: ISO 8601 text, null when the disc says "not set", and
// the stored characters when they are no date.
nlohmann::ordered_json DateJson(const host::DescriptorDate& date) {
    // Unset is asked before Valid, so that a date left blank on the disc becomes null and is not
    // handed out as bad characters.
    if (date.Unset()) return nullptr;
    if (!date.Valid()) return date.digits;
    std::string text = date.Text();   // "YYYY-MM-DD HH:MM:SS.cc +HH:MM"
    // Index 10 is the space between date and time, and index 22 the one before the zone. Putting
    // in the 'T' keeps the length, so the second index still holds: "2024-01-02 03:04:05.00
    // +01:00" becomes "2024-01-02T03:04:05.00+01:00".
    text[10] = 'T';
    text.erase(22, 1);
    return text;
}

// The same three cases as DateJson, in words. Characters that are no date come from the disc as
// they are, so they pass through ShowName before they are printed.
std::string DateText(const host::DescriptorDate& date) {
    if (date.Unset()) return "not set";
    if (!date.Valid()) return "\"" + ShowName(date.digits) + "\" (not a date)";
    return date.Text();
}

// Platform and emulation are given both as the stored number and as a name. The section id goes
// out untrimmed, unlike in BootEntryText.
nlohmann::ordered_json BootEntryJson(const host::BootEntry& e) {
    nlohmann::ordered_json j;
    j["number"] = e.number;
    j["platform"] = e.platform;
    j["platform_name"] = host::PlatformName(e.platform);
    j["bootable"] = e.bootable;
    j["emulation"] = e.emulation;
    j["emulation_name"] = host::EmulationName(e.emulation);
    j["load_segment"] = e.loadSegment;
    j["system_type"] = e.systemType;
    j["sector_count"] = e.sectorCount;
    j["load_block"] = e.loadBlock;
    j["section_id"] = e.sectionId;
    return j;
}

// Builds the one-line form of a boot entry. A load segment of 0 is shown as stored with its
// meaning behind it: "load segment 0x0000 (default 0x07c0)".
std::string BootEntryText(const host::BootEntry& e) {
    std::string text = host::PlatformName(e.platform) + ", " + (e.bootable ? "bootable" : "not bootable") +
                       ", emulation " + host::EmulationName(e.emulation) + ", load segment " +
                       Hex(e.loadSegment, 4) + (e.loadSegment == 0 ? " (default 0x07c0)" : "") + ", " +
                       std::to_string(e.sectorCount) + " sectors of 512 bytes at block " +
                       std::to_string(e.loadBlock);
    // The system type is shown for emulation 4 alone; JSON carries it for every entry.
    if (e.emulation == 4) text += ", partition type " + Hex(e.systemType, 2);
    // An id of spaces only counts as none, so no empty pair of quotes is printed.
    if (!Trimmed(e.sectionId).empty()) text += ", section \"" + ShowName(Trimmed(e.sectionId)) + "\"";
    return text;
}

// Pads the label to 23 columns so that the values line up. The width is a minimum: a label of 23
// characters or more runs straight into its value, and what does not fit in `head` (31 characters
// and the NUL) is cut.
void Line(std::string& text, const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-23s", label);
    text += head;
    text += value;
    text += '\n';
}

// Trims before ShowName, so the padding of a fixed-width identifier does not end up inside the
// quotes.
std::string Quoted(const std::string& id) { return "\"" + ShowName(Trimmed(id)) + "\""; }

// The file a track's sectors are read from, as the container names it.
std::string TrackFile(const host::DiscLayout& layout, const host::LayoutTrack& t) {
    // The caller must have checked that t.file is not negative: cast to size_t, -1 would become a
    // huge index. TrackJson and TrackText both test it first.
    const host::LayoutFile& f = layout.files[static_cast<size_t>(t.file)];
    // The first of these that is not empty: the file's path, its name, the path of the layout
    // itself.
    return !f.path.empty() ? f.path : !f.name.empty() ? f.name : layout.path;
}

nlohmann::ordered_json UdfRevisionOrNull(uint16_t revision) {
    // Revision 0 stands for "not recorded" and becomes null. Both arms of the conditional need one
    // common type, so the text is wrapped in a JSON value that nullptr can convert to; the same
    // pattern returns in the JSON below.
    return revision ? nlohmann::ordered_json(host::UdfRevisionText(revision)) : nullptr;
}

// Every mode other than audio and Mode 1 is reported as "mode2", so a mode added to the enum would
// need its own case here and in TrackText.
const char* ModeName(const host::LayoutTrack& t) {
    return t.mode == host::TrackMode::kAudio ? "audio" : t.mode == host::TrackMode::kMode1 ? "mode1" : "mode2";
}

nlohmann::ordered_json TrackJson(const host::DiscLayout& layout, const host::LayoutTrack& t) {
    nlohmann::ordered_json j;
    j["number"] = t.number;
    j["session"] = t.session;
    j["mode"] = ModeName(t);
    j["sector_size"] = host::SectorBytes(t.format);
    j["stride"] = t.stride;
    j["start"] = t.start;
    j["length"] = t.length;
    j["pregap"] = t.pregap;
    j["postgap"] = t.postgap;
    // A negative file index marks a track with no file to read from. File and offset are then
    // null, and TrackFile is not called.
    const bool stored = t.file >= 0;
    j["file"] = stored ? nlohmann::ordered_json(TrackFile(layout, t)) : nullptr;
    j["offset"] = stored ? nlohmann::ordered_json(t.offset) : nullptr;
    return j;
}

std::string TrackText(const host::DiscLayout& layout, const host::LayoutTrack& t) {
    std::string text = t.mode == host::TrackMode::kAudio ? "audio" : t.mode == host::TrackMode::kMode1 ? "Mode 1" : "Mode 2";
    // The length counts blocks, so the last one is start + length - 1: a track of 100 blocks from
    // block 0 reads "blocks 0 to 99".
    text += ", session " + std::to_string(t.session) + ", blocks " + std::to_string(t.start) + " to " +
            std::to_string(t.start + t.length - 1);
    if (t.pregap) text += " after a pregap of " + std::to_string(t.pregap);
    if (t.file >= 0)
        text += ", " + std::to_string(host::SectorBytes(t.format)) + "-byte sectors in " +
                ShowName(TrackFile(layout, t)) + " from byte " + std::to_string(t.offset);
    else
        text += ", not read";
    return text;
}

}  // namespace

// Gathers all it reports into locals first, from the mounted volume, from a reader of its own on
// the same image and from the hint walk, and only then prints them as JSON or as text. A value
// added to one form usually belongs in the other, but the two differ on purpose: JSON mostly gives
// null where text leaves a line out.
int CmdInfo(int argc, char** argv) {
    CLI::App app{"", "isofs info"};
    SetUpParser(app,
                "Show the volume information of an ISO 9660 image: the primary descriptor's "
                "identifiers, dates and numbers, Rock Ridge, Joliet and El Torito with its boot "
                "entries. Text shows identifiers trimmed and quoted; --json keeps them as stored "
                "(the README lists every key).");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    bool json = false;
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_flag("--json", json, "One JSON object instead of text");
    // A result of 0 or more is the exit status to end with; a negative one means the command goes
    // on.
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    host::FileSystemChoice choice;
    // `choice` tells which file systems the disc holds, while the volume is the one being read.
    // The two are kept apart below, since a disc may hold both.
    std::unique_ptr<host::Volume> volume = OpenImage(image, options, /*anyRoot=*/true, &choice);
    if (!volume) return kExitFailure;
    const bool readingUdf = host::FileSystemOf(*volume) == host::FileSystem::kUdf;
    // The UDF module reads the medium's own block size: only its root's
    // decoding is a problem of the ISO 9660 kind.
    std::vector<std::string> problems;
    if (!readingUdf) problems = host::VolumeProblems(*volume, image);
    else if (!host::RootDecodes(*volume)) problems.emplace_back(host::kRootDoesNotDecode);
    host::UdfDescriptors udf;
    // The descriptors are read only when the disc has UDF or is read as UDF. If reading them
    // fails, haveUdf is false: JSON shows a null "udf_volume" and text has no UDF lines, but the
    // command does not fail.
    const bool haveUdf = (choice.udf || readingUdf) && host::ReadUdfDescriptors(DevicePathOf(image), &udf);
    std::vector<std::string> fileSystems;
    // A disc with both gets both names, ISO 9660 first. Being read as UDF is enough to list UDF,
    // whatever choice.udf says.
    if (choice.iso9660) fileSystems.emplace_back("ISO 9660");
    if (choice.udf || readingUdf) fileSystems.emplace_back("UDF");

    kern::VolumeInfo info{};
    // Everything below relies on these numbers, so a failure here ends the command before anything
    // is printed.
    host::status_t status = volume->FsStat(&info);
    if (status != kern::kOk) {
        PrintStatusError(image, status);
        return kExitFailure;
    }
    std::unique_ptr<host::DiscReader> reader;
    host::VolumeDescriptors vd;
    status = host::DiscReader::Open(DevicePathOf(image), &reader);
    // Describes the descriptor set of the session the volume was opened at, so that identifiers
    // and tree come from the same session of a multisession disc.
    if (status == kern::kOk) status = reader->Describe(&vd, volume->sessionStart());
    // A disc of UDF alone has no ISO 9660 descriptors to show.
    const bool haveIso = status == kern::kOk && choice.iso9660;
    if (readingUdf && !choice.iso9660) status = kern::kOk;
    if (status != kern::kOk) {
        PrintStatusError(image, status);
        return kExitFailure;
    }
    // Hints are a look over the disc: one that cannot be had names none.
    host::Reading hintReadings = host::Reading::Plain();
    // Without ISO 9660 descriptors the walk is skipped and hintReadings stays Plain.
    if (haveIso) host::FindOptionHints(DevicePathOf(image), /*walk=*/true, &hintReadings);
    const std::vector<OptionHint> hints = OptionHints(hintReadings, options);
    // Two sets of readings are in play: `reading` is what the options ask for, hintReadings what
    // the walk found a use for on this disc. Each has a module mask and a host mask, and a mask is
    // only compared with its own kind.
    const host::Reading reading = ReadingOf(options);
    std::vector<std::string> readings;
    for (const host::ReadingName& r : host::ReadingNames())
        if ((reading.module & r.module) || (reading.host & r.host)) readings.emplace_back(r.name);
    // What the reading in force takes from this disc that the base reading
    // would not: the readings on whose hint the walk found. A UDF tree read
    // is none of them.
    std::vector<std::string> readHere;
    if (!readingUdf)
        for (const host::ReadingName& r : host::ReadingNames())
            if (((reading.module & r.module) && (hintReadings.module & r.module)) ||
                ((reading.host & r.host) && (hintReadings.host & r.host)))
                readHere.emplace_back(r.what);
    const host::PrimaryDescriptor& p = vd.primary;
    const std::vector<std::string> checksums = verify::CarriedChecksums(*volume, *reader, vd);
    // The module keeps the path it was given, a URL's password with it.
    const std::string device =
        host::IsHttpUrl(image) ? host::MaskUrl(image) : FieldText(info.deviceName, sizeof info.deviceName);
    // Empty for an image without such a description; the "http" key and the text lines are then
    // left out altogether.
    const std::vector<std::pair<std::string, std::string>> http = host::HttpDescription(image);
    const std::string volumeName = FieldText(info.volumeName, sizeof info.volumeName);
    const std::string fsName = FieldText(info.fsName, sizeof info.fsName);
    // The disc's sessions and tracks, where the image has them.
    host::DiscSessions disc;
    std::string sessionsWhy;
    // A URL is not searched for sessions, and a result of 0 means they were found. Failing to find
    // them is no error of the command.
    const bool haveSessions = !host::IsHttpUrl(image) && host::FindSessions(DevicePathOf(image), &disc, &sessionsWhy) == 0;
    const host::VolumePlace& place = LastVolumePlace();

    if (json) {
        nlohmann::ordered_json j;
        j["device"] = device;
        if (!http.empty()) {
            nlohmann::ordered_json h;
            for (const auto& [name, value] : http) {
                std::string key = name;
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values, which a plain char may hold. Names that differ only in case would end up
                // as one key, the later value winning.
                for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                h[key] = value;
            }
            j["http"] = h;
        }
        j["volume_name"] = volumeName;
        j["fs_name"] = fsName;
        j["block_size"] = info.fsBlockSize;
        j["io_size"] = info.ioSize;
        j["total_blocks"] = info.totalBlocks;
        j["free_blocks"] = info.freeBlocks;
        j["flags"] = info.fsFlags;
        // The number above keeps the raw bits; this list also names in hex the bits that have no
        // entry in the table.
        j["flag_names"] = FlagNames(info.fsFlags);
        j["problems"] = problems;
        j["file_systems"] = fileSystems;
        j["file_system_read"] = readingUdf ? "UDF" : "ISO 9660";
        if (haveUdf) {
            nlohmann::ordered_json u;
            u["block_size"] = udf.blockSize;
            u["revision"] = UdfRevisionOrNull(udf.revision);
            u["min_read_revision"] = UdfRevisionOrNull(udf.minReadRevision);
            u["min_write_revision"] = UdfRevisionOrNull(udf.minWriteRevision);
            u["max_write_revision"] = UdfRevisionOrNull(udf.maxWriteRevision);
            u["volume_id"] = udf.volumeId;
            u["volume_set_id"] = udf.volumeSetId;
            u["logical_volume_id"] = udf.logicalVolumeId;
            u["application_id"] = udf.applicationId;
            u["implementation_id"] = udf.implementationId;
            u["recorded"] = udf.recorded.valid ? nlohmann::ordered_json(udf.recorded.Iso8601()) : nullptr;
            u["modified"] = udf.modified.valid ? nlohmann::ordered_json(udf.modified.Iso8601()) : nullptr;
            u["partition_maps"] = udf.partitionMaps;
            j["udf_volume"] = u;
        } else {
            j["udf_volume"] = nullptr;
        }
        // These keys are written whether or not haveIso is set, from whatever `vd` holds; only the
        // text form leaves the descriptor's lines out.
        j["system_id"] = p.systemId;
        j["volume_id"] = p.volumeId;
        j["volume_set_id"] = p.volumeSetId;
        j["publisher_id"] = p.publisherId;
        j["preparer_id"] = p.preparerId;
        j["application_id"] = p.applicationId;
        j["copyright_file_id"] = p.copyrightFileId;
        j["abstract_file_id"] = p.abstractFileId;
        j["bibliographic_file_id"] = p.bibliographicFileId;
        // Each date is ISO 8601 text, null, or the stored characters, so a consumer cannot take
        // every string here for a date.
        j["created"] = DateJson(p.created);
        j["modified"] = DateJson(p.modified);
        j["expires"] = DateJson(p.expires);
        j["effective"] = DateJson(p.effective);
        j["volume_space_size"] = p.volumeSpaceSize;
        j["logical_block_size"] = p.logicalBlockSize;
        j["volume_set_size"] = p.volumeSetSize;
        j["volume_sequence_number"] = p.volumeSequenceNumber;
        j["file_structure_version"] = p.fileStructureVersion;
        j["descriptor_types"] = vd.types;
        j["rock_ridge"] = vd.rockRidge;
        j["rock_ridge_id"] = vd.rockRidgeId.empty() ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(vd.rockRidgeId);
        j["joliet"] = vd.joliet;
        // Level and volume id mean something only with Joliet present; null keeps them apart from
        // a real level or an id that is empty.
        j["joliet_level"] = vd.joliet ? nlohmann::ordered_json(vd.jolietLevel) : nullptr;
        j["joliet_volume_id"] = vd.joliet ? nlohmann::ordered_json(vd.jolietVolumeId) : nullptr;
        j["rock_ridge_behind_xa"] = vd.rockRidgeBehindXa;
        j["udf"] = vd.udf;
        j["udf_nsr"] = vd.udf ? nlohmann::ordered_json(vd.udfNsr) : nullptr;
        j["readings"] = readings;
        j["read_here"] = readHere;
        j["el_torito"] = vd.elTorito;
        if (vd.elTorito) {
            nlohmann::ordered_json b;
            b["catalog_block"] = vd.catalogBlock;
            b["catalog_valid"] = vd.catalogValid;
            b["platform"] = vd.catalogPlatform;
            b["id"] = vd.catalogId;
            // Made an array at once, so that a catalog without entries shows as [] and the key is
            // not missing. The sessions, tracks and hints below start the same way.
            b["entries"] = nlohmann::ordered_json::array();
            for (const host::BootEntry& e : vd.bootEntries) b["entries"].push_back(BootEntryJson(e));
            j["boot_catalog"] = b;
        } else {
            j["boot_catalog"] = nullptr;
        }
        j["sessions_from"] = haveSessions ? nlohmann::ordered_json(disc.from) : nullptr;
        // Only a number above 0 is a session to report; the text form makes the same test before
        // it says "reading session".
        j["session_read"] = place.session > 0 ? nlohmann::ordered_json(place.session) : nullptr;
        j["session_start"] = volume->sessionStart();
        j["image_first_block"] = place.firstBlock;
        j["sessions"] = nlohmann::ordered_json::array();
        for (const host::SessionEntry& e : disc.sessions) {
            nlohmann::ordered_json s;
            s["number"] = e.number;
            s["start"] = e.start;
            // The end is the first block after the session: the text form prints end - 1 as the
            // last block.
            s["end"] = e.end;
            s["volume"] = e.volume;
            s["volume_blocks"] = e.volume ? nlohmann::ordered_json(e.volumeBlocks) : nullptr;
            s["volume_id"] = e.volume ? nlohmann::ordered_json(e.volumeId) : nullptr;
            j["sessions"].push_back(s);
        }
        j["tracks"] = nlohmann::ordered_json::array();
        // An image may have sessions but no layout; the pointer is then null and "tracks" stays an
        // empty array.
        if (disc.layout)
            for (const host::LayoutTrack& t : disc.layout->tracks) j["tracks"].push_back(TrackJson(*disc.layout, t));
        j["checksums"] = checksums;
        j["hints"] = nlohmann::ordered_json::array();
        // A list of pairs that each begin with a string is turned into an object by the JSON
        // library, so each hint is {"option": ..., "text": ...}.
        for (const OptionHint& hint : hints) j["hints"].push_back({{"option", hint.option}, {"text", hint.text}});
        Write(DumpJson(j) + "\n");
    } else {
        // One digit at least, so small values stay short: flags of 5 read "0x5 (read-only,
        // persistent)".
        std::string flags = Hex(info.fsFlags, 1);
        const std::vector<std::string> names = FlagNames(info.fsFlags);
        if (!names.empty()) {
            flags += " (";
            for (size_t i = 0; i < names.size(); ++i) flags += (i ? ", " : "") + names[i];
            flags += ")";
        }
        std::string text;
        Line(text, "Device:", ShowName(device));
        // The joined label is a temporary that lives until the call ends, and Line copies it, so
        // passing its c_str() is fine here and for the numbered labels below.
        for (const auto& [name, value] : http) Line(text, (name + ":").c_str(), ShowName(value));
        Line(text, "Volume name:", Quoted(volumeName));
        std::string held;
        // For a disc with both file systems read as UDF this gives "ISO 9660 and UDF, reading
        // UDF".
        for (size_t i = 0; i < fileSystems.size(); ++i) held += (i ? " and " : "") + fileSystems[i];
        held += std::string(", reading ") + (readingUdf ? "UDF" : "ISO 9660");
        if (choice.isoStub) held += " (the ISO 9660 tree is a stub)";
        Line(text, "File systems:", held);
        if (haveUdf) {
            std::string revision = udf.revision ? host::UdfRevisionText(udf.revision) : "not recorded";
            // The part in brackets hangs on the least read revision alone; where that is 0 the
            // line ends after the revision.
            if (udf.minReadRevision)
                revision += " (read " + host::UdfRevisionText(udf.minReadRevision) + " and up, written by " +
                            host::UdfRevisionText(udf.maxWriteRevision) + ")";
            Line(text, "UDF revision:", revision);
            Line(text, "UDF volume id:", Quoted(udf.volumeId));
            Line(text, "UDF volume set:", Quoted(udf.volumeSetId));
            Line(text, "UDF logical volume:", Quoted(udf.logicalVolumeId));
            Line(text, "UDF application:", Quoted(udf.applicationId));
            Line(text, "UDF implementation:", Quoted(udf.implementationId));
            Line(text, "UDF recorded:", udf.recorded.valid ? udf.recorded.Text() : "not set");
            Line(text, "UDF modified:", udf.modified.valid ? udf.modified.Text() : "not set");
            std::string maps;
            for (size_t i = 0; i < udf.partitionMaps.size(); ++i) maps += (i ? ", " : "") + udf.partitionMaps[i];
            Line(text, "UDF partitions:", maps);
            Line(text, "UDF block size:", std::to_string(udf.blockSize));
        }
        if (haveIso) {
        Line(text, "System id:", Quoted(p.systemId));
        Line(text, "Volume set id:", Quoted(p.volumeSetId));
        Line(text, "Publisher id:", Quoted(p.publisherId));
        Line(text, "Data preparer id:", Quoted(p.preparerId));
        Line(text, "Application id:", Quoted(p.applicationId));
        Line(text, "Copyright file:", Quoted(p.copyrightFileId));
        Line(text, "Abstract file:", Quoted(p.abstractFileId));
        Line(text, "Bibliographic file:", Quoted(p.bibliographicFileId));
        Line(text, "Created:", DateText(p.created));
        Line(text, "Modified:", DateText(p.modified));
        Line(text, "Expires:", DateText(p.expires));
        Line(text, "Effective:", DateText(p.effective));
        Line(text, "Volume set:", "volume " + std::to_string(p.volumeSequenceNumber) + " of " +
                                      std::to_string(p.volumeSetSize));
        }
        Line(text, "File system:", ShowName(fsName));
        Line(text, "Block size:", std::to_string(info.fsBlockSize));
        Line(text, "I/O size:", std::to_string(info.ioSize));
        Line(text, "Total blocks:", std::to_string(info.totalBlocks));
        Line(text, "Free blocks:", std::to_string(info.freeBlocks));
        Line(text, "Flags:", flags);
        // The lines of this block are not indented further, so its end is the second of the two
        // closing braces before the checksums.
        if (haveIso) {
        // The three facts are put together in one value: "yes", then the id in brackets if there
        // is one, then the note on CD-XA records.
        Line(text, "Rock Ridge:", vd.rockRidge ? (vd.rockRidgeId.empty() ? "yes" : "yes (" + ShowName(vd.rockRidgeId) + ")") +
                                                     (vd.rockRidgeBehindXa ? ", behind CD-XA records" : "")
                                               : "no");
        Line(text, "Joliet:", vd.joliet ? "yes, level " + std::to_string(vd.jolietLevel) + ", volume " +
                                              Quoted(vd.jolietVolumeId)
                                        : "no");
        Line(text, "UDF:", vd.udf ? "yes (" + vd.udfNsr + ")" : "no");
        {
            std::string list;
            for (const std::string& r : readings) list += (list.empty() ? "" : ", ") + r;
            // Compares the whole reading with the two fixed ones first: the full set is shown as
            // "all" with its names, the base reading by a phrase because its list of names would
            // say nothing, and any other as the bare list.
            Line(text, "Reading:", reading == host::Reading::Full()    ? "all (" + list + ")"
                                   : reading == host::Reading::Plain() ? std::string("plain (the base reading)")
                                                                       : list);
            std::string here;
            for (const std::string& r : readHere) here += (here.empty() ? "" : "; ") + r;
            // readHere is left empty for a UDF tree, so this fills the line in. It is reached only
            // for a disc that has ISO 9660 descriptors as well.
            if (readingUdf) here = "the UDF file system";
            if (!here.empty()) Line(text, "Read here:", here);
        }
        if (!vd.elTorito) {
            Line(text, "El Torito:", "no");
        } else {
            // A catalog that does not check out is still reported with its block, but without
            // platform and id. The boot entries that were found are listed in either case.
            Line(text, "El Torito:",
                 "yes, catalog at block " + std::to_string(vd.catalogBlock) +
                     (vd.catalogValid ? ", " + host::PlatformName(vd.catalogPlatform) +
                                            (Trimmed(vd.catalogId).empty() ? "" : ", " + Quoted(vd.catalogId))
                                      : " (not a valid catalog)"));
            for (const host::BootEntry& e : vd.bootEntries)
                Line(text, ("Boot entry " + std::to_string(e.number) + ":").c_str(), BootEntryText(e));
        }
        }
        std::string carried;
        for (const std::string& name : checksums) carried += (carried.empty() ? "" : ", ") + ShowName(name);
        // A plain image of one session, without a track layout and starting at block 0, prints
        // none of this, as it would tell nothing new. JSON has its session keys regardless.
        if (haveSessions && (disc.sessions.size() > 1 || disc.layout || place.firstBlock > 0)) {
            std::string head = std::to_string(disc.sessions.size()) + " (" + disc.from + ")";
            if (place.session > 0) head += ", reading session " + std::to_string(place.session);
            if (place.firstBlock > 0)
                head += ", the image holding the disc from block " + std::to_string(place.firstBlock) + " on";
            Line(text, "Sessions:", head);
            for (size_t i = 0; i < disc.sessions.size(); ++i) {
                const host::SessionEntry& e = disc.sessions[i];
                // The last block is shown only when the end lies beyond the start: start 0 and end
                // 300 read "from block 0 to 299", while equal values read "from block 0".
                std::string line = "from block " + std::to_string(e.start) +
                                   (e.end > e.start ? " to " + std::to_string(e.end - 1) : "") + ", ";
                // The option counts by position in the list, from 0, and not by the session's own
                // number in the label: the second entry is -o session=1 whatever its number is.
                line += e.volume ? "volume \"" + ShowName(e.volumeId) + "\" of " + std::to_string(e.volumeBlocks) +
                                       " blocks (-o session=" + std::to_string(i) + ")"
                                 : "no volume";
                Line(text, ("Session " + std::to_string(e.number) + ":").c_str(), line);
            }
            if (disc.layout)
                for (const host::LayoutTrack& t : disc.layout->tracks)
                    Line(text, ("Track " + std::to_string(t.number) + ":").c_str(), TrackText(*disc.layout, t));
        }
        // Printed even when no checksum is carried, and for a disc without ISO 9660 descriptors
        // too.
        Line(text, "Checksums:", carried.empty() ? "none" : carried + " (isofs verify checks them)");
        for (const OptionHint& hint : hints) Line(text, "Hint:", hint.text + " (-o " + hint.option + ")");
        // The report was built in one string and goes out before the problems that follow it.
        Write(text);
    }
    // What keeps the volume from reading as a disc follows what it records;
    // nothing can be read under a root that does not decode.
    for (const std::string& problem : problems) PrintError(image, problem);
    // Only a root that does not decode makes the exit status a failure. Other problems are printed
    // and leave it at success.
    return FinishOutput(host::RootDecodes(*volume) ? kExitOk : kExitFailure);
}

}  // namespace isofs
