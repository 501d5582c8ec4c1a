// The statuses a sound walk may meet: 0, the module's own codes, or a
// negative errno that a failing service handed on.
#pragma once

#include "kernel/kernel.h"

namespace robust {

inline bool IsModuleStatus(kern::status_t status) {
    switch (status) {
    case kern::kOk:
    case kern::kNoMemory:
    case kern::kIoError:
    case kern::kBadValue:
    case kern::kEntryNotFound:
    case kern::kIsADirectory:
    case kern::kNotADirectory:
    case kern::kBadBlockSize:
    case kern::kReadOnlyDevice:
    case kern::kRawReadFailed:
    case kern::kBadData:
        return true;
    default:
        return status < 0 && status > -4096;
    }
}

}  // namespace robust
