// Recording dates (ECMA-119 9.1.5) into seconds since 1970-01-01 UTC, by
// arithmetic over a table of month lengths; no time-zone data.
#include "iso/iso.h"

namespace {

constexpr int32_t kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kMinOffset = -48;   // 15-minute steps west of Greenwich
constexpr int kMaxOffset = 52;
constexpr int64_t kInt32Min = -2147483647 - 1;
constexpr int64_t kInt32Max = 2147483647;

}  // namespace

status_t ConvertRecDate(const RecordingDate* date, int32_t* seconds) {
    const int32_t years = static_cast<int32_t>(date->year) - 70;
    if (years < 0) {
        *seconds = 0;
        return kern::kOk;
    }
    // Every fourth year from 1972 is a leap year; that holds for every year
    // up to 2100, well past what the result can hold.
    int64_t days = 365 * static_cast<int64_t>(years) + (years > 2 ? (years + 1) / 4 : 0);
    for (int m = 0; m < date->month - 1 && m < 11; m++) days += kMonthLengths[m];
    if ((1900 + date->year) % 4 == 0 && date->month > 2) days += 1;
    days += static_cast<int64_t>(date->day) - 1;

    int64_t result = ((days * 24 + date->hour) * 60 + date->minute) * 60 + date->second;
    if (date->gmtOffset >= kMinOffset && date->gmtOffset <= kMaxOffset)
        result -= static_cast<int64_t>(date->gmtOffset) * 900;
    // Dates past 2038-01-19 03:14:07 UTC do not fit: they saturate.
    if (result > kInt32Max) result = kInt32Max;
    if (result < kInt32Min) result = kInt32Min;
    *seconds = static_cast<int32_t>(result);
    return kern::kOk;
}
