/*
 * Converts an HTTP date in one of three layouts to seconds since the epoch, or returns HLV_ERROR.
 * The first comma or space separates asctime from the other two, and the byte after the day tells
 * those apart. The fields are then read in the layout's order, range-checked and put through a
 * closed formula. The weekday and whatever follows the last field are not examined, so the time is
 * taken as GMT.
 */
#include <hlv_config.h>
#include <hlv_core.h>


static const hlv_uint_t  mday[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };


// Reads two bytes without a length check, which is the caller's duty, and gives 0 to 99.
static hlv_int_t
hlv_parse_two_digits(u_char *p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
        return HLV_ERROR;
    }

    return (p[0] - '0') * 10 + (p[1] - '0');
}


/*
 * RFC 1123 "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850
 * "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994";
 * the length checks before each form guarantee every byte read below.
 */

time_t
hlv_parse_http_time(u_char *value, size_t len)
{
    u_char     *p, *end;
    int64_t     time;
    hlv_int_t   month, day, year, hour, min, sec, hi, lo;

    enum {
        no = 0,
        rfc822,   /* Tue, 10 Nov 2002 23:50:13   */
        rfc850,   /* Tuesday, 10-Dec-02 23:50:13 */
        isoc      /* Tue Dec 10 23:50:13 2002    */
    } fmt;

    fmt = no;
    end = value + len;

    for (p = value; p < end; p++) {
        if (*p == ',') {
            break;
        }

        if (*p == ' ') {
            fmt = isoc;
            break;
        }
    }

    if (p == end) {
        return HLV_ERROR;
    }

    for (p++; p < end; p++) {
        if (*p != ' ') {
            break;
        }
    }

    // The shortest remainder is RFC 850's "06-Nov-94 08:49:37", exactly 18 bytes.
    if (end - p < 18) {
        return HLV_ERROR;
    }

    day = 0;

    if (fmt != isoc) {
        day = hlv_parse_two_digits(p);
        if (day == HLV_ERROR) {
            return HLV_ERROR;
        }

        p += 2;

        if (*p == ' ') {
            // The four-digit year needs two bytes more: with the day consumed, " Nov 1994
            // 08:49:37" is again 18.
            if (end - p < 18) {
                return HLV_ERROR;
            }
            fmt = rfc822;

        } else if (*p == '-') {
            fmt = rfc850;

        } else {
            return HLV_ERROR;
        }

        p++;
    }

    // Only the letters needed to tell the months apart are compared: 'J' then 'a' is January, and
    // a third letter 'n' picks June over July.
    switch (*p) {

    case 'J':
        month = *(p + 1) == 'a' ? 0 : *(p + 2) == 'n' ? 5 : 6;
        break;

    case 'F':
        month = 1;
        break;

    case 'M':
        month = *(p + 2) == 'r' ? 2 : 4;
        break;

    case 'A':
        month = *(p + 1) == 'p' ? 3 : 7;
        break;

    case 'S':
        month = 8;
        break;

    case 'O':
        month = 9;
        break;

    case 'N':
        month = 10;
        break;

    case 'D':
        month = 11;
        break;

    default:
        return HLV_ERROR;
    }

    p += 3;

    if ((fmt == rfc822 && *p != ' ') || (fmt == rfc850 && *p != '-')) {
        return HLV_ERROR;
    }

    p++;

    year = 0;

    if (fmt == rfc822) {
        hi = hlv_parse_two_digits(p);
        lo = hlv_parse_two_digits(p + 2);
        if (hi == HLV_ERROR || lo == HLV_ERROR) {
            return HLV_ERROR;
        }

        year = hi * 100 + lo;
        p += 4;

    } else if (fmt == rfc850) {
        year = hlv_parse_two_digits(p);
        if (year == HLV_ERROR) {
            return HLV_ERROR;
        }

        // Two-digit years turn at 70: 94 means 1994, 70 means 1970 and 69 means 2069.
        year += (year < 70) ? 2000 : 1900;
        p += 2;
    }

    if (fmt == isoc) {
        // asctime pads a one-digit day with a second space, as in "Nov  6".
        if (*p == ' ') {
            p++;
        }

        if (*p < '0' || *p > '9') {
            return HLV_ERROR;
        }

        day = *p++ - '0';

        if (*p != ' ') {
            if (*p < '0' || *p > '9') {
                return HLV_ERROR;
            }

            day = day * 10 + (*p++ - '0');
        }

        // The day's width varies, so the rest is measured again: " 08:49:37 1994" is 14 bytes.
        if (end - p < 14) {
            return HLV_ERROR;
        }
    }

    if (*p++ != ' ') {
        return HLV_ERROR;
    }

    hour = hlv_parse_two_digits(p);
    if (hour == HLV_ERROR || p[2] != ':') {
        return HLV_ERROR;
    }

    min = hlv_parse_two_digits(p + 3);
    if (min == HLV_ERROR || p[5] != ':') {
        return HLV_ERROR;
    }

    sec = hlv_parse_two_digits(p + 6);
    if (sec == HLV_ERROR) {
        return HLV_ERROR;
    }

    p += 8;

    if (fmt == isoc) {
        if (*p++ != ' ') {
            return HLV_ERROR;
        }

        hi = hlv_parse_two_digits(p);
        lo = hlv_parse_two_digits(p + 2);
        if (hi == HLV_ERROR || lo == HLV_ERROR) {
            return HLV_ERROR;
        }

        year = hi * 100 + lo;
    }

    // A leap second, written as 60, is refused.
    if (hour > 23 || min > 59 || sec > 59) {
        return HLV_ERROR;
    }

    // mday gives February 28 days, so the 29th is tested apart: 2000 and 1996 pass, 1900 and 1994
    // do not.
    if (day == 29 && month == 1) {
        if ((year & 3) || ((year % 100 == 0) && (year % 400) != 0)) {
            return HLV_ERROR;
        }

    } else if (day > (hlv_int_t) mday[month]) {
        return HLV_ERROR;
    }

    /*
     * shift the year to start in March, so that the leap day falls
     * at its end: March is 1, ..., January 11 and February 12
     */

    month -= 1;

    // January has become -1 and February 0; they turn into months 11 and 12 of the year before.
    if (month <= 0) {
        month += 12;
        year -= 1;
    }

    /* Gauss' formula for days since the epoch */

    time = (int64_t) (365 * year + year / 4 - year / 100 + year / 400
                      + 367 * month / 12 + day - 719499) * 86400
           + hour * 3600 + min * 60 + sec;

    // For 6 Nov 1994 08:49:37 month is 9 and the formula gives 9075 days, so the result is 9075 *
    // 86400 + 31777 = 784111777.
    return (time_t) time;
}
