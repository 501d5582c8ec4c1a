// The module's mount options by name (see options.h).
#include "host/options.h"

#include "kernel/kernel.h"

namespace host {

namespace {

struct OptionName {
    std::string_view name;
    uint32_t bits;
};

constexpr OptionName kOptionNames[] = {
    {"joliet", kern::kMountJoliet},
    {"rrcontinue", kern::kMountRrContinue},
    {"multiextent", kern::kMountMultiExtent},
    {"zisofs", kern::kMountZisofs},
    {"xarr", kern::kMountXaRockRidge},
    {"rrtimes", kern::kMountRrTimes},
    {"all", kern::kMountAllOptions},
};

}  // namespace

bool ModuleOptionBits(std::string_view name, uint32_t* bits) {
    for (const OptionName& option : kOptionNames) {
        if (option.name == name) {
            *bits |= option.bits;
            return true;
        }
    }
    return false;
}

bool ParseModuleOptions(std::string_view list, uint32_t* bits, std::string* unknown) {
    uint32_t parsed = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name.empty()) continue;
        if (!ModuleOptionBits(name, &parsed)) {
            *unknown = std::string(name);
            return false;
        }
    }
    *bits |= parsed;
    return true;
}

std::string ModuleOptionNames(uint32_t bits) {
    std::string out;
    for (const OptionName& option : kOptionNames) {
        if (option.bits == kern::kMountAllOptions || (bits & option.bits) == 0) continue;
        if (!out.empty()) out += ',';
        out += option.name;
    }
    return out;
}

}  // namespace host
