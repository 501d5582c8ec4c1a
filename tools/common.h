// What every isofs subcommand shares: the global options, opening an image
// through the host and one-line errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/filesystems.h"
#include "host/host.h"
#include "host/http.h"
#include "host/sessions.h"

#include <CLI/CLI.hpp>

namespace isofs {

struct GlobalOptions {
    bool debug = false;     // --debug: the module's debug lines on standard error
    std::string module;     // --module PATH (else $ISOFS_MODULE, else the default)
    std::string cache;      // --cache DIR: blocks of an image on a web server kept there
    // Each -o as given, in order: comma-separated option names for the
    // volume (and, for isofs mount, for the mount). A command takes out the
    // names it owns; OpenImage refuses any that are left.
    std::vector<std::string> options;
    // The command takes -o names of its own (mount): names that are not the
    // module's are left to it rather than refused at parsing.
    bool commandOptions = false;
};

// An -o name that neither the module nor the command knows: a usage error
// that ParseArgs reports as "isofs: -o: NAME: unknown option".
struct UnknownOption : CLI::ParseError {
    explicit UnknownOption(const std::string& name)
        : CLI::ParseError("UnknownOption", name + ": unknown option", CLI::ExitCodes::ExtrasError) {}
};

// The reading that `options` ask for: every reading unless -o says
// otherwise (plain, noNAME, NAME, all, in the order given); false with
// *unknown the first name that is none.
bool ReadingOf(const GlobalOptions& options, host::Reading* reading, std::string* unknown);
// The same for options already checked at parsing.
host::Reading ReadingOf(const GlobalOptions& options);
// The -o words that choose the session and the sectors' checks
// (session=N, sbsector=BLOCK, noedc), for options already checked.
host::ImageChoice ImageChoiceOf(const GlobalOptions& options);
// Where the volume the last OpenImage mounted lies (its session, a cut
// image's offset).
const host::VolumePlace& LastVolumePlace();

// Takes one -o name for images on web servers (timeout=SECONDS, retries=N,
// insecure, cache=DIR) into *http; false when `name` is none of them.
bool HttpOption(const std::string& name, host::HttpOptions* http);

// Adds --debug, --module and -o to a subcommand's parser. main() moves the
// ones given before the subcommand behind its name, so this one parser
// takes them wherever they stood.
void AddGlobalOptions(CLI::App& app, GlobalOptions& options);

// The names of one -o argument: split at the commas that a backslash does
// not escape (the backslash is kept), empty names dropped.
std::vector<std::string> SplitOptionList(const std::string& text);

// Loads the module, checks the path and mounts the image. On failure prints
// one line (an -o name that nothing took: "isofs: -o: NAME: unknown option") ("isofs: IMAGE: not an ISO 9660 volume", "...: is a directory",
// "...: No such file or directory") and returns null.
// Nothing can be read under a root record that does not decode: unless
// `anyRoot` (info, which reports it), such a volume is refused with that
// reason.
// Without --module the host chooses between the ISO 9660 and the UDF tree
// (host/filesystems.h); -o udf and -o iso9660 choose by hand, -o plain is
// the ISO 9660 base reading. *choice (when given) gets what the disc holds.
std::unique_ptr<host::Volume> OpenImage(const std::string& image, const GlobalOptions& options,
                                        bool anyRoot = false, host::FileSystemChoice* choice = nullptr);

// The file system -o names (udf, iso9660), if any.
std::optional<host::FileSystem> FileSystemOption(const GlobalOptions& options);

// The device path of an IMAGE argument: "-" is standard input (read at
// random, so a file or a device redirected to it, never a pipe).
std::string DevicePathOf(const std::string& image);

// The readings that would change what the volume shows, and what each
// would change, for those the reading in force leaves out: {"joliet",
// "Joliet names present"}, ... `found` is host::FindOptionHints's.
struct OptionHint {
    std::string option;
    std::string text;
};
std::vector<OptionHint> OptionHints(const host::Reading& found, const GlobalOptions& given);

// What ls, find, extract and mount say once on standard error after opening
// the image: that its files are in a UDF file system its ISO 9660 tree only
// points at (always), and, when standard error is a terminal and the
// reading leaves Joliet out, that the image holds Joliet names.
// Nothing is said of a volume that reads a UDF tree.
void HintJoliet(const std::string& image, const GlobalOptions& given, host::Volume& volume);

// Prints "isofs: <what>: <why>" on standard error.
void PrintError(const std::string& what, const std::string& why);
// The same with the text of a status as the reason.
void PrintStatusError(const std::string& what, host::status_t status);
// The text of a status. An I/O error that a short read of the image caused
// also says what is missing: "Input/output error (the image ends at block
// 21; the directory lies at block 640)", with `kind` naming what was read
// ("directory", "file", "record").
std::string StatusReason(host::status_t status, const char* kind);
void PrintStatusError(const std::string& what, host::status_t status, const char* kind);

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace isofs
