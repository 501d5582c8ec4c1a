// The module's mount options by name, as `-o` gives them: joliet,
// rrcontinue, multiextent and all, turned into the option bits that
// fs_mount takes (kern::kMount*). Without any, every disc reads as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// ORs the bits of one option name into *bits; false when `name` is not a
// module option (nothing is changed then).
bool ModuleOptionBits(std::string_view name, uint32_t* bits);

// Parses a comma-separated list of module option names ("joliet,multiextent",
// "all"; empty names are passed over). On a name that is not a module option
// returns false with that name in *unknown and *bits unchanged.
bool ParseModuleOptions(std::string_view list, uint32_t* bits, std::string* unknown);

// The names of the bits set, comma-separated ("joliet,rrcontinue").
std::string ModuleOptionNames(uint32_t bits);

}  // namespace host
