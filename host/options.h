// The readings of a disc by name, as `-o` gives them. A reading is the
// module's option bits (kern::kMount*, fs_mount's first further argument)
// and what the host itself adds over the module's answers (names as users
// know them, hard links as one file). The commands and the mount read with
// every reading on; `plain` is the base reading: option bits 0 and nothing
// added by the host; `noNAME` leaves one reading out and `NAME` puts it
// back, in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace host {

// What the host adds over the module's answers.
// names: a plain ISO 9660 name without an extension loses its separator
// dot ("README." is README), a link to "." or ".." reads "." or "..", and a
// name that cannot be a name in a listing is passed over.
inline constexpr uint32_t kHostNames = 0x1;
// links: records of one file (the same extent and length, length not 0) are
// one file: one inode number, derived from the extent, and a link count
// from Rock Ridge or else the number of its names.
inline constexpr uint32_t kHostLinks = 0x2;
inline constexpr uint32_t kHostAll = kHostNames | kHostLinks;

struct Reading {
    uint32_t module = kern::kMountAllOptions;   // fs_mount's option bits
    uint32_t host = kHostAll;                   // kHost*

    static constexpr Reading Full() { return {}; }
    static constexpr Reading Plain() { return {0, 0}; }
    bool operator==(const Reading&) const = default;
};

// One reading's name, its bits and what it reads, for the tables of --help,
// info and the documentation.
struct ReadingName {
    std::string_view name;
    uint32_t module;   // kern::kMount* bits
    uint32_t host;     // kHost* bits
    std::string_view what;
};
// Every reading by name, in the order info and the documentation give them
// (plain and all are no readings and are not listed).
const std::vector<ReadingName>& ReadingNames();

// Applies one -o word to *reading: plain (every reading off), all (every
// one on), NAME (one on) or noNAME (one off). False when `word` is none of
// these (nothing is changed then).
bool ApplyReadingWord(std::string_view word, Reading* reading);
// Whether `word` is a reading word (ApplyReadingWord would take it).
bool IsReadingWord(std::string_view word);

// Parses a comma-separated list of reading words over *reading, in order
// ("plain,joliet"; empty words are passed over). On a word that is not a
// reading returns false with that word in *unknown and *reading unchanged.
bool ParseReadings(std::string_view list, Reading* reading, std::string* unknown);

// The names of the readings on, comma-separated ("joliet,rrcontinue"): "all"
// for the full reading, "plain" for the base reading.
std::string ReadingText(const Reading& reading);

// ---- what of an image is read ------------------------------------------------

// The -o words that choose which volume of an image is read and how its
// sectors are checked, beside the readings: session=N (the N-th session,
// counted from 0 as Linux's option counts), sbsector=BLOCK (the session that
// starts at that block, as Linux's and xorriso's), noedc (raw sectors served
// without their sync, header and EDC checked).
struct ImageChoice {
    int session = -1;          // -1: the last session
    int64_t sbsector = -1;     // -1: none given
    bool checkSectors = true;
    bool operator==(const ImageChoice&) const = default;
};

// One image word's name and what it does, for --help and the documentation.
struct ImageWordName {
    std::string_view name;   // "session=N"
    std::string_view what;
};
const std::vector<ImageWordName>& ImageWordNames();

// Applies one -o word to *choice: true when it is an image word; a value
// that is not a number in range then leaves *choice unchanged and says why
// in *error (empty otherwise). False for every other word.
bool ApplyImageWord(std::string_view word, ImageChoice* choice, std::string* error);

// Kept for callers that name module options only: ORs the module bits of
// one reading name (or all) into *bits; false for any other word.
bool ModuleOptionBits(std::string_view name, uint32_t* bits);

}  // namespace host
