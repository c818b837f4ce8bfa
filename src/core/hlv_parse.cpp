/*
 * Turns text into numbers: sizes and offsets with a one-letter binary unit, and durations written
 * as a series of numbers with units. The size and offset parsers share hlv_parse_scaled() and
 * differ in whether a giga suffix is accepted. Failure is reported as HLV_ERROR in the result
 * itself, and each limit is tested before the multiplication or addition it guards, so signed
 * overflow does not happen here.
 */
#include <hlv_config.h>
#include <hlv_core.h>


/*
 * A decimal number with an optional binary unit suffix; the limits keep
 * number x unit within the signed 64-bit range.
 */

static off_t
hlv_parse_scaled(hlv_str_t *line, hlv_uint_t giga)
{
    off_t   value, max, scale;
    size_t  len;

    len = line->len;

    if (len == 0) {
        return HLV_ERROR;
    }

    switch (line->data[len - 1]) {

    case 'K':
    case 'k':
        len--;
        max = HLV_MAX_OFF_T_VALUE / 1024;
        scale = 1024;
        break;

    case 'M':
    case 'm':
        len--;
        max = HLV_MAX_OFF_T_VALUE / (1024 * 1024);
        scale = 1024 * 1024;
        break;

    case 'G':
    case 'g':
        if (giga) {
            len--;
            max = HLV_MAX_OFF_T_VALUE / (1024 * 1024 * 1024);
            scale = 1024 * 1024 * 1024;
            break;
        }

        /* not a unit here: the digit check refuses it */
        [[fallthrough]];

    default:
        max = HLV_MAX_OFF_T_VALUE;
        scale = 1;
    }

    // The suffix has been cut off by now: "8k" passes just "8", and the result is 8 * 1024 = 8192.
    value = hlv_atoof(line->data, len);

    if (value == HLV_ERROR || value > max) {
        return HLV_ERROR;
    }

    return value * scale;
}


ssize_t
hlv_parse_size(hlv_str_t *line)
{
    // The cast below would cut off high bits if the two types differed in size.
    static_assert(sizeof(ssize_t) == sizeof(off_t), "64-bit sizes");

    return (ssize_t) hlv_parse_scaled(line, 0);
}


off_t
hlv_parse_offset(hlv_str_t *line)
{
    return hlv_parse_scaled(line, 1);
}


// Each number gathers in value; its unit scales it and moves it into total. The result is in
// seconds when is_sec is set, else in milliseconds: "1h 30m" gives 3600 + 1800 = 5400, or 5400000.
// The enum runs from large units to small and step must rise with each unit, so "30m 1h" and "1h
// 1h" are refused.
hlv_int_t
hlv_parse_time(hlv_str_t *line, hlv_uint_t is_sec)
{
    u_char      *p, *last;
    hlv_int_t    value, total, scale;
    hlv_int_t    max, cutoff, cutlim;
    hlv_uint_t   valid;

    enum {
        st_start = 0,
        st_year,
        st_month,
        st_week,
        st_day,
        st_hour,
        st_min,
        st_sec,
        st_msec,
        st_last
    } step;

    valid = 0;
    value = 0;
    total = 0;
    cutoff = HLV_MAX_INT_T_VALUE / 10;
    cutlim = HLV_MAX_INT_T_VALUE % 10;

    /* years and months have no place in milliseconds */
    step = is_sec ? st_start : st_month;

    p = line->data;
    last = p + line->len;

    while (p < last) {

        if (*p >= '0' && *p <= '9') {
            // Checked before the digit is added: above cutoff any further digit overflows, and
            // exactly at cutoff a digit up to cutlim still fits.
            if (value >= cutoff && (value > cutoff || *p - '0' > cutlim)) {
                return HLV_ERROR;
            }

            value = value * 10 + (*p++ - '0');
            valid = 1;
            continue;
        }

        switch (*p++) {

        case 'y':
            if (step > st_start) {
                return HLV_ERROR;
            }
            step = st_year;
            max = HLV_MAX_INT_T_VALUE / (60 * 60 * 24 * 365);
            scale = 60 * 60 * 24 * 365;
            break;

        case 'M':
            if (step >= st_month) {
                return HLV_ERROR;
            }
            step = st_month;
            max = HLV_MAX_INT_T_VALUE / (60 * 60 * 24 * 30);
            scale = 60 * 60 * 24 * 30;
            break;

        case 'w':
            if (step >= st_week) {
                return HLV_ERROR;
            }
            step = st_week;
            max = HLV_MAX_INT_T_VALUE / (60 * 60 * 24 * 7);
            scale = 60 * 60 * 24 * 7;
            break;

        case 'd':
            if (step >= st_day) {
                return HLV_ERROR;
            }
            step = st_day;
            max = HLV_MAX_INT_T_VALUE / (60 * 60 * 24);
            scale = 60 * 60 * 24;
            break;

        case 'h':
            if (step >= st_hour) {
                return HLV_ERROR;
            }
            step = st_hour;
            max = HLV_MAX_INT_T_VALUE / (60 * 60);
            scale = 60 * 60;
            break;

        case 'm':
            // One byte of lookahead tells "ms" from minutes. Milliseconds are refused when the
            // result is in seconds.
            if (p < last && *p == 's') {
                if (is_sec || step >= st_msec) {
                    return HLV_ERROR;
                }
                p++;
                step = st_msec;
                max = HLV_MAX_INT_T_VALUE;
                scale = 1;
                break;
            }

            if (step >= st_min) {
                return HLV_ERROR;
            }
            step = st_min;
            max = HLV_MAX_INT_T_VALUE / 60;
            scale = 60;
            break;

        case 's':
            if (step >= st_sec) {
                return HLV_ERROR;
            }
            step = st_sec;
            max = HLV_MAX_INT_T_VALUE;
            scale = 1;
            break;

        case ' ':
            /* a number without a unit: seconds, and only a last one may follow */
            if (step >= st_sec) {
                return HLV_ERROR;
            }
            step = st_last;
            max = HLV_MAX_INT_T_VALUE;
            scale = 1;
            break;

        default:
            return HLV_ERROR;
        }

        // For a millisecond result the factor grows a thousandfold and the limit shrinks to match,
        // so "2s" becomes 2000. "ms" is already in the target unit.
        if (step != st_msec && !is_sec) {
            scale *= 1000;
            max /= 1000;
        }

        // max is the largest result divided by scale, so a value within it can be multiplied
        // without overflow.
        if (value > max) {
            return HLV_ERROR;
        }

        value *= scale;

        if (total > HLV_MAX_INT_T_VALUE - value) {
            return HLV_ERROR;
        }

        total += value;

        value = 0;

        while (p < last && *p == ' ') {
            p++;
        }
    }

    // Refuses text without a digit, such as an empty string or a lone "h".
    if (!valid) {
        return HLV_ERROR;
    }

    // A number that ends the text without a unit is still in value and counts as seconds whatever
    // unit came before: "1m 5" gives 65, or 65000 in milliseconds.
    if (!is_sec) {
        if (value > HLV_MAX_INT_T_VALUE / 1000) {
            return HLV_ERROR;
        }

        value *= 1000;
    }

    if (total > HLV_MAX_INT_T_VALUE - value) {
        return HLV_ERROR;
    }

    return total + value;
}
