/*
 * Scans HTTP/1.x text byte by byte with small state machines and records where its parts begin and
 * end, mostly as pointers into the caller's buffer. The request, header and status line parsers
 * share r->state: they save it with HLV_AGAIN when the buffer runs out and zero it when a line is
 * complete, so they can follow one another on one request. The chunked parser does the same in its
 * own context. The request-line parser flags targets that need decoding or dot-segment work, and
 * hlv_http_parse_complex_uri writes the normalised path. Other helpers check paths or look up
 * tokens.
 */
#include <hlv_http.h>

/*
 * Resumable byte-level parsers of HTTP/1.x text.  They keep their state in
 * the request (or in a caller's context) so that a line split over any
 * number of reads is never scanned twice; none allocates, copies or logs.
 */

static constexpr uint32_t
usual_word(unsigned word)
{
    // Bit i of the result stands for byte word * 32 + i, so a byte ch belongs to word ch >> 5, bit
    // ch & 31. For 'a', 0x61, that is word 3, bit 1.
    uint32_t bits = 0;

    for (unsigned i = 0; i < 32; i++) {
        unsigned ch = word * 32 + i;

        bool plain = !(ch <= 0x20 || ch == '#' || ch == '%' || ch == '+'
                       || ch == '.' || ch == '/' || ch == '?' || ch == 0x7f);
        if (plain) {
            bits |= 1U << i;
        }
    }

    return bits;
}

// The URI scanners test this table before their switches, so a byte cleared here needs a case
// there. Clearing one more bit without adding the case would make hlv_http_parse_request_line
// refuse that byte through its default arm. Bytes from 0x80 up are set and pass as ordinary path
// bytes.
const uint32_t  hlv_http_usual[8] = {
    usual_word(0), usual_word(1), usual_word(2), usual_word(3),
    usual_word(4), usual_word(5), usual_word(6), usual_word(7)
};

// The cleared bits in 0x7fff37d6 are 0, 3, 5, 11, 14, 15 and 31, that is space, '#', '%', '+',
// '.', '/' and '?'. The build stops if an edit of usual_word changes this set.
static_assert(usual_word(1) == 0x7fff37d6, "usual bytes 0x20-0x3f");
static_assert(usual_word(2) == 0xffffffff, "usual bytes 0x40-0x5f");
static_assert(usual_word(3) == 0x7fffffff, "usual bytes 0x60-0x7f");


/* header-name bytes lowercased; 0 for every byte a name may not hold */
static constexpr u_char
lowcase_byte(unsigned ch)
{
    if (ch >= 'A' && ch <= 'Z') {
        return (u_char) (ch | 0x20);
    }

    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') {
        return (u_char) ch;
    }

    // '_' also maps to 0, which lets hlv_http_parse_header_line handle it apart, under
    // allow_underscores.
    return 0;
}

// The constexpr constructor fills the array at compile time, so the header parser pays one load
// per byte. There is an entry for each of the 256 values, so an index of type u_char needs no
// range check.
struct lowcase_table {
    u_char  map[256];

    constexpr lowcase_table() : map() {
        for (unsigned i = 0; i < 256; i++) {
            map[i] = lowcase_byte(i);
        }
    }
};

static constexpr lowcase_table  lowcase;


static inline bool
str3_is(const u_char *m, char c0, char c1, char c2)
{
    return m[0] == c0 && m[1] == c1 && m[2] == c2;
}


static inline bool
str_is(const u_char *m, const char *name, size_t len)
{
    return hlv_memcmp(m, name, len) == 0;
}


// Maps a method token to its constant, by length first, so that no comparison reads past the
// token. Case matters. A token of legal bytes that matches nothing, such as "FOO", gives
// HLV_HTTP_UNKNOWN instead of an error, and the request line goes on being parsed.
static hlv_uint_t
method_of(const u_char *m, size_t len)
{
    switch (len) {

    case 3:
        if (str3_is(m, 'G', 'E', 'T')) {
            return HLV_HTTP_GET;
        }
        if (str3_is(m, 'P', 'U', 'T')) {
            return HLV_HTTP_PUT;
        }
        break;

    case 4:
        if (m[1] == 'O') {
            if (str_is(m, "POST", 4)) {
                return HLV_HTTP_POST;
            }
            if (str_is(m, "COPY", 4)) {
                return HLV_HTTP_COPY;
            }
            if (str_is(m, "MOVE", 4)) {
                return HLV_HTTP_MOVE;
            }
            if (str_is(m, "LOCK", 4)) {
                return HLV_HTTP_LOCK;
            }
        } else if (str_is(m, "HEAD", 4)) {
            return HLV_HTTP_HEAD;
        }
        break;

    case 5:
        if (str_is(m, "MKCOL", 5)) {
            return HLV_HTTP_MKCOL;
        }
        if (str_is(m, "PATCH", 5)) {
            return HLV_HTTP_PATCH;
        }
        if (str_is(m, "TRACE", 5)) {
            return HLV_HTTP_TRACE;
        }
        break;

    case 6:
        if (str_is(m, "DELETE", 6)) {
            return HLV_HTTP_DELETE;
        }
        if (str_is(m, "UNLOCK", 6)) {
            return HLV_HTTP_UNLOCK;
        }
        break;

    case 7:
        if (str_is(m, "OPTIONS", 7)) {
            return HLV_HTTP_OPTIONS;
        }
        if (str_is(m, "CONNECT", 7)) {
            return HLV_HTTP_CONNECT;
        }
        break;

    case 8:
        if (str_is(m, "PROPFIND", 8)) {
            return HLV_HTTP_PROPFIND;
        }
        break;

    case 9:
        if (str_is(m, "PROPPATCH", 9)) {
            return HLV_HTTP_PROPPATCH;
        }
        break;
    }

    return HLV_HTTP_UNKNOWN;
}


// Small letters are not accepted, so "get / HTTP/1.1" fails on its first byte with
// HLV_HTTP_PARSE_INVALID_METHOD.
static inline bool
method_byte(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
}


// Runs one state per byte and stores pointers in r as it meets the delimiters. On HLV_AGAIN b->pos
// has reached b->last and the call may be repeated when more bytes follow; the stored pointers
// live on across calls, so bytes already scanned must stay where they were. On HLV_OK b->pos is
// behind the LF. Errors met inside the loop leave b->pos and r->state as they were. Start with
// state, http_major and request_end zeroed, because they can be read before they are set here.
hlv_int_t
hlv_http_parse_request_line(hlv_http_request_t *r, hlv_buf_t *b)
{
    u_char  c, ch, *p;
    enum {
        sw_start = 0,
        sw_method,
        sw_spaces_before_uri,
        sw_schema,
        sw_schema_slash,
        sw_schema_slash_slash,
        sw_host_start,
        sw_host,
        sw_host_end,
        sw_host_ip_literal,
        sw_port,
        sw_after_slash_in_uri,
        sw_check_uri,
        sw_uri,
        sw_http_09,
        sw_http_H,
        sw_http_HT,
        sw_http_HTT,
        sw_http_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_spaces_after_digit,
        sw_almost_done
    } state;

    // Turns the saved number back into this function's own enum. The header and status line
    // parsers keep different enums in the same field, so a value has meaning just for the parser
    // that saved it, and 0 must stay the start state in all three.
    state = (decltype(state)) r->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            // Set again for each byte in this state, so CR and LF bytes ahead of the request are
            // skipped and request_start ends up on the method's first byte.
            r->request_start = p;

            if (ch == CR || ch == LF) {
                break;
            }

            if (!method_byte(ch)) {
                return HLV_HTTP_PARSE_INVALID_METHOD;
            }

            state = sw_method;
            break;

        case sw_method:
            if (ch == ' ') {
                // method_end is the last byte of the method, not one past it as uri_end and
                // host_end are. For "GET " the space is at offset 3, method_end at 2, and the
                // length given to method_of is 3.
                r->method_end = p - 1;
                r->method = method_of(r->request_start,
                                      p - r->request_start);
                state = sw_spaces_before_uri;
                break;
            }

            if (!method_byte(ch)) {
                return HLV_HTTP_PARSE_INVALID_METHOD;
            }

            break;

        case sw_spaces_before_uri:
            if (ch == '/') {
                r->uri_start = p;
                state = sw_after_slash_in_uri;
                break;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'z') {
                r->schema_start = p;
                state = sw_schema;
                break;
            }

            if (ch == ' ') {
                break;
            }

            return HLV_HTTP_PARSE_INVALID_REQUEST;

        case sw_schema:
            c = (u_char) (ch | 0x20);
            if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9')
                || ch == '+' || ch == '-' || ch == '.')
            {
                break;
            }

            if (ch == ':') {
                r->schema_end = p;
                state = sw_schema_slash;
                break;
            }

            return HLV_HTTP_PARSE_INVALID_REQUEST;

        case sw_schema_slash:
            if (ch != '/') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_schema_slash_slash;
            break;

        case sw_schema_slash_slash:
            if (ch != '/') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_host_start;
            break;

        case sw_host_start:
            // A '[' opens an IP literal and stays inside the host's range. Another first byte is
            // judged by sw_host below in the same turn, so p must not advance in between.
            r->host_start = p;

            if (ch == '[') {
                state = sw_host_ip_literal;
                break;
            }

            state = sw_host;

            /* fall through */

        case sw_host:
            c = (u_char) (ch | 0x20);
            if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9')
                || ch == '.' || ch == '-')
            {
                break;
            }

            /* fall through */

        case sw_host_end:
            // Reached by falling through with the byte that ended the name, or in the turn after
            // the ']' of a literal. In both cases host_end is one past the host and the byte must
            // be a delimiter, so "[::1]x" is refused.
            r->host_end = p;

            switch (ch) {
            case ':':
                state = sw_port;
                break;
            case '/':
                r->uri_start = p;
                state = sw_after_slash_in_uri;
                break;
            case '?':
                r->uri_start = p;
                r->args_start = p + 1;
                r->empty_path_in_uri = 1;
                state = sw_uri;
                break;
            case ' ':
                /* the first '/' after the scheme's colon stands for "/" */
                r->uri_start = r->schema_end + 1;
                r->uri_end = r->schema_end + 2;
                state = sw_http_09;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_host_ip_literal:
            if (ch >= '0' && ch <= '9') {
                break;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'z') {
                break;
            }

            switch (ch) {
            case ':':
            case '-':
            case '.':
            case '_':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
                break;
            case ']':
                state = sw_host_end;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_port:
            if (ch >= '0' && ch <= '9') {
                break;
            }

            switch (ch) {
            case '/':
                r->port_end = p;
                r->uri_start = p;
                state = sw_after_slash_in_uri;
                break;
            case '?':
                r->port_end = p;
                r->uri_start = p;
                r->args_start = p + 1;
                r->empty_path_in_uri = 1;
                state = sw_uri;
                break;
            case ' ':
                r->port_end = p;
                r->uri_start = r->schema_end + 1;
                r->uri_end = r->schema_end + 2;
                state = sw_http_09;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_after_slash_in_uri:
            // Judges the first byte of a segment, where a '.' or a second '/' may belong to "/./",
            // "/../" or "//". Such targets get complex_uri, while a dot further into a segment is
            // just the start of an extension in sw_check_uri.
            if (hlv_http_is_usual(ch)) {
                state = sw_check_uri;
                break;
            }

            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                // The line ended without a version, so it counts as HTTP/0.9: http_major is still
                // 0 and http_minor is 9, which makes http_version 0 * 1000 + 9 = 9 for the method
                // check at the end.
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '.':
            case '/':
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_check_uri:
            if (hlv_http_is_usual(ch)) {
                break;
            }

            switch (ch) {
            case '/':
                // An extension belongs to the last segment, so a '/' drops the one found so far.
                // "/a.b/c" ends with none, and "/a.b.c" ends with uri_ext at "c", since a later
                // dot overwrites an earlier one.
                r->uri_ext = NULL;
                state = sw_after_slash_in_uri;
                break;
            case '.':
                r->uri_ext = p + 1;
                break;
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        // Looks for the end of the target and for '#', and no longer records args_start or
        // uri_ext. In "/a%20b?x" the '?' goes unnoted here; hlv_http_parse_complex_uri clears both
        // pointers and finds them afresh.
        case sw_uri:
            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '#':
                r->complex_uri = 1;
                break;
            default:
                // Space, CR and LF have their own cases, so what fails here is the other control
                // bytes. Bytes from 0x80 up are let through.
                if (ch < 0x21 || ch == 0x7f) {
                    return HLV_HTTP_PARSE_INVALID_REQUEST;
                }
                break;
            }
            break;

        // A space has ended the target. Further spaces are skipped, a line end still means
        // HTTP/0.9, and otherwise "HTTP/" must follow, so a target with a raw space in it fails at
        // the byte behind that space unless it is an 'H'.
        case sw_http_09:
            switch (ch) {
            case ' ':
                break;
            case CR:
                r->http_minor = 9;
                state = sw_almost_done;
                break;
            case LF:
                r->http_minor = 9;
                goto done;
            case 'H':
                r->http_protocol.data = p;
                state = sw_http_H;
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_http_H:
            if (ch != 'T') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_http_HT;
            break;

        case sw_http_HT:
            if (ch != 'T') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_http_HTT;
            break;

        case sw_http_HTT:
            if (ch != 'P') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_http_HTTP;
            break;

        case sw_http_HTTP:
            if (ch != '/') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            state = sw_first_major_digit;
            break;

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            // The first digit is 1 to 9, so http_major is 1 once the check below is passed. A
            // second digit would make at least 10 and fails the same check in sw_major_digit, so
            // "HTTP/2.0" and "HTTP/10.1" both give HLV_HTTP_PARSE_INVALID_VERSION.
            r->http_major = ch - '0';

            if (r->http_major > 1) {
                return HLV_HTTP_PARSE_INVALID_VERSION;
            }

            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }

            if (ch < '0' || ch > '9') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            r->http_major = r->http_major * 10 + (ch - '0');

            if (r->http_major > 1) {
                return HLV_HTTP_PARSE_INVALID_VERSION;
            }

            break;

        case sw_first_minor_digit:
            if (ch < '0' || ch > '9') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            r->http_minor = ch - '0';
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == CR) {
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                goto done;
            }

            if (ch == ' ') {
                state = sw_spaces_after_digit;
                break;
            }

            if (ch < '0' || ch > '9') {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            // Tested before the digit is added: from 99 one more digit gives at most 999, and the
            // digit after that is refused. http_minor thus stays below 1000 and cannot spill into
            // the major part of http_version.
            if (r->http_minor > 99) {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            r->http_minor = r->http_minor * 10 + (ch - '0');
            break;

        case sw_spaces_after_digit:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }
            break;

        case sw_almost_done:
            // p is behind the CR, so p - 1 is the CR and request_end is one past the text. For a
            // line ended by a bare LF the field is still NULL at done and is set to the LF there.
            r->request_end = p - 1;

            if (ch == LF) {
                goto done;
            }

            return HLV_HTTP_PARSE_INVALID_REQUEST;
        }
    }

    b->pos = p;
    r->state = state;

    return HLV_AGAIN;

done:

    b->pos = p + 1;

    if (r->request_end == NULL) {
        r->request_end = p;
    }

    // HTTP/1.1 becomes 1001. b->pos and r->state are already updated at this point, so an HTTP/0.9
    // line with a method other than GET is consumed although an error is returned.
    r->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_start;

    if (r->http_version == 9 && r->method != HLV_HTTP_GET) {
        return HLV_HTTP_PARSE_INVALID_09_METHOD;
    }

    return HLV_OK;
}


// Parses one header line per call. HLV_OK leaves name, value, hash and a lowcased name in r,
// HLV_HTTP_PARSE_HEADER_DONE reports the blank line that ends the section, and HLV_AGAIN asks for
// more bytes. An odd byte in a name is no error by itself: invalid_header is set and the line
// still ends in HLV_OK, so the caller has to look at that flag before it uses the name.
hlv_int_t
hlv_http_parse_header_line(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_uint_t allow_underscores)
{
    u_char      c, ch, *p;
    hlv_uint_t  hash, i;
    enum {
        sw_start = 0,
        sw_name,
        sw_space_before_value,
        sw_value,
        sw_space_after_value,
        sw_ignore_line,
        sw_almost_done,
        sw_header_almost_done
    } state;

    state = (decltype(state)) r->state;
    // hash and i are worked on as locals and written back on the HLV_AGAIN and HLV_OK paths.
    // Without that, a name split between two reads would lose the part hashed and copied before
    // the split.
    hash = r->header_hash;
    i = r->lowcase_index;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            r->header_name_start = p;
            r->invalid_header = 0;

            switch (ch) {
            case CR:
                r->header_end = p;
                state = sw_header_almost_done;
                break;
            case LF:
                r->header_end = p;
                goto header_done;
            default:
                state = sw_name;

                // The hash is fed with lowcased bytes, so "Host" and "HOST" give the same value,
                // and lowcase_header can be compared without folding case again.
                c = lowcase.map[ch];

                if (c) {
                    hash = hlv_hash(0, c);
                    r->lowcase_header[0] = c;
                    i = 1;
                    break;
                }

                if (ch == '_') {
                    if (allow_underscores) {
                        hash = hlv_hash(0, ch);
                        r->lowcase_header[0] = ch;
                        i = 1;

                    } else {
                        hash = 0;
                        i = 0;
                        r->invalid_header = 1;
                    }

                    break;
                }

                // A line that begins with a space or tab, as a folded continuation of the previous
                // header does, fails here, and so does an empty name before ':'.
                if (ch <= 0x20 || ch == 0x7f || ch == ':') {
                    r->header_end = p;
                    return HLV_HTTP_PARSE_INVALID_HEADER;
                }

                // The name is marked through the flag and not refused with an error, because the
                // rest of the line must still be scanned for the next call to start on the next
                // line.
                hash = 0;
                i = 0;
                r->invalid_header = 1;

                break;
            }
            break;

        case sw_name:
            c = lowcase.map[ch];

            if (c) {
                hash = hlv_hash(hash, c);
                r->lowcase_header[i++] = c;
                // The mask wraps i at HLV_HTTP_LC_HEADER_LEN, which must be a power of two for
                // this to work as a modulus. A longer name overwrites the start of lowcase_header
                // instead of running past it, while the hash and the name pointers still cover the
                // whole name.
                i &= (HLV_HTTP_LC_HEADER_LEN - 1);
                break;
            }

            if (ch == '_') {
                if (allow_underscores) {
                    hash = hlv_hash(hash, ch);
                    r->lowcase_header[i++] = ch;
                    i &= (HLV_HTTP_LC_HEADER_LEN - 1);

                } else {
                    // The '_' is neither hashed nor stored, so "a_b" leaves "ab" in
                    // lowcase_header. The flag tells that this copy is not the name as it was
                    // sent.
                    r->invalid_header = 1;
                }

                break;
            }

            if (ch == ':') {
                r->header_name_end = p;
                state = sw_space_before_value;
                break;
            }

            if (ch == CR) {
                // A line without a colon, such as "Foo", is accepted as a name with an empty
                // value: name end, value start and value end all meet at the CR.
                r->header_name_end = p;
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                r->header_name_end = p;
                r->header_start = p;
                r->header_end = p;
                goto done;
            }

            /* a backend that repeats its status line */
            if (ch == '/'
                && r->upstream
                && p - r->header_name_start == 4
                && hlv_strncmp(r->header_name_start, "HTTP", 4) == 0)
            {
                // The line is dropped up to its LF, and sw_start then takes the next one as a
                // fresh header within the same call. When r->upstream is not set, the '/' just
                // sets invalid_header further down.
                state = sw_ignore_line;
                break;
            }

            if (ch <= 0x20 || ch == 0x7f) {
                r->header_end = p;
                return HLV_HTTP_PARSE_INVALID_HEADER;
            }

            r->invalid_header = 1;

            break;

        case sw_space_before_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                r->header_start = p;
                r->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                r->header_start = p;
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                return HLV_HTTP_PARSE_INVALID_HEADER;
            default:
                r->header_start = p;
                state = sw_value;
                break;
            }
            break;

        case sw_value:
            switch (ch) {
            case ' ':
                // header_end is set at the first space of a run, and sw_space_after_value leaves
                // it alone. For "a b  " it becomes offset 1, then, after 'b' has led back to this
                // state, offset 3, so the value is "a b" without its trailing spaces.
                r->header_end = p;
                state = sw_space_after_value;
                break;
            case CR:
                r->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                return HLV_HTTP_PARSE_INVALID_HEADER;
            }
            break;

        case sw_space_after_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            case '\0':
                r->header_end = p;
                return HLV_HTTP_PARSE_INVALID_HEADER;
            default:
                state = sw_value;
                break;
            }
            break;

        case sw_ignore_line:
            if (ch == LF) {
                state = sw_start;
            }
            break;

        case sw_almost_done:
            switch (ch) {
            case LF:
                goto done;
            // Further CRs before the LF are tolerated. header_end was set at the first CR or
            // before it, so they do not get into the value.
            case CR:
                break;
            default:
                return HLV_HTTP_PARSE_INVALID_HEADER;
            }
            break;

        case sw_header_almost_done:
            if (ch == LF) {
                goto header_done;
            }
            return HLV_HTTP_PARSE_INVALID_HEADER;
        }
    }

    b->pos = p;
    r->state = state;
    r->header_hash = hash;
    r->lowcase_index = i;

    return HLV_AGAIN;

done:

    b->pos = p + 1;
    r->state = sw_start;
    r->header_hash = hash;
    r->lowcase_index = i;

    return HLV_OK;

header_done:

    b->pos = p + 1;
    r->state = sw_start;

    return HLV_HTTP_PARSE_HEADER_DONE;
}


// Runs the path states of hlv_http_parse_request_line over a target already bounded by uri_start
// and uri_end. The text is whole, so no state is saved. Flags are set but not cleared here, so old
// values must be reset beforehand, and an empty range returns HLV_OK with nothing set.
hlv_int_t
hlv_http_parse_uri(hlv_http_request_t *r)
{
    u_char  *p, ch;
    enum {
        sw_start = 0,
        sw_after_slash_in_uri,
        sw_check_uri,
        sw_uri
    } state;

    state = sw_start;

    for (p = r->uri_start; p != r->uri_end; p++) {
        ch = *p;

        // In sw_start a byte other than '/' fails anyway; in the later states a space or control
        // byte is refused here. The switches below therefore need no default: the six other bytes
        // that are not usual each have a case.
        if (state != sw_start && (ch <= 0x20 || ch == 0x7f)) {
            return HLV_ERROR;
        }

        switch (state) {

        case sw_start:
            if (ch != '/') {
                return HLV_ERROR;
            }
            state = sw_after_slash_in_uri;
            break;

        case sw_after_slash_in_uri:
            if (hlv_http_is_usual(ch)) {
                state = sw_check_uri;
                break;
            }

            switch (ch) {
            case '.':
            case '/':
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            }
            break;

        case sw_check_uri:
            if (hlv_http_is_usual(ch)) {
                break;
            }

            switch (ch) {
            case '/':
                r->uri_ext = NULL;
                state = sw_after_slash_in_uri;
                break;
            case '.':
                r->uri_ext = p + 1;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            }
            break;

        case sw_uri:
            if (ch == '#') {
                r->complex_uri = 1;
            }
            break;
        }
    }

    return HLV_OK;
}


// Returns 0 to 15, or -1 for a byte that is no hex digit, so the result must be tested before it
// is narrowed to u_char. For 'F', 0x46 | 0x20 is 0x66, and 0x66 - 0x61 + 10 is 15.
static inline int
hex_value(u_char ch)
{
    u_char  c;

    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }

    c = (u_char) (ch | 0x20);

    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }

    return -1;
}


/*
 * Steps the output back over "/.." to the byte after the slash before it;
 * u is just past the two dots.  Nothing before the buffer is read.
 */
static bool
climb(u_char *start, u_char **u)
{
    u_char  *p;

    // The text "/.." takes three bytes, so with fewer than four there is no slash before it and
    // the path would climb above the root. For "/a/.." u is at offset 5: the search starts on the
    // 'a' at offset 1, finds the slash at 0 and sets u to offset 1, leaving "/".
    if (*u - start < 4) {
        return false;
    }

    for (p = *u - 4; ; p--) {
        if (*p == '/') {
            *u = p + 1;
            return true;
        }

        if (p == start) {
            return false;
        }
    }
}


// Writes the decoded path without dot segments to r->uri.data. The caller must supply that buffer
// with room for the raw target, plus one byte if empty_path_in_uri is set; this is enough, because
// a byte read leads to at most one byte written. With merge_slashes, "/a//b/./c/../d%20e?x"
// becomes "/a/b/d e" and args_start is left on the 'x'.
hlv_int_t
hlv_http_parse_complex_uri(hlv_http_request_t *r, hlv_uint_t merge_slashes)
{
    u_char  c, ch, decoded, *p, *u;
    int     d;
    enum {
        sw_usual = 0,
        sw_slash,
        sw_dot,
        sw_dot_dot,
        sw_quoted,
        sw_quoted_second
    } state, quoted_state;

    state = sw_usual;
    quoted_state = sw_usual;
    decoded = 0;
    p = r->uri_start;
    u = r->uri.data;
    r->uri_ext = NULL;
    r->args_start = NULL;

    if (r->empty_path_in_uri) {
        *u++ = '/';
    }

    while (p < r->uri_end) {

        /*
         * the byte at uri_end is the space or line terminator behind
         * the target: it is read ahead but never used
         */

        ch = *p++;

    // A byte decoded from %XX comes back here and is judged in the state that held before the '%',
    // so encoded dots and slashes count when segments are resolved. In "/%2e" the '%' saves
    // sw_slash, the 'e' completes 0x2e, and the '.' then leads to sw_dot just as a plain one
    // would.
    again:

        switch (state) {

        case sw_usual:
            if (hlv_http_is_usual(ch)) {
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '/':
                r->uri_ext = NULL;
                state = sw_slash;
                *u++ = ch;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            case '.':
                // u + 1 lies in the output buffer, unlike the uri_ext of the request-line parser,
                // so the length of the extension can be taken as u - uri_ext at the end.
                r->uri_ext = u + 1;
                *u++ = ch;
                break;
            case '+':
                r->plus_in_uri = 1;
                /* fall through */
            default:
                *u++ = ch;
                break;
            }
            break;

        case sw_slash:
            if (hlv_http_is_usual(ch)) {
                state = sw_usual;
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '/':
                // The previous slash is already written, so merging means leaving this one out.
                // Without merging, the empty segment is kept and climb steps back over just that
                // one: "/a//.." becomes "/a/".
                if (!merge_slashes) {
                    *u++ = ch;
                }
                break;
            case '.':
                state = sw_dot;
                *u++ = ch;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            case '+':
                r->plus_in_uri = 1;
                /* fall through */
            default:
                state = sw_usual;
                *u++ = ch;
                break;
            }
            break;

        case sw_dot:
            if (hlv_http_is_usual(ch)) {
                state = sw_usual;
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '/':
                state = sw_slash;
                // Takes back the '.' written on entry to sw_dot. The slash in front of it is still
                // in the output, so the '/' just read is not written and "/a/./b" gives "/a/b".
                u--;
                break;
            case '.':
                state = sw_dot_dot;
                *u++ = ch;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                u--;
                r->args_start = p;
                goto args;
            case '#':
                u--;
                goto done;
            case '+':
                r->plus_in_uri = 1;
                /* fall through */
            default:
                state = sw_usual;
                *u++ = ch;
                break;
            }
            break;

        case sw_dot_dot:
            if (hlv_http_is_usual(ch)) {
                state = sw_usual;
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '/':
            case '?':
            case '#':
                // '/', '?' and '#' each end the segment, so ".." is resolved at this point. A path
                // that would climb above the root is refused, not cut down to "/".
                if (!climb(r->uri.data, &u)) {
                    return HLV_HTTP_PARSE_INVALID_REQUEST;
                }

                if (ch == '?') {
                    r->args_start = p;
                    goto args;
                }

                if (ch == '#') {
                    goto done;
                }

                state = sw_slash;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '+':
                r->plus_in_uri = 1;
                /* fall through */
            default:
                state = sw_usual;
                *u++ = ch;
                break;
            }
            break;

        case sw_quoted:
            r->quoted_uri = 1;

            d = hex_value(ch);
            if (d < 0) {
                return HLV_HTTP_PARSE_INVALID_REQUEST;
            }

            decoded = (u_char) d;
            state = sw_quoted_second;
            break;

        case sw_quoted_second:
            if (ch >= '0' && ch <= '9') {
                ch = (u_char) ((decoded << 4) + (ch - '0'));

                // A decoded '%' or '#' is stored at once, since a second look would take it for a
                // new escape or a fragment. '?' gets the same treatment in the letter branch,
                // because its code 3F ends in a letter. "%2541" therefore becomes "%41" and not
                // "A".
                if (ch == '%' || ch == '#') {
                    state = sw_usual;
                    *u++ = ch;
                    break;
                }

                // "%00" is refused, because a NUL inside the path would cut it short for code that
                // reads it as a C string.
                if (ch == '\0') {
                    return HLV_HTTP_PARSE_INVALID_REQUEST;
                }

                state = quoted_state;
                goto again;
            }

            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'f') {
                ch = (u_char) ((decoded << 4) + (c - 'a') + 10);

                if (ch == '?') {
                    state = sw_usual;
                    *u++ = ch;
                    break;
                }

                if (ch == '+') {
                    r->plus_in_uri = 1;
                }

                state = quoted_state;
                goto again;
            }

            return HLV_HTTP_PARSE_INVALID_REQUEST;
        }
    }

    if (state == sw_quoted || state == sw_quoted_second) {
        return HLV_HTTP_PARSE_INVALID_REQUEST;
    }

    // The end of the target closes a segment just as a '/' does, so a trailing dot segment is
    // resolved here: "/a/." becomes "/a/" and "/a/.." becomes "/".
    if (state == sw_dot) {
        u--;

    } else if (state == sw_dot_dot) {
        if (!climb(r->uri.data, &u)) {
            return HLV_HTTP_PARSE_INVALID_REQUEST;
        }
    }

done:

    r->uri.len = u - r->uri.data;

    if (r->uri_ext) {
        r->exten.len = u - r->uri_ext;
        r->exten.data = r->uri_ext;
    }

    r->uri_ext = NULL;

    return HLV_OK;

args:

    // Looks for a fragment behind the arguments. For "?x=1#f" args is set to "x=1" and args_start
    // is cleared. Without a '#', args_start stays set and args is not touched, so the caller has
    // to build args from it. Both ways lead back to done, which still has to set the path's
    // length.
    while (p < r->uri_end) {
        if (*p++ != '#') {
            continue;
        }

        r->args.len = p - 1 - r->args_start;
        r->args.data = r->args_start;
        r->args_start = NULL;

        break;
    }

    goto done;
}


// Parses the status line of a response and can be resumed like hlv_http_parse_request_line. The
// caller must zero *status before the first call of a line: code and count are added to, and end
// is tested for NULL.
hlv_int_t
hlv_http_parse_status_line(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_http_status_t *status)
{
    u_char  ch, *p;
    enum {
        sw_start = 0,
        sw_H,
        sw_HT,
        sw_HTT,
        sw_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_status,
        sw_space_after_status,
        sw_status_text,
        sw_almost_done
    } state;

    state = (decltype(state)) r->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            if (ch != 'H') {
                return HLV_ERROR;
            }
            state = sw_H;
            break;

        case sw_H:
            if (ch != 'T') {
                return HLV_ERROR;
            }
            state = sw_HT;
            break;

        case sw_HT:
            if (ch != 'T') {
                return HLV_ERROR;
            }
            state = sw_HTT;
            break;

        case sw_HTT:
            if (ch != 'P') {
                return HLV_ERROR;
            }
            state = sw_HTTP;
            break;

        case sw_HTTP:
            if (ch != '/') {
                return HLV_ERROR;
            }
            state = sw_first_major_digit;
            break;

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                return HLV_ERROR;
            }

            r->http_major = ch - '0';
            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }

            // The bound is tested before the multiplication, so http_major cannot pass 999. Unlike
            // in a request line, a major version above 1 is accepted.
            if (ch < '0' || ch > '9' || r->http_major > 99) {
                return HLV_ERROR;
            }

            r->http_major = r->http_major * 10 + (ch - '0');
            break;

        case sw_first_minor_digit:
            if (ch < '0' || ch > '9') {
                return HLV_ERROR;
            }

            r->http_minor = ch - '0';
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == ' ') {
                state = sw_status;
                break;
            }

            if (ch < '0' || ch > '9' || r->http_minor > 99) {
                return HLV_ERROR;
            }

            r->http_minor = r->http_minor * 10 + (ch - '0');
            break;

        case sw_status:
            if (ch == ' ') {
                break;
            }

            if (ch < '0' || ch > '9') {
                return HLV_ERROR;
            }

            /*
             * spaces may stand between the digits, so the code's text
             * starts at its first digit, not two bytes before the third
             */
            if (status->count == 0) {
                status->start = p;
            }

            // For "200" the code grows 2, 20, 200, and the third digit leaves this state. Fewer
            // than three digits fail, since a CR or LF is refused here.
            status->code = status->code * 10 + (ch - '0');

            if (++status->count == 3) {
                state = sw_space_after_status;
            }

            break;

        case sw_space_after_status:
            switch (ch) {
            case ' ':
            // A '.' may follow the code, so "403.1" gives code 403 and the rest is taken as text.
            case '.':
                state = sw_status_text;
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                return HLV_ERROR;
            }
            break;

        case sw_status_text:
            switch (ch) {
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            }
            break;

        case sw_almost_done:
            // p is behind the CR, so end is on the CR, one past the text; after a bare LF it is
            // set at done instead. The range from start to end holds code and text together, such
            // as "200 OK".
            status->end = p - 1;
            if (ch == LF) {
                goto done;
            }
            return HLV_ERROR;
        }
    }

    b->pos = p;
    r->state = state;

    return HLV_AGAIN;

done:

    b->pos = p + 1;

    if (status->end == NULL) {
        status->end = p;
    }

    status->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_start;

    return HLV_OK;
}


static inline bool
dotdot_segment(u_char *p, u_char *end)
{
    /* p is at ".."; true when the segment ends there */
    return end - p >= 2 && p[0] == '.' && p[1] == '.'
           && (end - p == 2 || p[2] == '/');
}


// The first segment has no slash in front of it, so it is tested on its own before the loop tests
// what follows each '/'. At a trailing '/', p + 1 equals end and dotdot_segment returns false
// without reading.
static bool
unsafe_text(u_char *p, u_char *end)
{
    if (dotdot_segment(p, end)) {
        return true;
    }

    for ( /* void */ ; p < end; p++) {
        if (*p == '\0') {
            return true;
        }

        if (*p == '/' && dotdot_segment(p + 1, end)) {
            return true;
        }
    }

    return false;
}


// Returns false if a segment is "." or "..", or if a NUL byte occurs. Empty segments pass, as in
// "a//b" or with a len of 0. A '%' is not decoded, so escapes must be resolved before the call.
bool
hlv_http_segments_safe(const u_char *p, size_t len)
{
    const u_char  *end, *seg;

    end = p + len;
    seg = p;

    for ( /* void */ ; /* void */ ; p++) {

        // The end of the text closes the last segment as a '/' does, so both share this test. p ==
        // end has to come first, because the byte at end must not be read.
        if (p == end || *p == '/') {
            if ((p - seg == 1 && seg[0] == '.')
                || (p - seg == 2 && seg[0] == '.' && seg[1] == '.'))
            {
                return false;
            }

            if (p == end) {
                return true;
            }

            seg = p + 1;

        } else if (*p == '\0') {
            return false;
        }
    }
}


// Refuses a URI that is empty, begins with '?', or has a NUL or a ".." segment in its path, raw or
// decoded. Arguments are split off in place, and a path with a '%' is decoded into memory from
// r->pool. uri and args may already have changed when HLV_ERROR is returned. Without a '?', args
// is left as it was, so the caller should set it up first.
hlv_int_t
hlv_http_parse_unsafe_uri(hlv_http_request_t *r, hlv_str_t *uri,
    hlv_str_t *args, hlv_uint_t *flags)
{
    u_char      ch, *p, *src, *dst;
    size_t      len;
    hlv_uint_t  quoted;

    len = uri->len;
    p = uri->data;
    quoted = 0;

    if (len == 0 || p[0] == '?') {
        goto unsafe;
    }

    if (dotdot_segment(p, p + len)) {
        goto unsafe;
    }

    for ( /* void */ ; len; len--) {

        ch = *p++;

        if (ch == '%') {
            quoted = 1;
            continue;
        }

        if (hlv_http_is_usual(ch)) {
            continue;
        }

        if (ch == '?') {
            // len still counts the '?'. For "/a?x=1" it is 4 of 6 here, so args gets 3 bytes and
            // uri->len becomes 2.
            args->len = len - 1;
            args->data = p;
            uri->len -= len;

            break;
        }

        if (ch == '\0') {
            goto unsafe;
        }

        if (ch == '/' && dotdot_segment(p, p + len - 1)) {
            goto unsafe;
        }
    }

    // The arguments are already cut off, so just the path is decoded. uri->len bytes are enough,
    // as an escape shrinks from three bytes to one.
    if (quoted && uri->len) {
        src = uri->data;

        dst = hlv_pnalloc_type<u_char>(r->pool, uri->len);
        if (dst == NULL) {
            return HLV_ERROR;
        }

        uri->data = dst;

        hlv_unescape_uri(&dst, &src, uri->len, 0);

        uri->len = dst - uri->data;

        // The loop above saw the raw text, in which "/%2e%2e/" shows no dots, so the tests for
        // ".." and NUL are repeated on the decoded bytes.
        if (unsafe_text(uri->data, uri->data + uri->len)) {
            goto unsafe;
        }
    }

    return HLV_OK;

unsafe:

    if (*flags & HLV_HTTP_LOG_UNSAFE) {
        hlv_log_error(HLV_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", uri);
    }

    return HLV_ERROR;
}


// Searches the header lines linked through next for a token, without regard to case. With a NULL
// value it looks for a bare token that ends at ',' or at the end of the line, as in "gzip, br".
// Otherwise it looks for name=value, as in "a=1; b=2", and points value into the header's own
// data. NULL is returned if nothing matches, and value is then not written.
hlv_table_elt_t *
hlv_http_parse_multi_header_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value)
{
    u_char           *start, *last, *end, ch;
    hlv_table_elt_t  *h;

    (void) r;

    for (h = headers; h; h = h->next) {

        if (name->len > h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        while (start < end) {

            /* an item shorter than the token cannot hold it */
            if ((size_t) (end - start) < name->len) {
                break;
            }

            if (hlv_strncasecmp(start, name->data, name->len) != 0) {
                goto skip;
            }

            for (start += name->len; start < end && *start == ' '; start++) {
                /* void */
            }

            if (value == NULL) {
                if (start == end || *start == ',') {
                    return h;
                }

                goto skip;
            }

            if (start == end || *start++ != '=') {
                /* the token is not followed by "=" */
                goto skip;
            }

            while (start < end && *start == ' ') { start++; }

            last = start;

            // The value runs to the next ';' or the end of the line, so a ',' is part of it, and
            // spaces before the ';' are kept.
            while (last < end && *last != ';') { last++; }

            value->len = last - start;
            value->data = start;

            return h;

        skip:

            // Moves behind the next ';' or ',' and the spaces after it. At least one byte is
            // consumed while start is below end, so the outer loop is sure to finish.
            while (start < end) {
                ch = *start++;
                if (ch == ';' || ch == ',') {
                    break;
                }
            }

            while (start < end && *start == ' ') { start++; }
        }
    }

    return NULL;
}


// Compares just the beginning of each line, because a Set-Cookie line carries one cookie and its
// attributes follow behind ';'. A search for "path" therefore does not hit "id=7; path=/".
hlv_table_elt_t *
hlv_http_parse_set_cookie_lines(hlv_http_request_t *r,
    hlv_table_elt_t *headers, hlv_str_t *name, hlv_str_t *value)
{
    u_char           *start, *last, *end;
    hlv_table_elt_t  *h;

    (void) r;

    for (h = headers; h; h = h->next) {

        // An '=' must follow the name, so a line no longer than the name cannot match. The test
        // also keeps the comparison below inside the value.
        if (name->len >= h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        if (hlv_strncasecmp(start, name->data, name->len) != 0) {
            continue;
        }

        for (start += name->len; start < end && *start == ' '; start++) {
            /* void */
        }

        if (start == end || *start++ != '=') {
            /* the cookie name is not followed by "=" */
            continue;
        }

        while (start < end && *start == ' ') { start++; }

        last = start;

        while (last < end && *last != ';') { last++; }

        value->len = last - start;
        value->data = start;

        return h;
    }

    return NULL;
}


// Finds name=value in the query string without regard to case in the name, and points value into
// r->args, undecoded. len must be at least 1, since len - 1 is handed to the search. The first
// match wins; "a=" gives HLV_OK with an empty value, while a bare "a" gives HLV_DECLINED.
hlv_int_t
hlv_http_arg(hlv_http_request_t *r, u_char *name, size_t len,
    hlv_str_t *value)
{
    u_char  *p, *last;

    if (r->args.len == 0) {
        return HLV_DECLINED;
    }

    p = r->args.data;
    last = p + r->args.len;

    for ( /* void */ ; p < last; p++) {

        /* we need '=' after name, so drop one char from last */

        p = hlv_strlcasestrn(p, last - 1, name, len - 1);

        if (p == NULL) {
            return HLV_DECLINED;
        }

        // A hit counts just as a whole name, at the start or behind '&' and followed by '='. In
        // "ab=1&b=2" the search for "b" first hits offset 1, behind the 'a', steps on and then
        // accepts offset 5. Because the search ends one byte early, p + len is still inside the
        // arguments.
        if ((p == r->args.data || *(p - 1) == '&') && *(p + len) == '=') {

            value->data = p + len + 1;

            p = hlv_strlchr(p, last, '&');

            if (p == NULL) {
                p = r->args.data + r->args.len;
            }

            value->len = p - value->data;

            return HLV_OK;
        }
    }

    return HLV_DECLINED;
}


// Cuts uri at its first '?' and points args behind it, without copying. If there is no '?',
// args->data keeps its old value, so callers must go by the length; "/a?" gives a length of 0 as
// well.
void
hlv_http_split_args(hlv_http_request_t *r, hlv_str_t *uri, hlv_str_t *args)
{
    u_char  *p, *last;

    (void) r;

    last = uri->data + uri->len;

    p = hlv_strlchr(uri->data, last, '?');

    if (p) {
        uri->len = p - uri->data;
        p++;
        args->len = last - p;
        args->data = p;

    } else {
        args->len = 0;
    }
}


// Reads the framing of a chunked body and leaves the data to the caller. On HLV_OK b->pos is on
// the first of ctx->size data bytes; the caller takes what it can, moves b->pos, lowers ctx->size
// by the same amount and calls again. HLV_AGAIN asks for more bytes, and HLV_DONE means that the
// trailer has ended. Begin with state and line at zero and max_line set.
hlv_int_t
hlv_http_parse_chunked(hlv_http_request_t *r, hlv_buf_t *b,
    hlv_http_chunked_t *ctx)
{
    u_char     *pos, ch;
    int         d;
    hlv_int_t   rc;
    enum {
        sw_chunk_start = 0,
        sw_chunk_size,
        sw_chunk_extension,
        sw_chunk_extension_almost_done,
        sw_chunk_data,
        sw_after_data,
        sw_after_data_almost_done,
        sw_last_chunk_extension,
        sw_last_chunk_extension_almost_done,
        sw_trailer,
        sw_trailer_almost_done,
        sw_trailer_header,
        sw_trailer_header_almost_done
    } state;

    (void) r;

    state = (decltype(state)) ctx->state;

    // The caller counts size down without touching the state, so a chunk that has been taken
    // completely is noticed here, and the CRLF behind the data is expected next. With size still
    // above 0, the next byte leads straight to another HLV_OK.
    if (state == sw_chunk_data && ctx->size == 0) {
        state = sw_after_data;
    }

    rc = HLV_AGAIN;

    for (pos = b->pos; pos < b->last; pos++) {

        ch = *pos;

        /* framing is skipped unread: without a bound it could go on for ever */
        if (state != sw_chunk_data && ++ctx->line > ctx->max_line) {
            // The count runs from the end of one chunk's data to the start of the next, or through
            // the whole trailer. It is kept in ctx, so input split over many reads does not
            // restart it.
            goto invalid;
        }

        switch (state) {

        case sw_chunk_start:
            d = hex_value(ch);
            if (d < 0) {
                goto invalid;
            }

            state = sw_chunk_size;
            ctx->size = d;
            break;

        case sw_chunk_size:
            // Tested before the multiplication. With a limit of 2^63 - 1 the bound is 2^59 - 1,
            // and (2^59 - 1) * 16 + 15 is exactly 2^63 - 1, so the sum below cannot overflow. The
            // test precedes the look at the byte, so a size above the bound is refused even if its
            // digits end here.
            if (ctx->size > HLV_MAX_OFF_T_VALUE / 16) {
                goto invalid;
            }

            d = hex_value(ch);
            if (d >= 0) {
                ctx->size = ctx->size * 16 + d;
                break;
            }

            // The digits have ended with a size of 0, also when written as "000", so this is the
            // last chunk. It has states of its own because a trailer follows it instead of data.
            if (ctx->size == 0) {

                switch (ch) {
                case CR:
                    state = sw_last_chunk_extension_almost_done;
                    break;
                case ';':
                case ' ':
                case '\t':
                    state = sw_last_chunk_extension;
                    break;
                default:
                    goto invalid;
                }

                break;
            }

            switch (ch) {
            case CR:
                state = sw_chunk_extension_almost_done;
                break;
            case ';':
            case ' ':
            case '\t':
                state = sw_chunk_extension;
                break;
            default:
                goto invalid;
            }

            break;

        // Extension bytes are skipped up to the CR. A bare LF is refused, as it is in the rest of
        // the framing, so both ends of a connection agree on where the line stops.
        case sw_chunk_extension:
            switch (ch) {
            case CR:
                state = sw_chunk_extension_almost_done;
                break;
            case LF:
                goto invalid;
            }
            break;

        case sw_chunk_extension_almost_done:
            if (ch == LF) {
                state = sw_chunk_data;
                break;
            }
            goto invalid;

        case sw_chunk_data:
            // The byte at pos is already data, so the loop is left without consuming it and b->pos
            // will point at it. The framing count starts afresh for what follows this chunk.
            ctx->line = 0;
            rc = HLV_OK;
            goto data;

        case sw_after_data:
            if (ch == CR) {
                state = sw_after_data_almost_done;
                break;
            }
            goto invalid;

        case sw_after_data_almost_done:
            if (ch == LF) {
                state = sw_chunk_start;
                break;
            }
            goto invalid;

        case sw_last_chunk_extension:
            switch (ch) {
            case CR:
                state = sw_last_chunk_extension_almost_done;
                break;
            case LF:
                goto invalid;
            }
            break;

        case sw_last_chunk_extension_almost_done:
            if (ch == LF) {
                state = sw_trailer;
                break;
            }
            goto invalid;

        // At the start of a line a CR announces the blank line that ends the body. Another byte
        // opens a trailer header, which is skipped up to its CRLF and not stored.
        case sw_trailer:
            switch (ch) {
            case CR:
                state = sw_trailer_almost_done;
                break;
            case LF:
                goto invalid;
            default:
                state = sw_trailer_header;
            }
            break;

        case sw_trailer_almost_done:
            if (ch == LF) {
                goto last;
            }
            goto invalid;

        case sw_trailer_header:
            switch (ch) {
            case CR:
                state = sw_trailer_header_almost_done;
                break;
            case LF:
                goto invalid;
            }
            break;

        case sw_trailer_header_almost_done:
            if (ch == LF) {
                state = sw_trailer;
                break;
            }
            goto invalid;
        }
    }

data:

    ctx->state = state;
    b->pos = pos;

    // The largest sum below is 1 + size + 4, so this bound keeps length from overflowing.
    if (ctx->size > HLV_MAX_OFF_T_VALUE - 5) {
        goto invalid;
    }

    // length becomes a lower bound for the bytes still to come until the body ends. It counts one
    // byte per line end although the states above demand CR LF. With 10 data bytes outstanding it
    // is 14, while at least 17 follow: the data, CRLF, "0", CRLF and CRLF.
    switch (state) {

    case sw_chunk_start:
        ctx->length = 3 /* "0" LF LF */;
        break;
    case sw_chunk_size:
        ctx->length = 1 /* LF */
                      + (ctx->size ? ctx->size + 4 /* LF "0" LF LF */
                                   : 1 /* LF */);
        break;
    case sw_chunk_extension:
    case sw_chunk_extension_almost_done:
        ctx->length = 1 /* LF */ + ctx->size + 4 /* LF "0" LF LF */;
        break;
    case sw_chunk_data:
        ctx->length = ctx->size + 4 /* LF "0" LF LF */;
        break;
    case sw_after_data:
    case sw_after_data_almost_done:
        ctx->length = 4 /* LF "0" LF LF */;
        break;
    case sw_last_chunk_extension:
    case sw_last_chunk_extension_almost_done:
        ctx->length = 2 /* LF LF */;
        break;
    case sw_trailer:
    case sw_trailer_almost_done:
        ctx->length = 1 /* LF */;
        break;
    case sw_trailer_header:
    case sw_trailer_header_almost_done:
        ctx->length = 2 /* LF LF */;
        break;
    }

    return rc;

last:

    // Zeroing state and line makes the context ready for another body. b->pos is put just behind
    // the final LF, so bytes of a following message stay in the buffer.
    ctx->state = 0;
    ctx->line = 0;
    b->pos = pos + 1;

    return HLV_DONE;

invalid:

    // After an error inside the loop b->pos and ctx->state still hold their old values, but size
    // and line may have moved on, so parsing cannot be resumed from this context.
    return HLV_ERROR;
}
