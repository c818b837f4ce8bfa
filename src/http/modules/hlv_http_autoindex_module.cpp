/*
 * Answers GET and HEAD for a URI ending in "/" from the content phase. The handler maps the URI to
 * a path, opens the directory and sends the header, then reads the entries into an array, sorts
 * them and calls the builder of the chosen format. Each builder makes two passes that must agree:
 * one adds up an upper bound and stores the escape counts in the entries, the other writes without
 * checking for room. Text added to a writing loop therefore needs its term in the counting loop.
 * Once the header is sent, a failure can only be HLV_ERROR and no longer a status.
 */
#include <hlv_http.h>

/*
 * autoindex: a directory without an index file is answered with a listing
 * of its entries, in HTML, JSON, JSONP or XML, built in one buffer whose
 * size is counted before it is written.
 */

#define HLV_HTTP_AUTOINDEX_HTML         0
#define HLV_HTTP_AUTOINDEX_JSON         1
#define HLV_HTTP_AUTOINDEX_JSONP        2
#define HLV_HTTP_AUTOINDEX_XML          3

/* the width of the name column of the HTML listing, in characters */
#define HLV_HTTP_AUTOINDEX_NAME_LEN     50

/* room after the directory for an entry's "/" and name before a new buffer */
#define HLV_HTTP_AUTOINDEX_PREALLOCATE  50

#define HLV_HTTP_AUTOINDEX_MAX_CALLBACK 128


// Filled by hlv_http_autoindex_read(); the builders then set the counts during their first pass
// and use them in the second.
typedef struct {
    // NUL-terminated copy in the request pool; the sort depends on the NUL.
    hlv_str_t      name;
    // Characters when the HTML listing is sent as UTF-8, otherwise bytes; it measures the name
    // column.
    size_t         utf_len;
    // Bytes that URI escaping adds to the name; zero lets the writer copy it unchanged.
    size_t         escape;
    // Bytes added by the text escaping of the current format, so in the JSON and XML builders it
    // counts their escaping and not HTML's.
    size_t         escape_html;

    // Both bits are clear for what is neither a directory nor a regular file, such as a socket.
    unsigned       dir:1;
    unsigned       file:1;

    time_t         mtime;
    off_t          size;
} hlv_http_autoindex_entry_t;


typedef struct {
    hlv_flag_t     enable = HLV_CONF_UNSET;
    hlv_uint_t     format = HLV_CONF_UNSET_UINT;
    hlv_flag_t     localtime = HLV_CONF_UNSET;
    hlv_flag_t     exact_size = HLV_CONF_UNSET;
} hlv_http_autoindex_loc_conf_t;


static hlv_int_t hlv_http_autoindex_init(hlv_conf_t *cf);
static void *hlv_http_autoindex_create_loc_conf(hlv_conf_t *cf);
static char *hlv_http_autoindex_merge_loc_conf(hlv_conf_t *cf,
    void *parent, void *child);


static hlv_conf_enum_t  hlv_http_autoindex_format[] = {
    { hlv_string("html"), HLV_HTTP_AUTOINDEX_HTML },
    { hlv_string("json"), HLV_HTTP_AUTOINDEX_JSON },
    { hlv_string("jsonp"), HLV_HTTP_AUTOINDEX_JSONP },
    { hlv_string("xml"), HLV_HTTP_AUTOINDEX_XML },
    { hlv_null_string, 0 }
};


#define HLV_HTTP_AUTOINDEX_SLOT(n, t, s, f)                                  \
    { .name = hlv_string(n),                                                 \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|(t),    \
      .set = (s), .conf = HLV_HTTP_LOC_CONF_OFFSET,                          \
      .offset = offsetof(hlv_http_autoindex_loc_conf_t, f) }

static hlv_command_t  hlv_http_autoindex_commands[] = {

    HLV_HTTP_AUTOINDEX_SLOT("autoindex", HLV_CONF_FLAG,
                            hlv_conf_set_flag_slot, enable),

    { .name = hlv_string("autoindex_format"),
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF
              |HLV_CONF_TAKE1,
      .set = hlv_conf_set_enum_slot,
      .conf = HLV_HTTP_LOC_CONF_OFFSET,
      .offset = offsetof(hlv_http_autoindex_loc_conf_t, format),
      .post = &hlv_http_autoindex_format },

    HLV_HTTP_AUTOINDEX_SLOT("autoindex_localtime", HLV_CONF_FLAG,
                            hlv_conf_set_flag_slot, localtime),

    HLV_HTTP_AUTOINDEX_SLOT("autoindex_exact_size", HLV_CONF_FLAG,
                            hlv_conf_set_flag_slot, exact_size),

      hlv_null_command
};


static hlv_http_module_t  hlv_http_autoindex_module_ctx = {
    .postconfiguration = hlv_http_autoindex_init,
    .create_loc_conf = hlv_http_autoindex_create_loc_conf,
    .merge_loc_conf = hlv_http_autoindex_merge_loc_conf,
};


hlv_module_t  hlv_http_autoindex_module = {
    .ctx = &hlv_http_autoindex_module_ctx,
    .commands = hlv_http_autoindex_commands,
    .type = HLV_HTTP_MODULE,
};


// Indexed from zero, while hlv_tm_mon counts from one; hence the "- 1" where it is used.
static const char  *hlv_http_autoindex_months[] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};


/* the widest "%d" of a broken-down year */
#define HLV_HTTP_AUTOINDEX_YEAR_LEN     HLV_INT32_LEN


static const char *
hlv_http_autoindex_kind(hlv_http_autoindex_entry_t *entry)
{
    // The XML builder uses these words as element names too. The size counts assume "directory" as
    // the longest, so a longer word needs larger counts.
    return entry->dir ? "directory" : entry->file ? "file" : "other";
}


/* a buffer of size bytes that ends the response; null without memory */
static hlv_buf_t *
hlv_http_autoindex_buf(hlv_http_request_t *r, size_t size)
{
    hlv_buf_t  *b;

    b = hlv_create_temp_buf(r->pool, size);
    if (b == NULL) {
        return NULL;
    }

    // In a subrequest the end of this body is not the end of the whole response, so only
    // last_in_chain is set there.
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    return b;
}


/* len + add, or false when that would pass the largest size */
static bool
hlv_http_autoindex_add(size_t *len, size_t add)
{
    // Subtracting keeps the test itself from wrapping. With *len 10 below the maximum, an add of
    // 20 is refused and *len stays as it was.
    if (add > HLV_MAX_SIZE_T_VALUE - *len) {
        return false;
    }

    *len += add;
    return true;
}


static u_char *
hlv_http_autoindex_copy_escaped(u_char *p, hlv_str_t *text, size_t escape,
    uintptr_t (*esc)(u_char *dst, u_char *src, size_t size))
{
    // The count from the first pass serves as a flag here: zero means a plain copy. An escaper
    // given a destination returns the new end of the output as an integer, hence the cast.
    if (escape) {
        return (u_char *) esc(p, text->data, text->len);
    }

    return hlv_cpymem(p, text->data, text->len);
}


static uintptr_t
hlv_http_autoindex_escape_component(u_char *dst, u_char *src, size_t size)
{
    // Fixes the escape type, so that hlv_escape_uri() fits the three-argument form that
    // hlv_http_autoindex_copy_escaped() calls.
    return hlv_escape_uri(dst, src, size, HLV_ESCAPE_URI_COMPONENT);
}


/*
 * A name as text of a document that must parse: what is not UTF-8, and in
 * XML a control byte (which XML 1.0 cannot hold even as a reference) or a
 * non-character, becomes U+FFFD; the rest is escaped by the format's own
 * escaper. With dst null: the extra bytes, counted 3 for each replacement
 * (an upper bound, as a replaced sequence may be longer than 3).
 */
static uintptr_t
hlv_http_autoindex_escape_text(u_char *dst, u_char *src, size_t size,
    bool xml)
{
    u_char    *p, *end, *next;
    size_t     n;
    uint32_t   cp;
    uintptr_t  (*esc)(u_char *dst, u_char *src, size_t size);

    static const u_char  replacement[] = "\xef\xbf\xbd";

    // Both escapers share the convention followed here: with a null destination they return the
    // extra bytes, otherwise the new end.
    esc = xml ? hlv_escape_html : hlv_escape_json;

    p = src;
    end = src + size;
    n = 0;

    while (p < end) {

        // ASCII goes to the escaper one byte at a time. In XML a control byte other than tab, LF
        // and CR falls through to the replacement below, with next just one byte on.
        if (*p < 0x80) {
            next = p + 1;

            if (!(xml && *p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r'))
            {
                if (dst) {
                    dst = (u_char *) esc(dst, p, 1);

                } else {
                    n += esc(NULL, p, 1);
                }

                p = next;
                continue;
            }

        } else {
            next = p;
            // Decoding moves next past the sequence, so that a good one can be copied whole from p
            // to next.
            cp = hlv_utf8_decode(&next, end - p);

            if (cp == HLV_UTF8_INCOMPLETE) {
                // A sequence cut off by the end of the name: what remains becomes a single
                // replacement.
                next = end;

            } else if (cp <= 0x10ffff
                       && !(cp >= 0xd800 && cp <= 0xdfff)
                       && !(xml && (cp == 0xfffe || cp == 0xffff)))
            {
                // Beyond ASCII nothing needs escaping, so a valid character is copied as it is and
                // adds nothing to the count.
                if (dst) {
                    dst = hlv_cpymem(dst, p, next - p);
                }

                p = next;
                continue;
            }
        }

        if (dst) {
            dst = hlv_cpymem(dst, replacement, sizeof(replacement) - 1);

        } else {
            // Callers add the name's own length as well. A lone byte 0xff is thus counted as 1 + 3
            // = 4 while 3 are written, which keeps the sum an upper bound.
            n += sizeof(replacement) - 1;
        }

        p = next;
    }

    // The same two meanings as the escapers it calls, so that the builders can treat it as one of
    // them.
    return dst ? (uintptr_t) dst : n;
}


static uintptr_t
hlv_http_autoindex_escape_xml(u_char *dst, u_char *src, size_t size)
{
    return hlv_http_autoindex_escape_text(dst, src, size, true);
}


static uintptr_t
hlv_http_autoindex_escape_json(u_char *dst, u_char *src, size_t size)
{
    return hlv_http_autoindex_escape_text(dst, src, size, false);
}


/* the first n bytes of a name, backed off so as not to split a character */
static size_t
hlv_http_autoindex_byte_prefix(hlv_str_t *name, size_t n)
{
    size_t  k;

    // Steps back over at most three continuation bytes. It reads data[n], so the name must be
    // longer than n; the caller passes 47 for names of more than 50 bytes.
    for (k = n; k > 0 && n - k < 3 && (name->data[k] & 0xc0) == 0x80; k--) {
        /* void */
    }

    // Backs off only if a lead byte was found. With 0xc3 at 46 and 0xa9 at 47, n = 47 gives 46 and
    // the pair is left out whole; stray continuation bytes without a lead are cut at n.
    return (k < n && name->data[k] >= 0xc2) ? k : n;
}


/* the bytes of the first n characters of a name that is valid UTF-8 */
static size_t
hlv_http_autoindex_utf8_prefix(hlv_str_t *name, size_t n)
{
    u_char  *p, *end;

    p = name->data;
    end = name->data + name->len;

    // The decoder advances p itself. For sixty two-byte characters and n = 47 the loop stops 94
    // bytes in; a shorter name ends it at end.
    while (n-- && p < end) {
        (void) hlv_utf8_decode(&p, end - p);
    }

    return p - name->data;
}


static hlv_buf_t *
hlv_http_autoindex_html(hlv_http_request_t *r, hlv_array_t *entries)
{
    u_char                         *p;
    size_t                          len, escape_html, chars;
    hlv_tm_t                        tm;
    hlv_str_t                       visible;
    hlv_buf_t                      *b;
    hlv_int_t                       size;
    hlv_uint_t                      i, utf8;
    hlv_http_autoindex_entry_t     *entry;
    hlv_http_autoindex_loc_conf_t  *alcf;

    static const char  title[] = "<html>" CRLF
                                 "<head><title>Index of ";
    static const char  header[] = "</title></head>" CRLF
                                  "<body>" CRLF
                                  "<h1>Index of ";
    static const char  tail[] = "</pre><hr>" "</body>" CRLF "</html>" CRLF;
    static const char  parent[] = "</h1>"
                                  "<hr><pre><a href=\"../\">../</a>" CRLF;

    alcf = hlv_http_get_module_loc_conf<hlv_http_autoindex_loc_conf_t>(
               r, hlv_http_autoindex_module);

    // Decides whether the column is measured in characters or bytes. The handler sets no charset
    // for HTML, so this is whatever the response carries by the time its header is sent.
    utf8 = r->headers_out.charset.len == 5
           && hlv_strncasecmp(r->headers_out.charset.data,
                              (u_char *) "utf-8", 5) == 0;

    // Counted once and used twice, as the URI appears in the title and in the heading.
    escape_html = hlv_escape_html(NULL, r->uri.data, r->uri.len);

    len = sizeof(title) - 1 + r->uri.len + escape_html
          + sizeof(header) - 1 + r->uri.len + escape_html
          + sizeof(parent) - 1 + sizeof(tail) - 1;

    entry = hlv_array_elts<hlv_http_autoindex_entry_t>(entries);

    for (i = 0; i < entries->nelts; i++) {
        // With a null destination hlv_escape_uri() returns how many bytes need escaping, and "%XX"
        // is two longer than the byte it replaces. "a b" has one such byte: 3 + 2 = 5, the length
        // of "a%20b".
        entry[i].escape = 2 * hlv_escape_uri(NULL, entry[i].name.data,
                                             entry[i].name.len,
                                             HLV_ESCAPE_URI_COMPONENT);

        entry[i].escape_html = hlv_escape_html(NULL, entry[i].name.data,
                                               entry[i].name.len);

        // Equal to name.len when the name is plain ASCII; the choice of the cutting function below
        // relies on that comparison.
        entry[i].utf_len = utf8 ? hlv_utf8_length(entry[i].name.data,
                                                  entry[i].name.len)
                                : entry[i].name.len;

        /*
         * the link, then the visible name: its bytes beyond one a
         * character, the column, and the "..&gt;" of a cut name
         */
        if (!hlv_http_autoindex_add(&len,
                sizeof("<a href=\"") - 1
                + entry[i].name.len + entry[i].escape + 1
                + sizeof("\">") - 1
                + entry[i].name.len - entry[i].utf_len
                + entry[i].escape_html
                + HLV_HTTP_AUTOINDEX_NAME_LEN + sizeof("&gt;") - 2
                + sizeof("</a>") - 1
                + sizeof(" 28-Sep-") - 1 + HLV_HTTP_AUTOINDEX_YEAR_LEN
                + sizeof(" 12:00 ") - 1
                + HLV_OFF_T_LEN
                + sizeof(CRLF) - 1))
        {
            // The sum would not fit in a size_t. Null makes the handler end with HLV_ERROR, as
            // after a failed allocation.
            return NULL;
        }
    }

    b = hlv_http_autoindex_buf(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    p = hlv_cpymem(p, title, sizeof(title) - 1);
    p = hlv_http_autoindex_copy_escaped(p, &r->uri, escape_html,
                                        hlv_escape_html);
    p = hlv_cpymem(p, header, sizeof(header) - 1);
    p = hlv_http_autoindex_copy_escaped(p, &r->uri, escape_html,
                                        hlv_escape_html);
    p = hlv_cpymem(p, parent, sizeof(parent) - 1);

    for (i = 0; i < entries->nelts; i++) {
        p = hlv_cpymem(p, "<a href=\"", sizeof("<a href=\"") - 1);
        p = hlv_http_autoindex_copy_escaped(p, &entry[i].name,
                                            entry[i].escape,
                                        hlv_http_autoindex_escape_component);

        // The slash is added after the escaping, so that it remains a path separator in the link.
        if (entry[i].dir) {
            *p++ = '/';
        }

        *p++ = '"';
        *p++ = '>';

        // From here on chars counts the columns already taken, for the slash and the padding
        // below.
        chars = entry[i].utf_len;
        visible = entry[i].name;

        if (chars > HLV_HTTP_AUTOINDEX_NAME_LEN) {
            // Keeps 47 characters, leaving three columns for the "..>" that follows. Equal counts
            // mean one column a byte, so the cut is made by bytes; otherwise characters have to be
            // decoded to find it.
            visible.len = (entry[i].utf_len == entry[i].name.len)
                          ? hlv_http_autoindex_byte_prefix(&entry[i].name,
                                HLV_HTTP_AUTOINDEX_NAME_LEN - 3)
                          : hlv_http_autoindex_utf8_prefix(&entry[i].name,
                                HLV_HTTP_AUTOINDEX_NAME_LEN - 3);
        }

        // The count belongs to the whole name, but here it only selects the escaper, so it also
        // serves for the shortened one. The link above always holds the full name.
        p = hlv_http_autoindex_copy_escaped(p, &visible, entry[i].escape_html,
                                            hlv_escape_html);

        if (chars > HLV_HTTP_AUTOINDEX_NAME_LEN) {
            // For an ASCII name 47 bytes and the 6 of "..&gt;" make 53, exactly the column of 50
            // plus the 3 counted for it in the first pass.
            p = hlv_cpymem(p, "..&gt;</a>", sizeof("..&gt;</a>") - 1);

        } else {
            // The slash needs a free column: a directory name of exactly 50 characters is shown
            // without it, though its link still has one.
            if (entry[i].dir && chars < HLV_HTTP_AUTOINDEX_NAME_LEN) {
                *p++ = '/';
                chars++;
            }

            p = hlv_cpymem(p, "</a>", sizeof("</a>") - 1);

            for ( /* void */ ; chars < HLV_HTTP_AUTOINDEX_NAME_LEN; chars++) {
                *p++ = ' ';
            }
        }

        // gmtoff is in minutes: an offset of 120 adds 7200 seconds, and splitting the shifted time
        // as GMT then gives local wall-clock time.
        hlv_gmtime(entry[i].mtime
                   + (alcf->localtime ? hlv_cached_time->gmtoff * 60 : 0),
                   &tm);

        // The year has no fixed width; an extreme mtime may need more than four digits, which
        // HLV_HTTP_AUTOINDEX_YEAR_LEN covers.
        p = hlv_sprintf(p, " %02d-%s-%d %02d:%02d ",
                        tm.hlv_tm_mday,
                        hlv_http_autoindex_months[tm.hlv_tm_mon - 1],
                        tm.hlv_tm_year,
                        tm.hlv_tm_hour,
                        tm.hlv_tm_min);

        // Exact sizes are right-aligned in 19 columns and short ones in 7, and the dash of a
        // directory is padded to line up with them.
        if (alcf->exact_size) {
            if (entry[i].dir) {
                p = hlv_cpymem(p, "                  -",
                               sizeof("                  -") - 1);
            } else {
                p = hlv_sprintf(p, "%19O", entry[i].size);
            }

        } else if (entry[i].dir) {
            p = hlv_cpymem(p, "      -", sizeof("      -") - 1);

        } else if (entry[i].size < 10000) {
            // Below 10000 the size is shown in bytes even in the short form; the leading space
            // stands where larger sizes end with their unit.
            p = hlv_sprintf(p, " %6i", (hlv_int_t) entry[i].size);

        } else {
            char   unit;
            off_t  scale;

            // The unit is picked before rounding. 10000 gives (10000 + 512) / 1024 = 10K, 1600000
            // gives 2M, and 1048575, just below the limit, is shown as 1024K.
            if (entry[i].size < 1024 * 1024) {
                unit = 'K';
                scale = 1024;

            } else if (entry[i].size < 1024 * 1024 * 1024) {
                unit = 'M';
                scale = 1024 * 1024;

            } else {
                unit = 'G';
                scale = 1024 * 1024 * 1024;
            }

            /* rounded half up */
            size = (hlv_int_t) ((entry[i].size + scale / 2) / scale);

            p = hlv_sprintf(p, "%6i%c", size, unit);
        }

        *p++ = CR;
        *p++ = LF;
    }

    p = hlv_cpymem(p, tail, sizeof(tail) - 1);

    // The buffer now ends at what was really written, usually less than the upper bound it was
    // allocated for.
    b->last = p;

    return b;
}


static hlv_buf_t *
hlv_http_autoindex_json(hlv_http_request_t *r, hlv_array_t *entries,
    hlv_str_t *callback)
{
    u_char                      *p;
    size_t                       len;
    hlv_buf_t                   *b;
    hlv_uint_t                   i;
    hlv_http_autoindex_entry_t  *entry;

    // The fixed part is also the whole answer for an empty directory: the two brackets on separate
    // lines.
    len = sizeof("[" CRLF "]") - 1;

    if (callback) {
        // Covers the leading comment line, the name, the parentheses and the semicolon, which are
        // written in two places below.
        len += sizeof("/* callback */" CRLF "();") - 1 + callback->len;
    }

    entry = hlv_array_elts<hlv_http_autoindex_entry_t>(entries);

    for (i = 0; i < entries->nelts; i++) {
        entry[i].escape_html = hlv_http_autoindex_escape_json(NULL,
                                   entry[i].name.data, entry[i].name.len);

        // Allows for the longest type, a size and a comma in each entry, although only files have
        // a size and the last comma is taken back.
        if (!hlv_http_autoindex_add(&len,
                sizeof(CRLF "{ \"name\":\"") - 1
                + entry[i].name.len + entry[i].escape_html
                + sizeof("\", \"type\":\"directory\"") - 1
                + sizeof(", \"mtime\":\"Wed, 31 Dec 1986 18:00:00 GMT\"") - 1
                + sizeof(", \"size\":") - 1 + HLV_OFF_T_LEN
                + sizeof(" },") - 1))
        {
            return NULL;
        }
    }

    b = hlv_http_autoindex_buf(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = b->last;

    // The name goes out unescaped; hlv_http_autoindex_jsonp_callback() has limited its characters
    // beforehand. A null callback gives plain JSON.
    if (callback) {
        p = hlv_cpymem(p, "/* callback */" CRLF,
                       sizeof("/* callback */" CRLF) - 1);
        p = hlv_cpymem(p, callback->data, callback->len);
        *p++ = '(';
    }

    *p++ = '[';

    for (i = 0; i < entries->nelts; i++) {
        p = hlv_cpymem(p, CRLF "{ \"name\":\"",
                       sizeof(CRLF "{ \"name\":\"") - 1);
        p = hlv_http_autoindex_copy_escaped(p, &entry[i].name,
                                            entry[i].escape_html,
                                            hlv_http_autoindex_escape_json);

        p = hlv_sprintf(p, "\", \"type\":\"%s\", \"mtime\":\"",
                        hlv_http_autoindex_kind(&entry[i]));
        p = hlv_http_time(p, entry[i].mtime);

        // The mtime string is still open at this point, and both branches close it. Only regular
        // files get a size.
        if (entry[i].file) {
            p = hlv_sprintf(p, "\", \"size\":%O", entry[i].size);

        } else {
            *p++ = '"';
        }

        p = hlv_cpymem(p, " },", sizeof(" },") - 1);
    }

    // In an empty directory i is 0, and stepping back would remove the "[" instead of a comma.
    if (i > 0) {
        p--;  /* the comma after the last entry */
    }

    p = hlv_cpymem(p, CRLF "]", sizeof(CRLF "]") - 1);

    if (callback) {
        *p++ = ')';
        *p++ = ';';
    }

    b->last = p;

    return b;
}


static hlv_buf_t *
hlv_http_autoindex_xml(hlv_http_request_t *r, hlv_array_t *entries)
{
    u_char                      *p;
    size_t                       len;
    hlv_tm_t                     tm;
    hlv_buf_t                   *b;
    hlv_uint_t                   i;
    const char                  *kind;
    hlv_http_autoindex_entry_t  *entry;

    static const char  head[] = "<?xml version=\"1.0\"?>" CRLF "<list>" CRLF;
    static const char  tail[] = "</list>" CRLF;

    len = sizeof(head) - 1 + sizeof(tail) - 1;

    entry = hlv_array_elts<hlv_http_autoindex_entry_t>(entries);

    for (i = 0; i < entries->nelts; i++) {
        entry[i].escape_html = hlv_http_autoindex_escape_xml(NULL,
                                   entry[i].name.data, entry[i].name.len);

        // The longest element name is counted for both tags, and a size attribute is allowed for
        // even where none is written.
        if (!hlv_http_autoindex_add(&len,
                sizeof("<directory></directory>" CRLF) - 1
                + sizeof(" mtime=\"-01-01T00:00:00Z\"") - 1
                + HLV_HTTP_AUTOINDEX_YEAR_LEN
                + sizeof(" size=\"\"") - 1 + HLV_OFF_T_LEN
                + entry[i].name.len + entry[i].escape_html))
        {
            return NULL;
        }
    }

    b = hlv_http_autoindex_buf(r, len);
    if (b == NULL) {
        return NULL;
    }

    p = hlv_cpymem(b->last, head, sizeof(head) - 1);

    for (i = 0; i < entries->nelts; i++) {
        // Used for the opening and the closing tag, so that the two always match.
        kind = hlv_http_autoindex_kind(&entry[i]);

        // XML times are GMT whatever autoindex_localtime says; the setting affects only the HTML
        // listing.
        hlv_gmtime(entry[i].mtime, &tm);

        // The mtime value is left without its closing quote. For a file the size attribute
        // supplies it and leaves its own value open instead, so one quote below serves both cases.
        p = hlv_sprintf(p, "<%s mtime=\"%4d-%02d-%02dT%02d:%02d:%02dZ",
                        kind, tm.hlv_tm_year, tm.hlv_tm_mon, tm.hlv_tm_mday,
                        tm.hlv_tm_hour, tm.hlv_tm_min, tm.hlv_tm_sec);

        if (entry[i].file) {
            p = hlv_sprintf(p, "\" size=\"%O", entry[i].size);
        }

        *p++ = '"';
        *p++ = '>';

        p = hlv_http_autoindex_copy_escaped(p, &entry[i].name,
                                            entry[i].escape_html,
                                            hlv_http_autoindex_escape_xml);

        p = hlv_sprintf(p, "</%s>" CRLF, kind);
    }

    p = hlv_cpymem(p, tail, sizeof(tail) - 1);

    b->last = p;

    return b;
}


static int hlv_libc_cdecl
hlv_http_autoindex_cmp_entries(const void *one, const void *two)
{
    auto  *first = static_cast<const hlv_http_autoindex_entry_t *>(one);
    auto  *second = static_cast<const hlv_http_autoindex_entry_t *>(two);

    // Directories come before everything else, and within each group names follow byte order:
    // directories "a" and "b" precede a file "A".
    if (first->dir && !second->dir) {
        return -1;
    }

    if (!first->dir && second->dir) {
        return 1;
    }

    return hlv_strcmp(first->name.data, second->name.data);
}


static void
hlv_http_autoindex_close(hlv_http_request_t *r, hlv_dir_t *dir,
    hlv_str_t *name)
{
    if (hlv_close_dir(dir) == HLV_ERROR) {
        hlv_log_error(HLV_LOG_ALERT, r->connection->log, hlv_errno,
                      hlv_close_dir_n " \"%V\" failed", name);
    }
}


/* the status to end with, or HLV_ERROR once the header has gone */
static hlv_int_t
hlv_http_autoindex_error(hlv_http_request_t *r, hlv_dir_t *dir,
    hlv_str_t *name)
{
    // The directory is closed here, so a caller has to return the result at once and must not
    // close it again.
    hlv_http_autoindex_close(r, dir, name);

    return r->header_sent ? HLV_ERROR : HLV_HTTP_INTERNAL_SERVER_ERROR;
}


/* HLV_OK, or the status of a name a script could trip over */
static hlv_int_t
hlv_http_autoindex_jsonp_callback(hlv_http_request_t *r, hlv_str_t *callback)
{
    u_char  *p, c;

    // A name of exactly 128 bytes still passes. An empty one does not get here, as the handler
    // falls back to JSON first.
    if (callback->len > HLV_HTTP_AUTOINDEX_MAX_CALLBACK) {
        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent too long callback name: \"%V\"", callback);
        return HLV_HTTP_BAD_REQUEST;
    }

    for (p = callback->data; p < callback->data + callback->len; p++) {
        c = *p;

        // The name is copied into a script as it stands, so only letters, digits, dots and
        // underscores pass, which still allows one like "app.show".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '_')
        {
            continue;
        }

        hlv_log_error(HLV_LOG_INFO, r->connection->log, 0,
                      "client sent invalid callback name: \"%V\"", callback);
        return HLV_HTTP_BAD_REQUEST;
    }

    return HLV_OK;
}


/*
 * The entries of the open directory, hidden ones left out; HLV_OK, or
 * what the handler ends with after a logged failure
 */
static hlv_int_t
hlv_http_autoindex_read(hlv_http_request_t *r, hlv_dir_t *dir,
    hlv_str_t *path, size_t allocated, hlv_array_t *entries)
{
    u_char                      *filename, *last;
    size_t                       len;
    hlv_err_t                    err;
    hlv_http_autoindex_entry_t  *entry;

    // Entry names are appended in the path's own buffer while they fit. The slash replaces the NUL
    // after the directory, so until the end of this function path must be printed by length, with
    // "%V".
    filename = path->data;
    filename[path->len] = '/';

    for ( ;; ) {
        // The end of the directory and a failure return the same value; only errno tells them
        // apart, so a leftover value has to go first.
        hlv_set_errno(0);

        if (hlv_read_dir(dir) == HLV_ERROR) {
            err = hlv_errno;

            if (err != HLV_ENOMOREFILES) {
                hlv_log_error(HLV_LOG_CRIT, r->connection->log, err,
                              hlv_read_dir_n " \"%V\" failed", path);
                return hlv_http_autoindex_error(r, dir, path);
            }

            break;
        }

        len = hlv_de_namelen(dir);

        // Leaves out "." and ".." along with the hidden names.
        if (hlv_de_name(dir)[0] == '.') {
            continue;
        }

        /* the directory, "/", the name and a NUL */

        if (path->len + 1 + len + 1 > allocated) {
            // With a path of 20 and a name of 60 bytes 82 are needed; if only 70 are there, 132
            // are allocated, and the spare 50 save a new buffer for slightly longer names.
            allocated = path->len + 1 + len + 1
                        + HLV_HTTP_AUTOINDEX_PREALLOCATE;

            filename = hlv_pnalloc_type<u_char>(r->pool, allocated);
            if (filename == NULL) {
                return hlv_http_autoindex_error(r, dir, path);
            }

            // The prefix is copied once for each new buffer; later names overwrite only what
            // follows the slash. path itself keeps pointing to the old buffer.
            last = hlv_cpymem(filename, path->data, path->len);
            *last = '/';
        }

        // len + 1 leaves room for the NUL, which also hides the remains of a longer name before
        // it.
        hlv_cpystrn(filename + path->len + 1, hlv_de_name(dir), len + 1);

        if (hlv_de_info(filename, dir) == HLV_FILE_ERROR) {
            err = hlv_errno;

            // These two errors can come from the link's target and lead to a second look below. An
            // entry that may not be examined is logged and left out; another error ends the whole
            // listing.
            if (err != HLV_ENOENT && err != HLV_ELOOP) {
                hlv_log_error(HLV_LOG_CRIT, r->connection->log, err,
                              hlv_de_info_n " \"%s\" failed", filename);

                if (err == HLV_EACCES) {
                    continue;
                }

                return hlv_http_autoindex_error(r, dir, path);
            }

            /* a dangling or looping link is listed as itself */

            if (hlv_de_link_info(filename, dir) == HLV_FILE_ERROR) {
                err = hlv_errno;

                /* gone since the directory was read: no longer listed */
                if (err == HLV_ENOENT) {
                    continue;
                }

                hlv_log_error(HLV_LOG_CRIT, r->connection->log, err,
                              hlv_de_link_info_n " \"%s\" failed",
                              filename);
                return hlv_http_autoindex_error(r, dir, path);
            }
        }

        // The entry joins the array before its name is allocated. If that fails, the array is
        // abandoned with the error, so a half-filled entry is never listed.
        entry = hlv_array_push_type<hlv_http_autoindex_entry_t>(entries);
        if (entry == NULL) {
            return hlv_http_autoindex_error(r, dir, path);
        }

        entry->name.len = len;
        // Copied, because the next hlv_read_dir() may reuse the memory of the current name.
        entry->name.data = hlv_pnalloc_type<u_char>(r->pool, len + 1);
        if (entry->name.data == NULL) {
            return hlv_http_autoindex_error(r, dir, path);
        }

        hlv_cpystrn(entry->name.data, hlv_de_name(dir), len + 1);

        entry->dir = hlv_de_is_dir(dir);
        entry->file = hlv_de_is_file(dir);
        entry->mtime = hlv_de_mtime(dir);
        entry->size = hlv_de_size(dir);
        entry->utf_len = len;
        entry->escape = 0;
        entry->escape_html = 0;
    }

    // Undoes the slash written at the start, making path a C string again.
    path->data[path->len] = '\0';

    hlv_http_autoindex_close(r, dir, path);

    return HLV_OK;
}


static hlv_int_t
hlv_http_autoindex_handler(hlv_http_request_t *r)
{
    u_char                         *last;
    size_t                          root, allocated;
    hlv_err_t                       err;
    hlv_int_t                       rc;
    hlv_str_t                       path, callback;
    hlv_dir_t                       dir;
    hlv_buf_t                      *b;
    hlv_uint_t                      level, format;
    hlv_chain_t                     out;
    hlv_array_t                     entries;
    hlv_http_autoindex_loc_conf_t  *alcf;

    if (r->uri.data[r->uri.len - 1] != '/') {
        return HLV_DECLINED;
    }

    // HLV_DECLINED leaves the request to the content handlers that follow.
    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_DECLINED;
    }

    alcf = hlv_http_get_module_loc_conf<hlv_http_autoindex_loc_conf_t>(
               r, hlv_http_autoindex_module);

    if (!alcf->enable) {
        return HLV_DECLINED;
    }

    rc = hlv_http_discard_request_body(r);

    if (rc != HLV_OK) {
        return rc;
    }

    // The last argument reserves spare bytes behind the path, in which the first entry names are
    // put together.
    last = hlv_http_map_uri_to_path(r, &path, &root,
                                    HLV_HTTP_AUTOINDEX_PREALLOCATE);
    if (last == NULL) {
        // A path that is set despite the null result means that the name could not be mapped;
        // without one the mapping itself failed.
        return path.data ? HLV_HTTP_NOT_FOUND : HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // On return path.len is the size of the buffer and last the end of the path in it, so the size
    // has to be saved before it is overwritten.
    allocated = path.len;
    path.len = last - path.data;

    /* an alias may name the directory without its "/" */
    if (path.len > 1 && path.data[path.len - 1] == '/') {
        // The condition on the length spares the root directory, whose only byte is the slash.
        path.len--;
    }

    path.data[path.len] = '\0';

    // A local copy, since the fallback to JSON must not change the configuration shared by other
    // requests.
    format = alcf->format;

    if (format == HLV_HTTP_AUTOINDEX_JSONP) {
        if (hlv_http_arg(r, (u_char *) "callback", sizeof("callback") - 1,
                         &callback)
            != HLV_OK
            || callback.len == 0)
        {
            format = HLV_HTTP_AUTOINDEX_JSON;

        } else {
            // Checked before the directory is opened, so a refusal has nothing to close.
            rc = hlv_http_autoindex_jsonp_callback(r, &callback);

            if (rc != HLV_OK) {
                return rc;
            }
        }
    }

    if (hlv_open_dir(&path, &dir) == HLV_ERROR) {
        err = hlv_errno;

        // Paths that do not lead to a directory give 404 and are logged as errors; unexpected
        // failures are critical and give 500.
        if (err == HLV_ENOENT || err == HLV_ENOTDIR
            || err == HLV_ENAMETOOLONG)
        {
            level = HLV_LOG_ERR;
            rc = HLV_HTTP_NOT_FOUND;

        } else if (err == HLV_EACCES) {
            level = HLV_LOG_ERR;
            rc = HLV_HTTP_FORBIDDEN;

        } else {
            level = HLV_LOG_CRIT;
            rc = HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        hlv_log_error(level, r->connection->log, err,
                      hlv_open_dir_n " \"%s\" failed", path.data);

        return rc;
    }

    // From here on the directory is open, and each way out has to close it. The array starts with
    // room for 40 entries and grows.
    if (hlv_array_init_type<hlv_http_autoindex_entry_t>(&entries, r->pool, 40)
        != HLV_OK)
    {
        return hlv_http_autoindex_error(r, &dir, &path);
    }

    r->headers_out.status = HLV_HTTP_OK;

    switch (format) {

    case HLV_HTTP_AUTOINDEX_JSON:
        hlv_str_set(&r->headers_out.content_type, "application/json");
        break;

    case HLV_HTTP_AUTOINDEX_JSONP:
        hlv_str_set(&r->headers_out.content_type, "application/javascript");
        break;

    case HLV_HTTP_AUTOINDEX_XML:
        hlv_str_set(&r->headers_out.content_type, "text/xml");
        // Can be fixed, because the XML escaper replaces whatever is not valid UTF-8.
        hlv_str_set(&r->headers_out.charset, "utf-8");
        break;

    default: /* HLV_HTTP_AUTOINDEX_HTML */
        hlv_str_set(&r->headers_out.content_type, "text/html");
        break;
    }

    r->headers_out.content_type_len = r->headers_out.content_type.len;
    // Discards a lowercased form that might belong to an earlier type.
    r->headers_out.content_type_lowcase = NULL;

    rc = hlv_http_send_header(r);

    // A HEAD request ends here without reading the entries. As the directory was opened before the
    // header, a missing one still gives 404.
    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        hlv_http_autoindex_close(r, &dir, &path);
        return rc;
    }

    // Closes the directory on success and on failure, so nothing after this call may touch dir.
    rc = hlv_http_autoindex_read(r, &dir, &path, allocated, &entries);

    if (rc != HLV_OK) {
        return rc;
    }

    if (entries.nelts > 1) {
        hlv_qsort(entries.elts, (size_t) entries.nelts,
                  sizeof(hlv_http_autoindex_entry_t),
                  hlv_http_autoindex_cmp_entries);
    }

    switch (format) {

    case HLV_HTTP_AUTOINDEX_JSON:
        b = hlv_http_autoindex_json(r, &entries, NULL);
        break;

    case HLV_HTTP_AUTOINDEX_JSONP:
        b = hlv_http_autoindex_json(r, &entries, &callback);
        break;

    case HLV_HTTP_AUTOINDEX_XML:
        b = hlv_http_autoindex_xml(r, &entries);
        break;

    default: /* HLV_HTTP_AUTOINDEX_HTML */
        b = hlv_http_autoindex_html(r, &entries);
        break;
    }

    if (b == NULL) {
        // The header has gone out with status 200, so the failure can no longer be reported as a
        // status.
        return HLV_ERROR;
    }

    out.buf = b;
    out.next = NULL;

    return hlv_http_output_filter(r, &out);
}


static void *
hlv_http_autoindex_create_loc_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_autoindex_loc_conf_t>(cf->pool);
}


static char *
hlv_http_autoindex_merge_loc_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_autoindex_loc_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_autoindex_loc_conf_t *>(child);

    (void) cf;

    // Without directives the listing is off; switched on, it is HTML with GMT times and exact
    // sizes.
    hlv_conf_merge_value(conf->enable, prev->enable, 0);
    hlv_conf_merge_uint_value(conf->format, prev->format,
                              HLV_HTTP_AUTOINDEX_HTML);
    hlv_conf_merge_value(conf->localtime, prev->localtime, 0);
    hlv_conf_merge_value(conf->exact_size, prev->exact_size, 1);

    return HLV_CONF_OK;
}


static hlv_int_t
hlv_http_autoindex_init(hlv_conf_t *cf)
{
    return hlv_http_add_phase_handler(cf, HLV_HTTP_CONTENT_PHASE,
                                      hlv_http_autoindex_handler);
}
