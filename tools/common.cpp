// What every isofs subcommand shares: the global options, opening an image
// through the host (module, device check, mount), one-line errors, and the
// two escapings of disc names: for a terminal and for JSON.
#include "tools/common.h"

#include "host/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace isofs {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one. Strict, as Python's decoder is: no overlong
// forms, no surrogates, nothing above U+10FFFF. Sets *codePoint.
size_t Utf8SequenceLength(std::string_view s, uint32_t* codePoint) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t length;
    uint32_t cp;
    uint8_t low = 0x80, high = 0xBF;   // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;    // overlong
        if (b0 == 0xED) high = 0x9F;   // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;    // overlong
        if (b0 == 0xF4) high = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = byte(i);
        const uint8_t lo = i == 1 ? low : 0x80;
        const uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    *codePoint = cp;
    return length;
}

void AppendHexByte(std::string& out, const char* prefix, uint8_t b) {
    char text[12];
    std::snprintf(text, sizeof text, "%s%02x", prefix, b);
    out += text;
}

bool StderrIsTerminal() {
    static const bool terminal = ::isatty(2) == 1;
    return terminal;
}

}  // namespace

void AddGlobalOptions(CLI::App& app, GlobalOptions& options) {
    app.add_flag("--debug", options.debug, "Print the module's debug lines on standard error");
    app.add_option("--module", options.module,
                   "File-system module to load (default: $ISOFS_MODULE, else iso9660.so "
                   "beside this program, else the installed one)");
    // Each -o is kept, in order, wherever it stood (main() moves those given
    // before the subcommand behind its name); one word per -o, so an image
    // name is never taken for one.
    app.add_option("-o", options.options,
                   "Options, comma-separated (may be given more than once): joliet (Joliet "
                   "names on a disc without Rock Ridge), rrcontinue (Rock Ridge names and "
                   "links in continuation areas), multiextent (files recorded in sections "
                   "as one file), all")
        ->type_name("OPTIONS")
        ->allow_extra_args(false);
    // A name nothing takes is a usage error, found at parsing.
    app.callback([&options] {
        if (options.commandOptions) return;
        uint32_t bits = 0;
        std::string unknown;
        if (!ModuleOptions(options, &bits, &unknown)) throw UnknownOption(unknown);
    });
}

bool ModuleOptions(const GlobalOptions& options, uint32_t* bits, std::string* unknown) {
    uint32_t parsed = 0;
    for (const std::string& group : options.options) {
        for (const std::string& name : SplitOptionList(group)) {
            if (!host::ModuleOptionBits(name, &parsed)) {
                *unknown = name;
                return false;
            }
        }
    }
    *bits |= parsed;
    return true;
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

std::unique_ptr<host::Volume> OpenImage(const std::string& image, const GlobalOptions& options,
                                        bool anyRoot) {
    host::SetDebugLog(options.debug);
    uint32_t moduleOptions = 0;
    std::string unknown;
    if (!ModuleOptions(options, &moduleOptions, &unknown)) {
        PrintError("-o", unknown + ": unknown option");
        return nullptr;
    }

    const std::string modulePath = options.module.empty() ? host::DefaultModulePath() : options.module;
    std::string error;
    std::shared_ptr<const host::Module> module = host::LoadModule(modulePath, &error);
    if (!module) {
        // The loader's reasons (dlerror's among them) begin with the path.
        if (error.starts_with(modulePath + ": ")) error.erase(0, modulePath.size() + 2);
        PrintError(modulePath, error.empty() ? "cannot load the file-system module" : error);
        return nullptr;
    }

    std::string reason;
    if (!host::CheckDevicePath(image, &reason)) {
        PrintError(image, reason);
        return nullptr;
    }

    host::status_t status = kern::kOk;
    std::unique_ptr<host::Volume> volume = host::Volume::Mount(module, image, &status, moduleOptions);
    if (!volume) {
        if (host::IsNotAVolume(status))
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

void PrintError(const std::string& what, const std::string& why) {
    const std::string shown = StderrIsTerminal() ? EscapeForTerminal(what) : what;
    std::string line = "isofs: " + shown + ": " + why + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void PrintStatusError(const std::string& what, host::status_t status) {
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
            PrintError(what, std::strerror(err));
            return;
        default:
            PrintError(what, host::StatusText(status));
    }
}

std::string EscapeForTerminal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes, &cp);
        if (n == 0) {
            AppendHexByte(out, "\\x", static_cast<uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            // C0 and C1 controls and DEL: each of their bytes shown in hex.
            for (size_t i = 0; i < n; ++i) AppendHexByte(out, "\\x", static_cast<uint8_t>(bytes[i]));
        } else {
            out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string JsonString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    while (!bytes.empty()) {
        uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes, &cp);
        if (n == 0) {
            // Not valid UTF-8: the lone surrogate U+DC00 + byte (bytes
            // below 0x80 are always valid, so this is U+DC80..U+DCFF).
            AppendHexByte(out, "\\udc", static_cast<uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20)
                    AppendHexByte(out, "\\u00", static_cast<uint8_t>(cp));
                else
                    out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
    out += '"';
    return out;
}

}  // namespace isofs
