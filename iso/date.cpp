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

// ---- the full range (the widetimes and rrtimes options) ----------------------

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar, for any year.
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool ValidTime(int month, int day, int hour, int minute, int second) {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

int64_t SecondsOfDays(int64_t days, int hour, int minute, int second, int offset) {
    int64_t result = ((days * 24 + hour) * 60 + minute) * 60 + second;
    if (offset >= kMinOffset && offset <= kMaxOffset) result -= static_cast<int64_t>(offset) * 900;
    return result;
}

// The 7-byte dates of directory records and TF entries count years from
// 1900, up to 2155: the day each month of those years begins, from
// 1970-01-01, is a table (every record of a listing has one or more).
struct MonthStarts {
    int32_t days[256][12];
};
constexpr MonthStarts kMonthStarts = [] {
    MonthStarts t{};
    for (int year = 0; year < 256; year++)
        for (int month = 0; month < 12; month++)
            t.days[year][month] = static_cast<int32_t>(DaysFromCivil(1900 + year, month + 1, 1));
    return t;
}();

}  // namespace

bool ConvertShortDate(const uint8_t* b, int64_t* seconds) {
    if (!ValidTime(b[1], b[2], b[3], b[4], b[5])) return false;
    const int64_t days = kMonthStarts.days[b[0]][b[1] - 1] + static_cast<int64_t>(b[2]) - 1;
    *seconds = SecondsOfDays(days, b[3], b[4], b[5], static_cast<int8_t>(b[6]));
    return true;
}

bool ConvertLongDate(const uint8_t* b, int64_t* seconds) {
    int value[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t at = 0;
    for (int field = 0; field < 6; field++) {
        for (int i = 0; i < widths[field]; i++, at++) {
            if (b[at] < '0' || b[at] > '9') return false;
            value[field] = value[field] * 10 + (b[at] - '0');
        }
    }
    // Year 0 with the rest zero is the format's "not specified".
    if (value[0] == 0 || !ValidTime(value[1], value[2], value[3], value[4], value[5])) return false;
    *seconds = SecondsOfDays(DaysFromCivil(value[0], value[1], value[2]), value[3], value[4], value[5],
                             static_cast<int8_t>(b[16]));
    return true;
}

int64_t WideRecDate(const RecordingDate* date) {
    const uint8_t bytes[7] = {date->year, date->month,  date->day,
                              date->hour, date->minute, date->second,
                              static_cast<uint8_t>(date->gmtOffset)};
    int64_t seconds = 0;
    if (ConvertShortDate(bytes, &seconds)) return seconds;
    // No day at all (zeros, as many writers leave it): what the base
    // reading makes of it.
    int32_t base = 0;
    ConvertRecDate(date, &base);
    return base;
}
