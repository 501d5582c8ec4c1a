// The forms in which the commands show what a disc holds: types and modes
// as ls shows them, times, one JSON object per node, disc names escaped for
// a terminal and for JSON, and standard output that copes with a closed
// pipe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/entries.h"

namespace isofs {

// "file", "dir", "symlink" or "other".
const char* TypeName(uint32_t mode);
// The mode as ls -l shows it: "drwxr-xr-x", "-rwsr-xr-t", ...
std::string ModeString(uint32_t mode);
// "YYYY-MM-DD HH:MM" (or with seconds) in UTC.
std::string FormatTime(int64_t seconds, bool withSeconds = false);
void AppendTime(std::string& out, int64_t seconds, bool withSeconds = false);

// One JSON object on one line, newline included: path, ino, type, mode,
// nlink, uid, gid, size, mtime and target for a link that has one.
std::string JsonLine(const EntryInfo& info);
void AppendJsonLine(std::string& out, const EntryInfo& info);
// The same with `path` in place of info.path.
void AppendJsonLine(std::string& out, const EntryInfo& info, std::string_view path);
// The same for an entry `name` of the directory whose path, escaped by
// AppendJsonStringBody, is `escapedDir`: a walk escapes a directory's path
// once for all its entries. The escaped form of a path is the escaped forms
// of its parts joined at '/', since an ASCII byte ends every UTF-8 sequence
// before it and starts none.
void AppendJsonLine(std::string& out, const EntryInfo& info, std::string_view escapedDir,
                    std::string_view name);
// A JSON value on one line; strings through JsonString (surrogateescape).
std::string DumpJson(const nlohmann::ordered_json& value);

// Standard output. Names are escaped when it is a terminal.
std::string ShowName(std::string_view name);
void AppendName(std::string& out, std::string_view name);
void Write(std::string_view text);
// Flushes; on a write error reports it (a closed pipe silently) and
// returns kExitFailure, else `status`.
int FinishOutput(int status);

// A disc name for a terminal: control characters and bytes that are not
// valid UTF-8 shown as \xHH, backslash as \\. Used when the output is a
// terminal; otherwise names are written as the bytes they are.
std::string EscapeForTerminal(std::string_view bytes);
// A disc name as a JSON string (quotes included). Valid UTF-8 is kept; each
// byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC00+byte (\udcXX), the "surrogateescape" convention, so the bytes can be
// recovered exactly.
std::string JsonString(std::string_view bytes);
void AppendJsonString(std::string& out, std::string_view bytes);
// The same without the quotes.
void AppendJsonStringBody(std::string& out, std::string_view bytes);

}  // namespace isofs
