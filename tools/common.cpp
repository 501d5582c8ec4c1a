// What every isofs subcommand shares: the global options (-o readings and
// web server options, the file system and session chosen), opening an
// image through the host (device check, module, mount), the hints of
// readings left out, and one-line errors with the words for a status. The
// escaping of disc names for a terminal and for JSON is in format.cpp.
#include "tools/common.h"
#include "tools/format.h"

#include "host/filesystems.h"
#include "host/http.h"
#include "host/option_hints.h"
#include "host/options.h"
#include "host/sessions.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace isofs {

namespace {

bool StderrIsTerminal() {
    static const bool terminal = ::isatty(2) == 1;
    return terminal;
}

}  // namespace

void AddGlobalOptions(CLI::App& app, GlobalOptions& options) {
    app.add_flag("--debug", options.debug, "Print the module's debug lines on standard error");
    app.add_option("--cache", options.cache,
                   "Keep the blocks fetched of an image on a web server in DIR, so that later "
                   "commands on it fetch only what is new to them")
        ->type_name("DIR");
    app.add_option("--module", options.module,
                   "File-system module to load (default: $ISOFS_MODULE, else iso9660.so "
                   "beside this program, else the installed one)");
    // Each -o is kept, in order, wherever it stood (main() moves those given
    // before the subcommand behind its name); one word per -o, so an image
    // name is never taken for one.
    app.add_option("-o", options.options,
                   "Readings, comma-separated (may be given more than once). By default every "
                   "reading is on: joliet, rrcontinue, multiextent, zisofs, xarr, rrtimes, dates, "
                   "names, links; noNAME leaves one out; plain is the base reading (the module "
                   "with no options, nothing added by the host), and a NAME after it puts one back. "
                   "session=N (from 0, as Linux counts; default the last), sbsector=BLOCK and noedc "
                   "choose the volume of a disc image and how its raw sectors are checked; udf or "
                   "iso9660 reads that file system of a disc that holds both (by default the UDF tree "
                   "when the ISO 9660 one is a stub; plain reads ISO 9660)")
        ->type_name("OPTIONS")
        ->allow_extra_args(false);
    // A name nothing takes is a usage error, found at parsing.
    app.callback([&options] {
        if (options.commandOptions) return;
        host::Reading reading;
        std::string unknown;
        if (!ReadingOf(options, &reading, &unknown)) throw UnknownOption(unknown);
    });
}

bool HttpOption(const std::string& name, host::HttpOptions* http) {
    const size_t equals = name.find('=');
    const std::string key = name.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : name.substr(equals + 1);
    // A count: digits only, at most a few, so that nothing overflows.
    auto count = [&](int limit, int* out) {
        if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int n = std::stoi(value);
        if (n > limit) return false;
        *out = n;
        return true;
    };
    if (key == "timeout" && equals != std::string::npos) {
        int seconds = 0;
        if (!count(86400, &seconds) || seconds == 0) return false;
        http->timeoutSeconds = seconds;
        return true;
    }
    if (key == "retries" && equals != std::string::npos) return count(100, &http->retries);
    if (name == "insecure") {
        http->insecure = true;
        return true;
    }
    if (key == "cache" && equals != std::string::npos && !value.empty()) {
        http->cacheDir = value;
        return true;
    }
    return false;
}

bool ReadingOf(const GlobalOptions& options, host::Reading* reading, std::string* unknown) {
    host::Reading parsed = host::Reading::Full();
    host::HttpOptions http;
    for (const std::string& group : options.options) {
        for (const std::string& name : SplitOptionList(group)) {
            if (name == "udf" || name == "iso9660") continue;   // the file system, not a module option
            if (HttpOption(name, &http)) continue;
            host::ImageChoice choice;
            std::string malformed;
            if (host::ApplyImageWord(name, &choice, &malformed)) {
                if (malformed.empty()) continue;
                *unknown = name;
                return false;
            }
            if (!host::ApplyReadingWord(name, &parsed)) {
                *unknown = name;
                return false;
            }
        }
    }
    *reading = parsed;
    return true;
}

host::ImageChoice ImageChoiceOf(const GlobalOptions& options) {
    host::ImageChoice choice;
    std::string malformed;
    for (const std::string& group : options.options)
        for (const std::string& name : SplitOptionList(group)) host::ApplyImageWord(name, &choice, &malformed);
    return choice;
}

host::Reading ReadingOf(const GlobalOptions& options) {
    host::Reading reading;
    std::string unknown;
    ReadingOf(options, &reading, &unknown);
    return reading;
}

std::vector<std::string> SplitOptionList(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            current += text[i];
            current += text[++i];
        } else if (text[i] == ',') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

std::string DevicePathOf(const std::string& image) {
    return image == "-" ? "/dev/stdin" : image;
}

std::optional<host::FileSystem> FileSystemOption(const GlobalOptions& options) {
    std::optional<host::FileSystem> forced;
    for (const std::string& group : options.options) {
        for (const std::string& name : SplitOptionList(group)) {
            if (name == "udf") forced = host::FileSystem::kUdf;
            else if (name == "iso9660") forced = host::FileSystem::kIso9660;
        }
    }
    return forced;
}

namespace {
host::VolumePlace gPlace;
}  // namespace

const host::VolumePlace& LastVolumePlace() { return gPlace; }

std::unique_ptr<host::Volume> OpenImage(const std::string& image, const GlobalOptions& options,
                                        bool anyRoot, host::FileSystemChoice* choice) {
    host::SetDebugLog(options.debug);
    host::Reading reading;
    std::string unknown;
    if (!ReadingOf(options, &reading, &unknown)) {
        PrintError("-o", unknown + ": unknown option");
        return nullptr;
    }

    // Without --module the host picks the file system: the ISO 9660 module
    // and the UDF one beside it (see host/filesystems.h).
    const bool choosing = options.module.empty();
    const std::string modulePath = choosing ? host::DefaultModulePath() : options.module;
    const std::optional<host::FileSystem> forced = FileSystemOption(options);
    std::string error;
    auto load = [&error](const std::string& path) {
        std::shared_ptr<const host::Module> module = host::LoadModule(path, &error);
        if (!module) {
            // The loader's reasons (dlerror's among them) begin with the path.
            if (error.starts_with(path + ": ")) error.erase(0, path.size() + 2);
            PrintError(path, error.empty() ? "cannot load the file-system module" : error);
        }
        return module;
    };
    std::shared_ptr<const host::Module> module, udfModule;
    if (!choosing || forced != host::FileSystem::kUdf) {
        module = load(modulePath);
        if (!module) return nullptr;
    }
    if (choosing && forced != host::FileSystem::kIso9660) {
        const std::string udfPath = host::UdfModulePathBeside(modulePath);
        // Without a UDF module beside it, the ISO 9660 one reads every disc.
        if (forced == host::FileSystem::kUdf || ::access(udfPath.c_str(), R_OK) == 0) {
            udfModule = load(udfPath);
            if (!udfModule) return nullptr;
        }
    }

    host::HttpOptions http;
    if (!options.cache.empty()) http.cacheDir = options.cache;
    for (const std::string& group : options.options)
        for (const std::string& name : SplitOptionList(group)) HttpOption(name, &http);
    host::SetHttpOptions(http);
    if (http.insecure && host::IsHttpUrl(image))
        PrintError(image, "TLS certificates are not verified (-o insecure)");

    std::string reason;
    const std::string device = DevicePathOf(image);
    if (!host::CheckDevicePath(device, &reason)) {
        PrintError(image, reason);
        return nullptr;
    }

    // Which session's volume, and whether the image is a session cut out
    // of its disc.
    host::VolumePlace& place = gPlace;
    place = {};
    std::string notice;
    if (!host::IsHttpUrl(device) && !host::PlaceVolume(device, ImageChoiceOf(options), &place, &reason, &notice)) {
        PrintError(image, reason);
        return nullptr;
    }
    if (!notice.empty()) PrintError(image, notice);

    host::ChosenVolume chosen;
    if (choosing) {
        // The base reading is the ISO 9660 module's with no options, on a
        // disc that holds ISO 9660.
        chosen = host::MountChosen(module, udfModule, device, reading, forced, reading == host::Reading::Plain(),
                                   place.sessionStart);
    } else {
        chosen.volume = host::Volume::Mount(module, device, &chosen.status, reading, place.sessionStart);
        chosen.choice.iso9660 = chosen.volume != nullptr;
    }
    if (choice != nullptr) *choice = chosen.choice;
    std::unique_ptr<host::Volume> volume = std::move(chosen.volume);
    const host::status_t status = chosen.status;
    if (!volume) {
        // A UDF anchor whose volume then fails to mount says why; a disc
        // with neither file system is no ISO 9660 volume, as ever.
        if (forced == host::FileSystem::kUdf && host::IsNotAVolume(status))
            PrintError(image, "not a UDF volume");
        else if (host::IsNotAVolume(status) && udfModule && chosen.udfStatus != 0 && !host::IsNotAVolume(chosen.udfStatus))
            PrintError(image, "UDF volume: " + StatusReason(chosen.udfStatus, "volume"));
        else if (host::IsNotAVolume(status))
            PrintError(image, "not an ISO 9660 volume");
        else
            PrintStatusError(image, status);
        return nullptr;
    }
    if (!anyRoot && !host::RootDecodes(*volume)) {
        PrintError(image, host::kRootDoesNotDecode);
        return nullptr;
    }
    return volume;
}

std::vector<OptionHint> OptionHints(const host::Reading& found, const GlobalOptions& given) {
    static const struct {
        uint32_t module;
        uint32_t host;
        const char* option;
        const char* text;
    } kHints[] = {
        {kern::kMountJoliet, 0, "joliet", "Joliet names present"},
        {kern::kMountRrContinue, 0, "rrcontinue", "names or links continue in continuation areas"},
        {kern::kMountMultiExtent, 0, "multiextent", "files recorded in sections"},
        {kern::kMountZisofs, 0, "zisofs", "zisofs-compressed files"},
        {kern::kMountXaRockRidge, 0, "xarr", "Rock Ridge behind CD-XA records"},
        {kern::kMountRrTimes, 0, "rrtimes", "Rock Ridge times (TF) recorded"},
        {kern::kMountWideTimes, 0, "dates", "dates before 1970 or after 2038"},
        {0, host::kHostNames, "names", "ISO 9660 names with a separator dot and no extension"},
        {0, host::kHostLinks, "links", "files with more than one name (hard links)"},
    };
    const host::Reading reading = ReadingOf(given);
    std::vector<OptionHint> out;
    for (const auto& hint : kHints)
        if (((found.module & hint.module) && !(reading.module & hint.module)) ||
            ((found.host & hint.host) && !(reading.host & hint.host)))
            out.push_back({hint.option, hint.text});
    return out;
}

void HintJoliet(const std::string& image, const GlobalOptions& given, host::Volume& volume) {
    // The hints are of the ISO 9660 tree: a UDF tree read leaves them aside.
    if (host::FileSystemOf(volume) == host::FileSystem::kUdf) return;
    host::Reading found = host::Reading::Plain();
    bool udfStub = false;
    if (host::FindOptionHints(DevicePathOf(image), /*walk=*/false, &found, &udfStub) != kern::kOk) return;
    if (udfStub)
        PrintError(image, "the files of this disc are in its UDF file system; its ISO 9660 tree holds only a stub "
                          "(-o udf reads them)");
    if (!StderrIsTerminal()) return;
    found.module &= kern::kMountJoliet;
    found.host = 0;
    for (const OptionHint& hint : OptionHints(found, given))
        PrintError(image, hint.text + " (-o " + hint.option + " reads them)");
}

void PrintError(const std::string& what, const std::string& why) {
    // Both parts may carry bytes from the disc or a cue sheet (names, paths
    // a loop leads back to): a terminal sees them escaped.
    const bool terminal = StderrIsTerminal();
    // A URL's password never shows.
    const std::string shown = host::MaskUrl(what);
    std::string line = "isofs: " + (terminal ? EscapeForTerminal(shown) : shown) + ": " +
                       (terminal ? EscapeForTerminal(why) : why) + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string StatusReason(host::status_t status, const char* kind) {
    // The usual file-system conditions read best in the words of strerror;
    // the rest by the host's name for the status.
    const int err = host::ErrnoFromStatus(status);
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENOMEM:
        case ENAMETOOLONG:
        case EROFS:
            return std::strerror(err);
        default:
            break;
    }
    std::string reason = host::StatusText(status);
    // A device that could not deliver (a web server's answer, a timeout, a
    // CHD's hunk that does not decompress) says why.
    if (const std::string failure = host::TakeDeviceFailure(); !failure.empty() && host::ErrnoFromStatus(status) == EIO)
        return reason + " (" + failure + ")";
    // A sector of the image that failed its check, or lies where no data is.
    if (host::BadSector bad; host::ErrnoFromStatus(status) == EIO && host::TakeBadSector(&bad))
        return reason + " (block " + std::to_string(bad.block) + ": " + bad.why + ")";
    host::ShortRead shortRead;
    if (host::IsMissingData(status) && host::TakeShortRead(&shortRead))
        reason += " (the image ends at block " + std::to_string(shortRead.deviceBlocks) + "; the " +
                  kind + " lies at block " + std::to_string(shortRead.block) + ")";
    return reason;
}

void PrintStatusError(const std::string& what, host::status_t status, const char* kind) {
    PrintError(what, StatusReason(status, kind));
}

void PrintStatusError(const std::string& what, host::status_t status) {
    // Records lie in directory extents: what a path or a listing misses is a
    // directory's.
    PrintStatusError(what, status, "directory");
}

}  // namespace isofs
