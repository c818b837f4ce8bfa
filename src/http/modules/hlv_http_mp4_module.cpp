/*
 * The handler turns the request's arguments into a start and a length in milliseconds, opens the
 * file and, when a range was asked for, hands one hlv_http_mp4_file_t to hlv_http_mp4_process().
 * That walks the atoms through handler tables, one per level, which rewrite headers inside the
 * buffer and record pieces of it per track. Then hlv_http_mp4_crop() cuts one track after another
 * in a fixed order, as later tables need the sample and chunk numbers found in earlier ones. The
 * pieces are chained for output, and the chunk offsets are moved last, once the new moov's size is
 * known.
 */
#include <hlv_http.h>
#include <hlv_http_mp4.h>

/*
 * mp4: a file asked for with "start" and/or "end" (seconds) is answered
 * with a new MP4 file of that time range: the ftyp, a moov whose sample
 * tables are cut in place inside the moov buffer, and an mdat whose data
 * is the matching byte range of the file, sent from the file.  Every
 * number read from the file is outside input: a file that would make the
 * cut read or write beyond its buffers is refused.
 */

typedef struct {
    // The unset marks let the merge tell a value left out from one that was given, so that a
    // location can take over its parent's setting.
    size_t      buffer_size = HLV_CONF_UNSET_SIZE;
    // Upper limit for the data of a moov that does not fit buffer_size; below it such a moov gets
    // a buffer made to its own size.
    size_t      max_buffer_size = HLV_CONF_UNSET_SIZE;
    // When on, a cut may begin at a sync sample before the time asked for, and an edit list tells
    // the player to skip the added part.
    hlv_flag_t  start_key_frame = HLV_CONF_UNSET;
} hlv_http_mp4_conf_t;


// A handler is called with the atom's header already skipped: buffer_pos and offset stand at the
// data, and atom_data_size counts the data alone. Before it returns HLV_OK it must have moved
// mp4->offset past that data, as the walk goes on from there. Another result ends the walk of that
// level and is handed up unchanged.
typedef hlv_int_t (*hlv_http_mp4_atom_handler_pt)(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);

// One row of a level's table. The walk tries the rows in turn and stops at a row whose name is
// NULL, so each table has to end with such a row.
typedef struct {
    // Four characters, compared with memcmp() against the type field of the atom; the terminating
    // zero takes no part.
    const char                    *name;
    hlv_http_mp4_atom_handler_pt   handler;
} hlv_http_mp4_atom_handler_t;


static char *hlv_http_mp4(hlv_conf_t *cf, hlv_command_t *cmd, void *conf);
static void *hlv_http_mp4_create_conf(hlv_conf_t *cf);
static char *hlv_http_mp4_merge_conf(hlv_conf_t *cf, void *parent,
    void *child);


// A row for a directive allowed at main, server and location level, whose generic setter stores
// the value at offset f of this module's location configuration.
#define HLV_HTTP_MP4_SLOT(n, t, s, f)                                        \
    { .name = hlv_string(n),                                                 \
      .type = HLV_HTTP_MAIN_CONF|HLV_HTTP_SRV_CONF|HLV_HTTP_LOC_CONF|(t),    \
      .set = (s), .conf = HLV_HTTP_LOC_CONF_OFFSET,                          \
      .offset = offsetof(hlv_http_mp4_conf_t, f) }

// The "mp4" row gives neither conf nor offset, because its setter does not use the conf pointer:
// it looks up the core module's location configuration by itself.
static hlv_command_t  hlv_http_mp4_commands[] = {

    { .name = hlv_string("mp4"),
      .type = HLV_HTTP_LOC_CONF|HLV_CONF_NOARGS,
      .set = hlv_http_mp4 },

    HLV_HTTP_MP4_SLOT("mp4_buffer_size", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, buffer_size),

    HLV_HTTP_MP4_SLOT("mp4_max_buffer_size", HLV_CONF_TAKE1,
                      hlv_conf_set_size_slot, max_buffer_size),

    HLV_HTTP_MP4_SLOT("mp4_start_key_frame", HLV_CONF_FLAG,
                      hlv_conf_set_flag_slot, start_key_frame),

      hlv_null_command
};


static hlv_http_module_t  hlv_http_mp4_module_ctx = {
    .create_loc_conf = hlv_http_mp4_create_conf,
    .merge_loc_conf = hlv_http_mp4_merge_conf,
};


hlv_module_t  hlv_http_mp4_module = {
    .ctx = &hlv_http_mp4_module_ctx,
    .commands = hlv_http_mp4_commands,
    .type = HLV_HTTP_MODULE,
};


/* room kept after the moov for the mdat header that follows it */
#define HLV_HTTP_MP4_MDAT_HEADER_ROOM  4096


// Writes exactly 8 bytes at p, the big-endian size and the four-character type. Callers pass size
// 0 as a placeholder when the length is known only after the cut, and 1 when a 64-bit size follows
// the type.
static inline void
hlv_mp4_set_atom_header(u_char *p, size_t size, const char *name)
{
    // The size is narrowed to 32 bits here, so the range has to be checked by the caller, as is
    // done for the moov and the mdat.
    hlv_put_be32(p, (uint32_t) size);
    hlv_memcpy(p + 4, name, 4);
}


// The format gets the file name as its one argument, so a message that needs more values calls
// hlv_log_error() directly.
static void
hlv_http_mp4_error(hlv_http_mp4_file_t *mp4, hlv_fmt_t<u_char *> fmt)
{
    hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0, fmt, mp4->file.name.data);
}


/* ms in a timescale, truncated; HLV_ERROR when it does not fit */
static hlv_int_t
hlv_http_mp4_time(hlv_http_mp4_file_t *mp4, uint32_t timescale, uint64_t ms,
    uint64_t *result)
{
    // The product is formed before the division, so that whole units are not lost: 15 ms at
    // timescale 44100 gives 661500 / 1000 = 661, while dividing first would give 0.
    uint64_t  n;

    // Both factors come from outside, the timescale from the file and the time from the request.
    // On overflow *result is left unset, so callers must test the return value before they use it.
    if (__builtin_mul_overflow((uint64_t) timescale, ms, &n)) {
        hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 time of %uL ms is too large for "
                      "timescale %uD", mp4->file.name.data, ms, timescale);
        return HLV_ERROR;
    }

    *result = n / 1000;

    return HLV_OK;
}


/*
 * A header's duration cut to the range asked: the time left after the
 * start, no longer than the length; HLV_DECLINED when the start lies
 * after it, or at it unless at_end allows that
 */
static hlv_int_t
hlv_http_mp4_cut_duration(hlv_http_mp4_file_t *mp4, uint32_t timescale,
    uint64_t *duration, hlv_uint_t at_end)
{
    // With timescale 1000, a duration of 60000, a start of 10000 ms and a length of 20000 ms,
    // 50000 units are left after the start and the result is 20000. Without a length it stays
    // 50000.
    uint64_t  start_time, length_time;

    if (hlv_http_mp4_time(mp4, timescale, mp4->start, &start_time) != HLV_OK) {
        return HLV_ERROR;
    }

    // This test also keeps the unsigned subtraction below from wrapping. The movie header passes
    // at_end as 1 and accepts a start exactly at its duration; the track and media headers pass 0,
    // so a track that ends right there is declined.
    if (*duration < start_time || (*duration == start_time && !at_end)) {
        return HLV_DECLINED;
    }

    *duration -= start_time;

    // A length of 0 means that no end was given, and the range then runs to the end of the file.
    if (mp4->length) {
        if (hlv_http_mp4_time(mp4, timescale, mp4->length, &length_time)
            != HLV_OK)
        {
            return HLV_ERROR;
        }

        // The length is an upper bound: a range that reaches beyond the end keeps the time that is
        // really left.
        if (*duration > length_time) {
            *duration = length_time;
        }
    }

    return HLV_OK;
}


static hlv_http_mp4_trak_t *
hlv_http_mp4_last_trak(hlv_http_mp4_file_t *mp4)
{
    // Needs at least one track in the array, as the index is nelts - 1. The handlers below trak
    // meet this because hlv_http_mp4_read_trak_atom() pushes the track before it walks the
    // children.
    hlv_http_mp4_trak_t  *trak;

    trak = hlv_array_elts<hlv_http_mp4_trak_t>(&mp4->trak);

    return &trak[mp4->trak.nelts - 1];
}


/*
 * Marks a piece of the current track read; HLV_ERROR for a second one,
 * whose buffer and size would replace the first's while the first is
 * still counted
 */
static hlv_int_t
hlv_http_mp4_once(hlv_http_mp4_file_t *mp4, unsigned piece, const char *name)
{
    hlv_http_mp4_trak_t  *trak;

    if (mp4->trak.nelts == 0) {
        return HLV_OK;
    }

    trak = hlv_http_mp4_last_trak(mp4);

    // One bit of seen stands for one piece number. The stco and co64 readers pass the same number,
    // so a track that has both tables is refused as a duplicate.
    if (trak->seen & (1u << piece)) {
        hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 %s atom is duplicate",
                      mp4->file.name.data, name);
        return HLV_ERROR;
    }

    trak->seen |= 1u << piece;

    return HLV_OK;
}


/* the atom of data in the buffer as a piece with a plain 8-byte header */
static void
hlv_http_mp4_piece(hlv_buf_t *b, u_char *data, size_t size, const char *name)
{
    // The 8 bytes before the data belong to the atom's own header in the buffer. If that header
    // had the 16-byte form, its 64-bit size field is overwritten here and the output gets the
    // short form.
    u_char  *atom = data - 8;

    hlv_mp4_set_atom_header(atom, size + 8, name);

    b->temporary = 1;
    b->pos = atom;
    b->last = data + size;
}


/* reading */

/* the core's reader, with the decimals past the point checked and dropped */
hlv_int_t
hlv_http_mp4_atofp(u_char *line, size_t n, size_t point)
{
    // With point 3, "1.23456" is cut to "1.234" and read as 1234, after the dropped "56" has been
    // checked to be digits. "1.234x" gives -1 instead of being taken for 1.234.
    u_char  *dot, *p;
    size_t   len;

    len = n;
    dot = (u_char *) memchr(line, '.', n);

    // Decimals are cut only when there are more than point of them; shorter numbers go to the
    // reader as they are.
    if (dot && (size_t) (line + n - dot - 1) > point) {
        len = (size_t) (dot - line) + 1 + point;

        for (p = line + len; p < line + n; p++) {
            if (*p < '0' || *p > '9') {
                return -1;
            }
        }
    }

    return hlv_atofp(line, len, point);
}


// Makes size bytes available in one piece at buffer_pos, which matches file position mp4->offset.
// If the window holds too few, it is filled again from offset, beginning at buffer_start. That
// overwrites what was there, so a pointer taken before the call may then show other bytes.
static hlv_int_t
hlv_http_mp4_read(hlv_http_mp4_file_t *mp4, size_t size)
{
    ssize_t  n;

    if ((size_t) (mp4->buffer_end - mp4->buffer_pos) >= size) {
        return HLV_OK;
    }

    // Near the end of the file the window shrinks to the bytes that are left, so that a full read
    // can be demanded below.
    if ((off_t) mp4->buffer_size > mp4->end - mp4->offset) {
        mp4->buffer_size = (size_t) (mp4->end - mp4->offset);
    }

    // This is reached when the file ends too early, and also when size is larger than the window.
    // The moov handler therefore raises buffer_size before it asks for the whole atom.
    if (mp4->buffer_size < size) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 file truncated");
        return HLV_ERROR;
    }

    // The buffer is allocated at the first read and again after the moov handler has cleared the
    // pointer; buffer_start then returns to its beginning.
    if (mp4->buffer == NULL) {
        mp4->buffer = hlv_palloc_type<u_char>(mp4->request->pool,
                                              mp4->buffer_size);
        if (mp4->buffer == NULL) {
            return HLV_ERROR;
        }

        mp4->buffer_start = mp4->buffer;
    }

    n = hlv_read_file(&mp4->file, mp4->buffer_start, mp4->buffer_size,
                      mp4->offset);

    if (n == HLV_ERROR) {
        return HLV_ERROR;
    }

    // buffer_size was limited to the rest of the file, so a shorter read means that the file no
    // longer matches the size it was opened with.
    if ((size_t) n != mp4->buffer_size) {
        hlv_log_error(HLV_LOG_CRIT, mp4->file.log, 0,
                      hlv_read_file_n " read only %z of %z from \"%s\"",
                      n, mp4->buffer_size, mp4->file.name.data);
        return HLV_ERROR;
    }

    mp4->buffer_pos = mp4->buffer_start;
    mp4->buffer_end = mp4->buffer_start + mp4->buffer_size;

    return HLV_OK;
}


// Moves forward by n bytes without reading. If n goes beyond the window, the window becomes empty
// while offset still takes the whole step, so the next hlv_http_mp4_read() loads from the new
// position. Passing over a large mdat thus costs no file access.
static void
hlv_http_mp4_skip(hlv_http_mp4_file_t *mp4, uint64_t n)
{
    if (n < (uint64_t) (mp4->buffer_end - mp4->buffer_pos)) {
        mp4->buffer_pos += n;

    } else {
        mp4->buffer_pos = mp4->buffer_end;
    }

    mp4->offset += n;
}


// Walks the atoms of one level, from the current offset over atom_data_size bytes. Container
// handlers call it again with the table of the next level, so the nesting follows the tables.
// Atoms missing from the table are stepped over and, having no piece recorded, do not appear in
// the answer.
static hlv_int_t
hlv_http_mp4_read_atom(hlv_http_mp4_file_t *mp4,
    const hlv_http_mp4_atom_handler_t *atom, uint64_t atom_data_size)
{
    off_t      end;
    size_t     atom_header_size;
    u_char    *name;
    uint64_t   atom_size;
    hlv_int_t  rc;
    hlv_uint_t n;

    // The file position where this level ends; no atom in it may reach further.
    end = mp4->offset + (off_t) atom_data_size;

    while (mp4->offset < end) {

        if (hlv_http_mp4_read(mp4, 4) != HLV_OK) {
            return HLV_ERROR;
        }

        // The 32-bit size covers the header too. Two values are special in the MP4 format: 0 means
        // that the atom runs to the end, and 1 means that the real size is a 64-bit number after
        // the type.
        atom_size = hlv_get_be32(mp4->buffer_pos);
        atom_header_size = 8;

        if (atom_size == 0) {
            /* the rest of the level is one atom that nothing reads */
            hlv_http_mp4_skip(mp4, (uint64_t) (end - mp4->offset));
            return HLV_OK;
        }

        if (atom_size < 8) {
            if (atom_size != 1) {
                hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return HLV_ERROR;
            }

            // The long header has 16 bytes: size, type and the 64-bit size at offset 8. They must
            // all be in the window before that field is read.
            if (hlv_http_mp4_read(mp4, 16) != HLV_OK) {
                return HLV_ERROR;
            }

            atom_size = hlv_get_be64(mp4->buffer_pos + 8);
            atom_header_size = 16;

            // A 64-bit size counts its own 16-byte header, so a smaller value would make the
            // subtraction for the data size wrap around.
            if (atom_size < 16) {
                hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return HLV_ERROR;
            }
        }

        // For a long header these bytes are already in the window; for a short one only the first
        // 4 had been asked for so far.
        if (hlv_http_mp4_read(mp4, 8) != HLV_OK) {
            return HLV_ERROR;
        }

        name = mp4->buffer_pos + 4;

        // The first comparison makes sure that the signed addition in the second cannot overflow.
        // The second keeps a child inside its parent, on which the handlers rely when they take
        // atom_data_size as readable once the moov is loaded.
        if (atom_size > (uint64_t) (HLV_MAX_OFF_T_VALUE - mp4->offset)
            || mp4->offset + (off_t) atom_size > end)
        {
            hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                          "\"%s\" mp4 atom too large:%uL",
                          mp4->file.name.data, atom_size);
            return HLV_ERROR;
        }

        for (n = 0; atom[n].name; n++) {

            if (hlv_memcmp(name, atom[n].name, 4) != 0) {
                continue;
            }

            // After this step buffer_pos - 8 is where a short header fits in front of the data,
            // whichever form the file used. The handlers write their new headers there.
            hlv_http_mp4_skip(mp4, atom_header_size);

            rc = atom[n].handler(mp4, atom_size - atom_header_size);
            // HLV_DECLINED takes this way as well: from a track or media header it climbs to the
            // trak handler, and from the moov up to the request handler.
            if (rc != HLV_OK) {
                return rc;
            }

            goto next;
        }

        hlv_http_mp4_skip(mp4, atom_size);

    next:
        continue;
    }

    return HLV_OK;
}


/* the atom handlers, file level first */

static hlv_int_t hlv_http_mp4_read_ftyp_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
// These declarations are needed because the tables name the handlers while the container handlers
// name the tables.
static hlv_int_t hlv_http_mp4_read_moov_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_mdat_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_mvhd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_trak_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_cmov_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_tkhd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_mdia_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_mdhd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_hdlr_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_minf_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_vmhd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_smhd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_dinf_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stbl_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stsd_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stts_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stss_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_ctts_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stsc_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stsz_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_stco_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static hlv_int_t hlv_http_mp4_read_co64_atom(hlv_http_mp4_file_t *mp4,
    uint64_t atom_data_size);


// An mdat may come before or after the moov; the moov and mdat handlers each look at what the
// other has left to decide whether reading goes on.
static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_atoms[] = {
    { "ftyp", hlv_http_mp4_read_ftyp_atom },
    { "moov", hlv_http_mp4_read_moov_atom },
    { "mdat", hlv_http_mp4_read_mdat_atom },
    { NULL, NULL }
};

// cmov is listed only to be refused by name. Left out of the table it would be skipped, and the
// request would fail later with a message about missing tracks.
static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_moov_atoms[] = {
    { "mvhd", hlv_http_mp4_read_mvhd_atom },
    { "trak", hlv_http_mp4_read_trak_atom },
    { "cmov", hlv_http_mp4_read_cmov_atom },
    { NULL, NULL }
};

// An edit list in the file (edts) is not listed and so is dropped. The answer has one only if
// hlv_http_mp4_update_containers() builds it.
static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_trak_atoms[] = {
    { "tkhd", hlv_http_mp4_read_tkhd_atom },
    { "mdia", hlv_http_mp4_read_mdia_atom },
    { NULL, NULL }
};

static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_mdia_atoms[] = {
    { "mdhd", hlv_http_mp4_read_mdhd_atom },
    { "hdlr", hlv_http_mp4_read_hdlr_atom },
    { "minf", hlv_http_mp4_read_minf_atom },
    { NULL, NULL }
};

// stbl holds the tables that are cut; the three others are passed through unchanged.
static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_minf_atoms[] = {
    { "vmhd", hlv_http_mp4_read_vmhd_atom },
    { "smhd", hlv_http_mp4_read_smhd_atom },
    { "dinf", hlv_http_mp4_read_dinf_atom },
    { "stbl", hlv_http_mp4_read_stbl_atom },
    { NULL, NULL }
};

// The atoms may come in any order in the file, since these handlers only record the pieces. The
// cutting starts after the whole moov has been read.
static const hlv_http_mp4_atom_handler_t  hlv_http_mp4_stbl_atoms[] = {
    { "stsd", hlv_http_mp4_read_stsd_atom },
    { "stts", hlv_http_mp4_read_stts_atom },
    { "stss", hlv_http_mp4_read_stss_atom },
    { "ctts", hlv_http_mp4_read_ctts_atom },
    { "stsc", hlv_http_mp4_read_stsc_atom },
    { "stsz", hlv_http_mp4_read_stsz_atom },
    { "stco", hlv_http_mp4_read_stco_atom },
    { "co64", hlv_http_mp4_read_co64_atom },
    { NULL, NULL }
};


// Copies the atom into memory of its own, because the window is filled again or released by later
// reads while the output still needs these bytes.
static hlv_int_t
hlv_http_mp4_read_ftyp_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char  *ftyp_atom;
    size_t   atom_size;

    if (mp4->seen_ftyp) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 ftyp atom is duplicate");
        return HLV_ERROR;
    }

    // The data must lie in the window already. Nothing is read here, and the limit of 1024 bounds
    // the allocation that follows.
    if (atom_data_size > 1024
        || (uint64_t) (mp4->buffer_end - mp4->buffer_pos) < atom_data_size)
    {
        hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 ftyp atom is too large:%uL",
                      mp4->file.name.data, atom_data_size);
        return HLV_ERROR;
    }

    mp4->seen_ftyp = 1;

    atom_size = (size_t) atom_data_size + 8;

    ftyp_atom = hlv_palloc_type<u_char>(mp4->request->pool, atom_size);
    if (ftyp_atom == NULL) {
        return HLV_ERROR;
    }

    hlv_mp4_set_atom_header(ftyp_atom, atom_size, "ftyp");
    hlv_memcpy(ftyp_atom + 8, mp4->buffer_pos, (size_t) atom_data_size);

    mp4->ftyp_atom_buf.temporary = 1;
    mp4->ftyp_atom_buf.pos = ftyp_atom;
    mp4->ftyp_atom_buf.last = ftyp_atom + atom_size;

    // A set buf pointer is how hlv_http_mp4_process() sees that the file has an ftyp; without one
    // the answer begins with the moov.
    mp4->ftyp_atom.buf = &mp4->ftyp_atom_buf;
    mp4->ftyp_size = atom_size;
    // The answer's length starts with the ftyp. The moov and then the mdat are added to it during
    // the processing.
    mp4->content_length = atom_size;

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


// Loads the whole moov into one buffer and walks it there. The track pieces point into this buffer
// and the tables are cut in it, so from now on it must neither be freed nor be filled again.
static hlv_int_t
hlv_http_mp4_read_moov_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    hlv_int_t  rc;
    hlv_uint_t no_mdat;

    /* a second moov would free the buffer that the first one's tracks use */
    if (mp4->seen_moov) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 moov atom is duplicate");
        return HLV_ERROR;
    }

    mp4->seen_moov = 1;

    // Remembers whether the mdat has been met already, because that decides how the window is
    // treated after the walk. A file with its mdat first is processed even for a start of 0
    // without a length, and the answer then has the moov in front.
    no_mdat = (mp4->mdat_atom.buf == NULL);

    if (no_mdat && mp4->start == 0 && mp4->length == 0) {
        /* the file can be played as it is */
        return HLV_DECLINED;
    }

    if (atom_data_size > mp4->buffer_size) {

        if (atom_data_size > mp4->max_buffer_size) {
            hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                          "\"%s\" mp4 moov atom is too large:%uL, "
                          "you may want to increase mp4_max_buffer_size",
                          mp4->file.name.data, atom_data_size);
            return HLV_ERROR;
        }

        // Only the atoms before the moov used the old buffer, and ftyp was copied out of it, so no
        // piece points there. Clearing the pointers makes the next read allocate one of the new
        // size.
        hlv_pfree(mp4->request->pool, mp4->buffer);
        mp4->buffer = NULL;
        mp4->buffer_pos = NULL;
        mp4->buffer_end = NULL;

        // The extra room is added only if the mdat is still to come, as its header is then read
        // behind the moov.
        mp4->buffer_size = (size_t) atom_data_size
                           + HLV_HTTP_MP4_MDAT_HEADER_ROOM * no_mdat;
    }

    if (hlv_http_mp4_read(mp4, (size_t) atom_data_size) != HLV_OK) {
        return HLV_ERROR;
    }

    // The array starts on the two elements inside mp4 itself, with room for two tracks, and gets
    // the request's pool for more.
    mp4->trak.elts = mp4->traks;
    mp4->trak.size = sizeof(hlv_http_mp4_trak_t);
    mp4->trak.nalloc = 2;
    mp4->trak.pool = mp4->request->pool;

    // This buffer holds just the 8-byte moov header, whose size and type are written after the
    // tracks have been cut.
    mp4->moov_atom.buf = &mp4->moov_atom_buf;

    mp4->moov_atom_buf.temporary = 1;
    mp4->moov_atom_buf.pos = mp4->moov_atom_header;
    mp4->moov_atom_buf.last = mp4->moov_atom_header + 8;

    rc = hlv_http_mp4_read_atom(mp4, hlv_http_mp4_moov_atoms, atom_data_size);

    // The mdat has been noted before, so nothing behind the moov is needed; moving offset to the
    // end stops the walk at file level.
    if (!no_mdat) {
        mp4->offset = mp4->end;

    } else {
        /* the rest of the buffer reads the mdat header, not the moov's bytes */
        mp4->buffer_start = mp4->buffer_pos;
        // From here on a refill touches just the 4096 bytes behind the moov.
        mp4->buffer_size = HLV_HTTP_MP4_MDAT_HEADER_ROOM;

        // A moov that fitted the ordinary window may leave less room than that. The pointers are
        // then dropped so that the next read allocates a new buffer; the old one is not freed,
        // because the tracks still point into it.
        if (mp4->buffer_start + mp4->buffer_size > mp4->buffer_end) {
            mp4->buffer = NULL;
            mp4->buffer_pos = NULL;
            mp4->buffer_end = NULL;
        }
    }

    return rc;
}


// Records where the media data ends and sets up the two chain links, without reading the data. The
// final range is put in by hlv_http_mp4_update_mdat_atom().
static hlv_int_t
hlv_http_mp4_read_mdat_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    hlv_buf_t  *data;

    data = &mp4->mdat_data_buf;

    data->file = &mp4->file;
    data->in_file = 1;
    // Only the main request's buffer ends the whole response; in a subrequest it ends just its own
    // chain.
    data->last_buf = (mp4->request == mp4->request->main) ? 1 : 0;
    data->last_in_chain = 1;
    // For the time being this is the end of the mdat in the file. A range without an end uses it
    // as its end, and the start is checked against it before it is replaced.
    data->file_last = mp4->offset + (off_t) atom_data_size;

    mp4->mdat_atom.buf = &mp4->mdat_atom_buf;
    mp4->mdat_atom.next = &mp4->mdat_data;
    mp4->mdat_data.buf = data;

    if (mp4->trak.nelts) {
        /* the tracks are read: nothing after the media data is needed */
        mp4->offset = mp4->end;

    } else {
        hlv_http_mp4_skip(mp4, atom_data_size);
    }

    return HLV_OK;
}


// Shortens the movie's duration in place and keeps its timescale, which the track headers need for
// their own durations.
static hlv_int_t
hlv_http_mp4_read_mvhd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char    *atom;
    uint32_t   timescale;
    uint64_t   duration;
    hlv_int_t  rc;

    if (mp4->seen_mvhd) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 mvhd atom is duplicate");
        return HLV_ERROR;
    }

    atom = mp4->buffer_pos - 8;

    if (atom_data_size < 100
        || (atom[8] == 1 && atom_data_size < 112))
    {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 mvhd atom too small");
        return HLV_ERROR;
    }

    mp4->seen_mvhd = 1;

    // The version byte decides the field widths. Version 0 has 32-bit times with the duration at
    // offset 24 of the atom; the other form has 64-bit times, which move it to offset 32.
    if (atom[8] == 0) {
        timescale = hlv_get_be32(atom + 20);
        duration = hlv_get_be32(atom + 24);

    } else {
        timescale = hlv_get_be32(atom + 28);
        duration = hlv_get_be64(atom + 32);
    }

    mp4->timescale = timescale;

    // A start beyond the whole movie fails the request, unlike a start beyond a single track,
    // which just removes that track.
    rc = hlv_http_mp4_cut_duration(mp4, timescale, &duration, 1);

    if (rc == HLV_DECLINED) {
        hlv_http_mp4_error(mp4,
                           "\"%s\" mp4 start time exceeds file duration");
        return HLV_ERROR;
    }

    if (rc != HLV_OK) {
        return HLV_ERROR;
    }

    // The duration goes back in the width it was read with, so the atom keeps its length and can
    // be sent from where it stands.
    if (atom[8] == 0) {
        hlv_put_be32(atom + 24, (uint32_t) duration);

    } else {
        hlv_put_be64(atom + 32, duration);
    }

    hlv_http_mp4_piece(&mp4->mvhd_atom_buf, mp4->buffer_pos,
                       (size_t) atom_data_size, "mvhd");
    mp4->mvhd_atom.buf = &mp4->mvhd_atom_buf;

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


// Pushes a new track, which the handlers of the inner atoms then reach as the last one in the
// array.
static hlv_int_t
hlv_http_mp4_read_trak_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *data;
    off_t                 end;
    hlv_int_t             rc;
    hlv_http_mp4_trak_t  *trak;

    trak = hlv_array_push_type<hlv_http_mp4_trak_t>(&mp4->trak);
    if (trak == NULL) {
        return HLV_ERROR;
    }

    // Zeroed pieces have a NULL pos, which is how the cutting and linking code tells an atom that
    // the file does not have.
    hlv_memzero(trak, sizeof(hlv_http_mp4_trak_t));

    data = mp4->buffer_pos;
    end = mp4->offset + (off_t) atom_data_size;

    // Size 0 is a placeholder: the track's length depends on its cut tables and is written at the
    // end of hlv_http_mp4_update_containers().
    hlv_mp4_set_atom_header(data - 8, 0, "trak");
    trak->buf[HLV_HTTP_MP4_TRAK_ATOM].temporary = 1;
    trak->buf[HLV_HTTP_MP4_TRAK_ATOM].pos = data - 8;
    trak->buf[HLV_HTTP_MP4_TRAK_ATOM].last = data;

    rc = hlv_http_mp4_read_atom(mp4, hlv_http_mp4_trak_atoms, atom_data_size);

    if (rc == HLV_DECLINED) {
        /* the start lies beyond this track's end: it is left out */
        hlv_memzero(trak, sizeof(hlv_http_mp4_trak_t));
        // Taking the track out of the count lets the next trak atom use this place. If no track is
        // left at the end, hlv_http_mp4_process() reports an error.
        mp4->trak.nelts--;

        // The walk broke off somewhere inside the track, so the rest is measured from the present
        // offset and not from the atom's size.
        hlv_http_mp4_skip(mp4, (uint64_t) (end - mp4->offset));

        return HLV_OK;
    }

    return rc;
}


static hlv_int_t
hlv_http_mp4_read_cmov_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    (void) atom_data_size;

    hlv_http_mp4_error(mp4,
                       "\"%s\" mp4 compressed moov atom (cmov) is not supported");

    return HLV_ERROR;
}


/* children of trak: the current track is the last one pushed */

static hlv_int_t
hlv_http_mp4_read_tkhd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    // Cuts the duration in the track header. It is counted in the movie's timescale, which the
    // mvhd handler left in mp4, and not in the timescale of the track's own media.
    u_char               *atom;
    uint64_t              duration;
    hlv_int_t             rc;
    hlv_http_mp4_trak_t  *trak;

    atom = mp4->buffer_pos - 8;

    if (atom_data_size < 84 || (atom[8] == 1 && atom_data_size < 96)) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 tkhd atom too small");
        return HLV_ERROR;
    }

    if (hlv_http_mp4_once(mp4, HLV_HTTP_MP4_TKHD_ATOM, "tkhd") != HLV_OK) {
        return HLV_ERROR;
    }

    // Both versions have the track number and a reserved field before the duration, which
    // therefore lies 4 bytes further than in the movie header.
    duration = (atom[8] == 0) ? hlv_get_be32(atom + 28)
                              : hlv_get_be64(atom + 36);

    // HLV_DECLINED is passed on as it is: it tells the trak handler to leave this track out.
    rc = hlv_http_mp4_cut_duration(mp4, mp4->timescale, &duration, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    if (atom[8] == 0) {
        hlv_put_be32(atom + 28, (uint32_t) duration);

    } else {
        hlv_put_be64(atom + 36, duration);
    }

    trak = hlv_http_mp4_last_trak(mp4);
    // Kept for the edit list, whose segment duration is also in movie units.
    trak->movie_duration = duration;
    trak->tkhd_size = (size_t) atom_data_size + 8;

    hlv_http_mp4_piece(&trak->buf[HLV_HTTP_MP4_TKHD_ATOM], mp4->buffer_pos,
                       (size_t) atom_data_size, "tkhd");

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


/* mdia, minf, stbl: an 8-byte header whose size the cut writes */
static hlv_int_t
hlv_http_mp4_read_container(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size,
    unsigned piece, const char *name, const hlv_http_mp4_atom_handler_t *atoms)
{
    hlv_http_mp4_trak_t  *trak;

    if (hlv_http_mp4_once(mp4, piece, name) != HLV_OK) {
        return HLV_ERROR;
    }

    trak = hlv_http_mp4_last_trak(mp4);

    // The children follow this header in the buffer and have pieces of their own, so this piece
    // covers 8 bytes only.
    hlv_mp4_set_atom_header(mp4->buffer_pos - 8, 0, name);
    trak->buf[piece].temporary = 1;
    trak->buf[piece].pos = mp4->buffer_pos - 8;
    trak->buf[piece].last = mp4->buffer_pos;

    return hlv_http_mp4_read_atom(mp4, atoms, atom_data_size);
}


static hlv_int_t
hlv_http_mp4_read_mdia_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_container(mp4, atom_data_size,
                                       HLV_HTTP_MP4_MDIA_ATOM, "mdia",
                                       hlv_http_mp4_mdia_atoms);
}


static hlv_int_t
hlv_http_mp4_read_minf_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_container(mp4, atom_data_size,
                                       HLV_HTTP_MP4_MINF_ATOM, "minf",
                                       hlv_http_mp4_minf_atoms);
}


static hlv_int_t
hlv_http_mp4_read_stbl_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_container(mp4, atom_data_size,
                                       HLV_HTTP_MP4_STBL_ATOM, "stbl",
                                       hlv_http_mp4_stbl_atoms);
}


// Works like the track header, but in the media timescale of this track, which the sample times
// use as well. Both values are stored for the cutting of stts.
static hlv_int_t
hlv_http_mp4_read_mdhd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom;
    uint32_t              timescale;
    uint64_t              duration;
    hlv_int_t             rc;
    hlv_http_mp4_trak_t  *trak;

    atom = mp4->buffer_pos - 8;

    if (atom_data_size < 24 || (atom[8] == 1 && atom_data_size < 36)) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 mdhd atom too small");
        return HLV_ERROR;
    }

    if (hlv_http_mp4_once(mp4, HLV_HTTP_MP4_MDHD_ATOM, "mdhd") != HLV_OK) {
        return HLV_ERROR;
    }

    if (atom[8] == 0) {
        timescale = hlv_get_be32(atom + 20);
        duration = hlv_get_be32(atom + 24);

    } else {
        timescale = hlv_get_be32(atom + 28);
        duration = hlv_get_be64(atom + 32);
    }

    rc = hlv_http_mp4_cut_duration(mp4, timescale, &duration, 0);
    if (rc != HLV_OK) {
        return rc;
    }

    trak = hlv_http_mp4_last_trak(mp4);
    trak->timescale = timescale;
    // The value is kept besides being cut because a key-frame start makes it longer again. The
    // atom's field is written in hlv_http_mp4_update_containers() and so is not touched here.
    trak->duration = duration;
    trak->mdhd_size = (size_t) atom_data_size + 8;

    hlv_http_mp4_piece(&trak->buf[HLV_HTTP_MP4_MDHD_ATOM], mp4->buffer_pos,
                       (size_t) atom_data_size, "mdhd");

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


/* hdlr, vmhd, smhd, dinf, stsd: sent as they are */
static hlv_int_t
hlv_http_mp4_read_copied(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size,
    unsigned piece, const char *name, size_t *size)
{
    // The caller picks the counter that the atom's size is added to, since it must enter the total
    // at the level of its parent: hdlr with mdia, the media headers and dinf with minf.
    hlv_http_mp4_trak_t  *trak;

    if (hlv_http_mp4_once(mp4, piece, name) != HLV_OK) {
        return HLV_ERROR;
    }

    trak = hlv_http_mp4_last_trak(mp4);

    hlv_http_mp4_piece(&trak->buf[piece], mp4->buffer_pos,
                       (size_t) atom_data_size, name);

    *size += (size_t) atom_data_size + 8;

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


static hlv_int_t
hlv_http_mp4_read_hdlr_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_copied(mp4, atom_data_size,
                                    HLV_HTTP_MP4_HDLR_ATOM, "hdlr",
                                    &hlv_http_mp4_last_trak(mp4)->hdlr_size);
}


static hlv_int_t
hlv_http_mp4_read_vmhd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_copied(mp4, atom_data_size,
                                    HLV_HTTP_MP4_VMHD_ATOM, "vmhd",
                                    &hlv_http_mp4_last_trak(mp4)->vmhd_size);
}


static hlv_int_t
hlv_http_mp4_read_smhd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_copied(mp4, atom_data_size,
                                    HLV_HTTP_MP4_SMHD_ATOM, "smhd",
                                    &hlv_http_mp4_last_trak(mp4)->smhd_size);
}


static hlv_int_t
hlv_http_mp4_read_dinf_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_copied(mp4, atom_data_size,
                                    HLV_HTTP_MP4_DINF_ATOM, "dinf",
                                    &hlv_http_mp4_last_trak(mp4)->dinf_size);
}


// The size goes straight into trak->size, which at first collects the contents of stbl. The other
// tables are added to it when they are cut.
static hlv_int_t
hlv_http_mp4_read_stsd_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    if (atom_data_size < 16) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 stsd atom too small");
        return HLV_ERROR;
    }

    return hlv_http_mp4_read_copied(mp4, atom_data_size,
                                    HLV_HTTP_MP4_STSD_ATOM, "stsd",
                                    &hlv_http_mp4_last_trak(mp4)->size);
}


/*
 * A table atom: version and flags, the entry count, the entries.  The
 * atom piece is its 16-byte head, the data piece the entries; the count
 * is returned in entries.
 */
static hlv_int_t
hlv_http_mp4_read_table(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size,
    unsigned piece, unsigned seen, const char *name, size_t entry_size,
    uint32_t *entries)
{
    // Offsets are counted from the rebuilt header: version and flags at 8, the entry count at 12
    // and the first entry at 16.
    u_char               *atom;
    uint32_t              n;
    hlv_http_mp4_trak_t  *trak;

    atom = mp4->buffer_pos - 8;

    // The count is compared with the bytes that are really there, in 64 bits so that the product
    // cannot wrap. The cutting code relies on this and walks the entries without further checks
    // against the atom.
    if (atom_data_size < 8
        || atom_data_size - 8 < (uint64_t) hlv_get_be32(atom + 12)
                                * entry_size)
    {
        hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                      "\"%s\" mp4 %s atom too small",
                      mp4->file.name.data, name);
        return HLV_ERROR;
    }

    // seen is separate from piece so that two atom types can share one mark while they fill
    // different pieces.
    if (hlv_http_mp4_once(mp4, seen, name) != HLV_OK) {
        return HLV_ERROR;
    }

    n = hlv_get_be32(atom + 12);

    trak = hlv_http_mp4_last_trak(mp4);
    *entries = n;

    hlv_mp4_set_atom_header(atom, 0, name);

    trak->buf[piece].temporary = 1;
    trak->buf[piece].pos = atom;
    trak->buf[piece].last = atom + 16;

    // The entries go into the next piece number, so the numbering must keep a data piece right
    // after its atom piece. stsc differs and moves its entries afterwards.
    trak->buf[piece + 1].temporary = 1;
    trak->buf[piece + 1].pos = atom + 16;
    // The end follows from the count and not from the atom's size, so padding after the last entry
    // is not sent.
    trak->buf[piece + 1].last = atom + 16 + (size_t) n * entry_size;

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


// An entry is a pair of 32-bit numbers: how many samples in a row, and the duration of each of
// them.
static hlv_int_t
hlv_http_mp4_read_stts_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_table(mp4, atom_data_size,
               HLV_HTTP_MP4_STTS_ATOM, HLV_HTTP_MP4_STTS_ATOM, "stts", 8,
               &hlv_http_mp4_last_trak(mp4)->time_to_sample_entries);
}


// An entry is the number of a sync sample; samples are counted from 1 in this table.
static hlv_int_t
hlv_http_mp4_read_stss_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_table(mp4, atom_data_size,
               HLV_HTTP_MP4_STSS_ATOM, HLV_HTTP_MP4_STSS_ATOM, "stss", 4,
               &hlv_http_mp4_last_trak(mp4)->sync_samples_entries);
}


// An entry is a 32-bit sample count followed by the composition offset that those samples share.
static hlv_int_t
hlv_http_mp4_read_ctts_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_table(mp4, atom_data_size,
               HLV_HTTP_MP4_CTTS_ATOM, HLV_HTTP_MP4_CTTS_ATOM, "ctts", 8,
               &hlv_http_mp4_last_trak(mp4)->composition_offset_entries);
}


static hlv_int_t
hlv_http_mp4_read_stsc_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    /* the start entry slot lies between: the table's data piece is later */
    hlv_int_t             rc;
    // An entry has 12 bytes: the first chunk of a run, the samples in each chunk of the run, and
    // the sample description's number.
    hlv_http_mp4_trak_t  *trak;

    rc = hlv_http_mp4_read_table(mp4, atom_data_size,
             HLV_HTTP_MP4_STSC_ATOM, HLV_HTTP_MP4_STSC_ATOM, "stsc", 12,
             &hlv_http_mp4_last_trak(mp4)->sample_to_chunk_entries);

    if (rc == HLV_OK) {
        trak = hlv_http_mp4_last_trak(mp4);
        // The piece after the atom is kept for an extra entry that the cut may put in front, so
        // the entries move to their own piece and that place is cleared. Otherwise they would be
        // linked twice.
        trak->buf[HLV_HTTP_MP4_STSC_DATA] = trak->buf[HLV_HTTP_MP4_STSC_START];
        hlv_memzero(&trak->buf[HLV_HTTP_MP4_STSC_START], sizeof(hlv_buf_t));
    }

    return rc;
}


/* stco and co64 are one table each track has once, whichever it is */

static hlv_int_t
hlv_http_mp4_read_stco_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_table(mp4, atom_data_size,
               HLV_HTTP_MP4_STCO_ATOM, HLV_HTTP_MP4_STCO_ATOM, "stco", 4,
               &hlv_http_mp4_last_trak(mp4)->chunks);
}


// Passes the stco number as the mark, so that the two atom types count as one table in the
// duplicate check.
static hlv_int_t
hlv_http_mp4_read_co64_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return hlv_http_mp4_read_table(mp4, atom_data_size,
               HLV_HTTP_MP4_CO64_ATOM, HLV_HTTP_MP4_STCO_ATOM, "co64", 8,
               &hlv_http_mp4_last_trak(mp4)->chunks);
}


// Needs code of its own because stsz has one more field than the other tables: a common sample
// size at offset 12, with the count at 16 and the entries from 20. If the common size is not 0, no
// entries follow.
static hlv_int_t
hlv_http_mp4_read_stsz_atom(hlv_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom;
    uint32_t              size, entries;
    hlv_http_mp4_trak_t  *trak;

    atom = mp4->buffer_pos - 8;

    if (atom_data_size < 12) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 stsz atom too small");
        return HLV_ERROR;
    }

    size = hlv_get_be32(atom + 12);
    entries = hlv_get_be32(atom + 16);

    // The entries have to be present only when there is no common size; with one, the count alone
    // describes the samples.
    if (size == 0 && atom_data_size - 12 < (uint64_t) entries * 4) {
        hlv_http_mp4_error(mp4, "\"%s\" mp4 stsz atom too small");
        return HLV_ERROR;
    }

    if (hlv_http_mp4_once(mp4, HLV_HTTP_MP4_STSZ_ATOM, "stsz") != HLV_OK) {
        return HLV_ERROR;
    }

    trak = hlv_http_mp4_last_trak(mp4);
    trak->sample_sizes_entries = entries;
    trak->uniform_size = size;

    trak->buf[HLV_HTTP_MP4_STSZ_ATOM].temporary = 1;
    trak->buf[HLV_HTTP_MP4_STSZ_ATOM].pos = atom;
    // The head has 20 bytes here, against 16 in the other tables.
    trak->buf[HLV_HTTP_MP4_STSZ_ATOM].last = atom + 20;

    if (size) {
        /* the head alone is sent: its size says so */
        hlv_mp4_set_atom_header(atom, 20, "stsz");
        trak->size += 20;

    } else {
        hlv_mp4_set_atom_header(atom, 0, "stsz");
        trak->buf[HLV_HTTP_MP4_STSZ_DATA].temporary = 1;
        trak->buf[HLV_HTTP_MP4_STSZ_DATA].pos = atom + 20;
        trak->buf[HLV_HTTP_MP4_STSZ_DATA].last = atom + 20 + (size_t) entries * 4;
    }

    hlv_http_mp4_skip(mp4, atom_data_size);

    return HLV_OK;
}


/* cutting the tables */

static hlv_int_t hlv_http_mp4_crop(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak);
static void hlv_http_mp4_link(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak, hlv_chain_t ***prev);
static hlv_int_t hlv_http_mp4_update_mdat_atom(hlv_http_mp4_file_t *mp4,
    off_t start_offset, off_t end_offset);
static void hlv_http_mp4_adjust_chunk_offsets(hlv_http_mp4_trak_t *trak,
    int64_t adjustment);


// Reads the file, cuts the tracks, links the output and fixes the offsets. HLV_DECLINED comes from
// the moov handler and means that the file can be sent whole; HLV_ERROR makes the request fail.
hlv_int_t
hlv_http_mp4_process(hlv_http_mp4_file_t *mp4)
{
    off_t                 start_offset, end_offset;
    int64_t               adjustment;
    hlv_int_t             rc;
    hlv_uint_t            i;
    hlv_chain_t         **prev;
    hlv_http_mp4_trak_t  *trak;

    // The file itself is treated as one level that is as long as the file, starting at offset 0.
    rc = hlv_http_mp4_read_atom(mp4, hlv_http_mp4_atoms, (uint64_t) mp4->end);
    if (rc != HLV_OK) {
        return rc;
    }

    if (mp4->trak.nelts == 0) {
        hlv_http_mp4_error(mp4, "no mp4 trak atoms were found in \"%s\"");
        return HLV_ERROR;
    }

    if (mp4->mdat_atom.buf == NULL) {
        hlv_http_mp4_error(mp4, "no mp4 mdat atom was found in \"%s\"");
        return HLV_ERROR;
    }

    // prev points at the link to be filled next. Appending a piece is then the same step for the
    // first one and for later ones.
    prev = &mp4->out;

    if (mp4->ftyp_atom.buf) {
        *prev = &mp4->ftyp_atom;
        prev = &mp4->ftyp_atom.next;
    }

    *prev = &mp4->moov_atom;
    prev = &mp4->moov_atom.next;

    if (mp4->mvhd_atom.buf) {
        mp4->moov_size += (size_t) (mp4->mvhd_atom_buf.last
                                    - mp4->mvhd_atom_buf.pos);
        *prev = &mp4->mvhd_atom;
        prev = &mp4->mvhd_atom.next;
    }

    // These start values lose against the first track that has data. start_offset ends as the
    // smallest position a track needs and end_offset as the largest, and the bytes between them
    // are sent in one run, including those of other tracks lying there.
    start_offset = mp4->end;
    end_offset = 0;

    trak = hlv_array_elts<hlv_http_mp4_trak_t>(&mp4->trak);

    for (i = 0; i < mp4->trak.nelts; i++) {

        // The cut must come before the linking, because it can drop pieces, add stsc entries or
        // create an edit list.
        if (hlv_http_mp4_crop(mp4, &trak[i]) != HLV_OK) {
            return HLV_ERROR;
        }

        mp4->moov_size += trak[i].size;

        if (start_offset > trak[i].start_offset) {
            start_offset = trak[i].start_offset;
        }

        if (end_offset < trak[i].end_offset) {
            end_offset = trak[i].end_offset;
        }

        hlv_http_mp4_link(mp4, &trak[i], &prev);
    }

    // This happens when no track has data left; the range becomes empty instead of negative.
    if (end_offset < start_offset) {
        end_offset = start_offset;
    }

    // Adds the moov's own header to the movie header and the tracks.
    mp4->moov_size += 8;

    // The moov is written with the 32-bit size form, so a larger total could not be expressed.
    if (mp4->moov_size > 0xffffffff) {
        hlv_http_mp4_error(mp4, "too large mp4 moov atom in \"%s\"");
        return HLV_ERROR;
    }

    hlv_mp4_set_atom_header(mp4->moov_atom_header, mp4->moov_size, "moov");
    mp4->content_length += mp4->moov_size;

    *prev = &mp4->mdat_atom;

    // file_last still is the end of the mdat found in the file, so this check has to stand before
    // the call that replaces it.
    if (start_offset > mp4->mdat_data_buf.file_last) {
        hlv_http_mp4_error(mp4, "start time is out mp4 mdat atom in \"%s\"");
        return HLV_ERROR;
    }

    if (hlv_http_mp4_update_mdat_atom(mp4, start_offset, end_offset)
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Tells how far the data moves. With 5008 bytes before the data in the answer and a
    // start_offset of 1000000, the value is -994992, and a chunk at 1000000 gets the offset 5008.
    adjustment = (int64_t) (mp4->ftyp_size + mp4->moov_size)
                 + (int64_t) (mp4->mdat_atom_buf.last - mp4->mdat_atom_buf.pos)
                 - start_offset;

    // This needs the final size of the moov and comes last. It changes the values but not the
    // number of entries, so the sizes already written stay right.
    for (i = 0; i < mp4->trak.nelts; i++) {
        hlv_http_mp4_adjust_chunk_offsets(&trak[i], adjustment);
    }

    return HLV_OK;
}


/* appends the track's pieces that hold bytes, in output order */
static void
hlv_http_mp4_link(hlv_http_mp4_file_t *mp4, hlv_http_mp4_trak_t *trak,
    hlv_chain_t ***prev)
{
    // The piece numbers give the output order, and pieces that are absent, dropped or empty are
    // left out. The links live in the track itself, so nothing is allocated.
    hlv_uint_t  j;

    (void) mp4;

    for (j = 0; j < HLV_HTTP_MP4_LAST_ATOM; j++) {
        if (trak->buf[j].pos == NULL || trak->buf[j].last == trak->buf[j].pos) {
            continue;
        }

        trak->out[j].buf = &trak->buf[j];
        trak->out[j].next = NULL;
        **prev = &trak->out[j];
        *prev = &trak->out[j].next;
    }
}


// hlv_http_mp4_link() takes a NULL pos for a missing piece. The caller must not count the dropped
// piece in trak->size.
static void
hlv_http_mp4_drop(hlv_http_mp4_trak_t *trak, unsigned piece)
{
    trak->buf[piece].pos = NULL;
    trak->buf[piece].last = NULL;
}


/* stts */

static hlv_int_t
hlv_http_mp4_crop_stts_data(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak, hlv_uint_t start)
{
    // Runs twice per track, first for the start and then for the end. The second run sees a table
    // that already begins at the new first sample, so its target is the length and not the end
    // time.
    u_char      *entry, *first, *end;
    uint32_t     count, duration;
    uint64_t     target, skip, key_prefix, first_key_prefix, samples;
    hlv_uint_t   rest;
    hlv_buf_t   *data;

    data = &trak->buf[HLV_HTTP_MP4_STTS_DATA];

    if (start) {
        if (hlv_http_mp4_time(mp4, trak->timescale, mp4->start, &target)
            != HLV_OK)
        {
            return HLV_ERROR;
        }

    } else {
        if (mp4->length == 0) {
            return HLV_OK;
        }

        if (hlv_http_mp4_time(mp4, trak->timescale, mp4->length, &target)
            != HLV_OK
            || __builtin_add_overflow(target, trak->prefix, &target))
        {
            return HLV_ERROR;
        }
    }

    first = data->pos;
    end = data->last;
    samples = 0;

    for (entry = first; entry < end; entry += 8) {
        count = hlv_get_be32(entry);
        duration = hlv_get_be32(entry + 4);

        // Finds the entry that holds the target time. With entries (100, 1000) and (50, 2000) and
        // a target of 120000, the first takes 100000 units and the remaining 20000 fall into the
        // second.
        if (target < (uint64_t) count * duration) {
            goto found;
        }

        samples += count;
        target -= (uint64_t) count * duration;
    }

    if (start) {
        hlv_http_mp4_error(mp4, "start time is out mp4 stts samples in \"%s\"");
        return HLV_ERROR;
    }

    // The length reaches beyond the last sample: the table stays as it is and the end is placed
    // after its last sample.
    trak->end_sample = trak->start_sample + samples;

    return HLV_OK;

found:

    // The division cannot be by zero, as a target below count * duration needs a duration above 0.
    // In the example skip is 20000 / 2000 = 10.
    skip = target / duration;

    if (!start) {
        // Only the skip samples before the end are kept in this entry, and the entries behind it
        // are cut off.
        hlv_put_be32(entry, (uint32_t) skip);
        data->last = entry + 8;
        trak->time_to_sample_entries = (uint32_t) ((data->last - data->pos) / 8);
        // end_sample counts from the beginning of the file's track, like start_sample, and names
        // the first sample that is no longer sent.
        trak->end_sample = trak->start_sample + samples + skip;

        return HLV_OK;
    }

    // Counted from 0: 100 + 10 = 110 samples lie before the start in the example.
    trak->start_sample = samples + skip;

    key_prefix = 0;

    // Reads the sync table while it still has the file's numbering, so stss must not be cut before
    // stts.
    if (mp4->start_key_frame
        && trak->buf[HLV_HTTP_MP4_STSS_DATA].pos != NULL)
    {
        key_prefix = 0;
        first_key_prefix = 0;

        /* the last sync sample at or before the start sample */
        for (u_char *p = trak->buf[HLV_HTTP_MP4_STSS_DATA].pos;
             p < trak->buf[HLV_HTTP_MP4_STSS_DATA].last;
             p += 4)
        {
            rest = hlv_get_be32(p);

            // Sync samples count from 1, so start_sample + 1 is the start sample's number. The
            // table is taken to be in rising order, and the first larger number ends the search.
            if (rest > trak->start_sample + 1) {
                break;
            }

            if (rest) {
                // How many samples the start has to move back. If sample 91 is the last sync
                // sample before start_sample 110, that is 111 - 91 = 20. If none is found it stays
                // 0 and the start is not moved.
                first_key_prefix = trak->start_sample + 1 - rest;
            }
        }

        key_prefix = first_key_prefix;

        /* the sync sample is never before the table: start_sample counts it */
        while (key_prefix > skip && entry > first) {
            trak->prefix += skip * duration;
            key_prefix -= skip;

            entry -= 8;
            count = hlv_get_be32(entry);
            duration = hlv_get_be32(entry + 4);
            skip = count;
        }

        trak->start_sample -= first_key_prefix;
    }

    // Adds the part in the entry where the search ended, 10 * 1000 in the example, which makes a
    // prefix of 30000 units.
    trak->prefix += (uint64_t) duration * key_prefix;
    // The media itself becomes longer by the prefix; the edit list hides that part again from the
    // playing time.
    trak->duration += trak->prefix;

    count = hlv_get_be32(entry);
    // Keeps the entry's samples from the new start on: 100 - 100 + 10 = 10 in the example. Without
    // a move back it is just count - skip.
    hlv_put_be32(entry, (uint32_t) (count - skip + key_prefix));

    data->pos = entry;
    trak->time_to_sample_entries = (uint32_t) ((end - entry) / 8);

    return HLV_OK;
}


static hlv_int_t
hlv_http_mp4_update_stts_atom(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    size_t      atom_size;
    hlv_buf_t  *atom, *data;

    atom = &trak->buf[HLV_HTTP_MP4_STTS_ATOM];
    data = &trak->buf[HLV_HTTP_MP4_STTS_DATA];

    if (atom->pos == NULL) {
        hlv_http_mp4_error(mp4, "no mp4 stts atoms were found in \"%s\"");
        return HLV_ERROR;
    }

    // The start must be cut first, since the end is computed from start_sample and prefix and
    // searched in the shortened table.
    if (hlv_http_mp4_crop_stts_data(mp4, trak, 1) != HLV_OK
        || hlv_http_mp4_crop_stts_data(mp4, trak, 0) != HLV_OK)
    {
        return HLV_ERROR;
    }

    // The head of 16 bytes is sent even if the table has become empty.
    atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);
    hlv_put_be32(atom->pos + 12, trak->time_to_sample_entries);

    return HLV_OK;
}


/* stss */

static hlv_int_t
hlv_http_mp4_update_stss_atom(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    u_char      *entry, *end;
    size_t       atom_size;
    hlv_buf_t   *atom, *data;

    (void) mp4;

    atom = &trak->buf[HLV_HTTP_MP4_STSS_ATOM];
    data = &trak->buf[HLV_HTTP_MP4_STSS_DATA];

    // Without this atom, the format says that each sample is a sync sample, which stays true after
    // a cut.
    if (atom->pos == NULL) {
        return HLV_OK;
    }

    entry = data->pos;
    end = data->last;

    // start_sample + 1 is the number of the first sample that is sent, and sync samples before it
    // are dropped.
    while (entry < end && hlv_get_be32(entry) < trak->start_sample + 1) {
        entry += 4;
    }

    data->pos = entry;

    if (mp4->length) {
        // Counted from 1, the last sample sent has the number end_sample, so an entry equal to it
        // is kept.
        while (entry < end
               && hlv_get_be32(entry) < trak->end_sample + 1)
        {
            entry += 4;
        }

        data->last = entry;
    }

    trak->sync_samples_entries = (uint32_t) ((data->last - data->pos) / 4);

    // Renumbers the entries to the new track: with 90 samples cut off, sync sample 91 becomes
    // number 1.
    for (entry = data->pos; entry < data->last; entry += 4) {
        hlv_put_be32(entry, (uint32_t) (hlv_get_be32(entry)
                                               - trak->start_sample));
    }

    // If no sync sample is left, the atom is sent with a count of 0. Leaving it out would declare
    // the samples to be sync samples.
    atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);
    hlv_put_be32(atom->pos + 12, trak->sync_samples_entries);

    return HLV_OK;
}


/* ctts */

static hlv_int_t
hlv_http_mp4_update_ctts_atom(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    u_char      *entry, *end;
    size_t       atom_size;
    uint32_t     count;
    uint64_t     n;
    hlv_buf_t   *atom, *data;

    atom = &trak->buf[HLV_HTTP_MP4_CTTS_ATOM];
    data = &trak->buf[HLV_HTTP_MP4_CTTS_DATA];

    if (atom->pos == NULL) {
        return HLV_OK;
    }

    entry = data->pos;
    end = data->last;
    // n is the number of the start sample counted from 1, so that the entry with count >= n is the
    // one that contains it.
    n = (uint64_t) trak->start_sample + 1;

    for ( /* void */ ; entry < end; entry += 8) {
        count = hlv_get_be32(entry);

        if (count >= n) {
            // For counts 100 and 50 and a start_sample of 110, n is 111 and then 11 in the second
            // entry, which keeps 50 - 10 = 40 samples.
            hlv_put_be32(entry, (uint32_t) (count - (n - 1)));
            break;
        }

        n -= count;
    }

    data->pos = entry;

    if (entry < end && mp4->length) {
        // One more than the number of samples sent. For an end_sample of 130 this is 130 + 1 - 110
        // = 21, and the entry of 40 is cut to 20.
        n = (uint64_t) trak->end_sample + 1 - trak->start_sample;

        for ( /* void */ ; entry < end; entry += 8) {
            count = hlv_get_be32(entry);

            if (count >= n) {
                /* an entry of no samples makes readers miscount the track */
                if (n > 1) {
                    hlv_put_be32(entry, (uint32_t) (n - 1));
                    entry += 8;
                }

                // When n is 1, the entries before this one cover the range exactly, and the table
                // ends in front of it.
                data->last = entry;
                break;
            }

            n -= count;
        }
    }

    trak->composition_offset_entries =
        (uint32_t) ((data->last - data->pos) / 8);

    // The table may end before the start sample, or the range may be empty. Both pieces are then
    // dropped and no size is added.
    if (trak->composition_offset_entries == 0) {
        hlv_http_mp4_drop(trak, HLV_HTTP_MP4_CTTS_ATOM);
        hlv_http_mp4_drop(trak, HLV_HTTP_MP4_CTTS_DATA);
        return HLV_OK;
    }

    atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);
    hlv_put_be32(atom->pos + 12, trak->composition_offset_entries);

    return HLV_OK;
}


/* stsc */

static hlv_int_t
hlv_http_mp4_crop_stsc_data(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak, hlv_uint_t start)
{
    // Finds the chunk that holds a sample by running through the runs of equal chunks. A boundary
    // inside a chunk needs an entry for the shortened chunk; if it cannot be made by changing the
    // run's own entry, it goes into an extra one before or after the table.
    u_char      *entry, *end, *extra;
    uint32_t     chunk, next_chunk, samples, id, prev_samples, k;
    uint64_t     n, run, q, r, target_chunk;
    hlv_buf_t   *data, *buf;

    data = &trak->buf[HLV_HTTP_MP4_STSC_DATA];
    prev_samples = 0;

    if (start) {
        n = trak->start_sample;

    } else {
        if (mp4->length == 0) {
            return HLV_OK;
        }

        if (trak->end_sample < trak->start_sample) {
            hlv_http_mp4_error(mp4, "end time is out mp4 stsc chunks in \"%s\"");
            return HLV_ERROR;
        }

        // The second run looks for the end in the table that the first has shortened, so it counts
        // from the start sample.
        n = trak->end_sample - trak->start_sample;

        buf = &trak->buf[HLV_HTTP_MP4_STSC_START];

        // The first chunk was split off into its own entry, which the loop below does not visit,
        // so its samples are taken off here. If the range ends inside that chunk, the entry is
        // shortened to the range.
        if (buf->pos) {
            extra = trak->stsc_start_chunk_entry;
            k = hlv_get_be32(extra + 4);

            if (n < k) {
                k = (uint32_t) n;
                hlv_put_be32(extra + 4, k);
            }

            n -= k;
            prev_samples = k;
        }
    }

    end = data->last;

    for (entry = data->pos; entry < end; entry += 12) {
        chunk = hlv_get_be32(entry);
        samples = hlv_get_be32(entry + 4);
        id = hlv_get_be32(entry + 8);

        // The last run goes up to the number of chunks in the offset table, which must still be
        // the file's own count at this point.
        next_chunk = (entry + 12 < end) ? hlv_get_be32(entry + 12)
                                        : trak->chunks + 1;

        run = (uint64_t) (next_chunk - chunk) * samples;

        // An equal count in the last run is accepted too, because an end exactly after the last
        // sample is valid. A start there passes as well and is refused when the chunk offsets are
        // cut.
        if (n < run || (entry + 12 == end && n == run)) {
            goto found;
        }

        n -= run;
        prev_samples = samples;
    }

    hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                  "%s time is out mp4 stsc chunks in \"%s\"",
                  start ? "start" : "end", mp4->file.name.data);
    return HLV_ERROR;

found:

    if (samples == 0) {
        hlv_http_mp4_error(mp4, "zero number of samples in \"%s\"");
        return HLV_ERROR;
    }

    q = n / samples;
    r = n % samples;
    // The index of the chunk, counted from 0. With 10 samples in each chunk from chunk 1 on and a
    // start_sample of 95, q is 9 and r is 5: the start is in the chunk with index 9, after 5 of
    // its samples.
    target_chunk = chunk - 1 + q;

    if (start) {
        data->pos = entry;

        trak->start_chunk = target_chunk;
        trak->start_chunk_samples = r;

        // The number stays in the file's counting, from 1, as the run for the end still needs
        // that. The renumbering follows in hlv_http_mp4_update_stsc_atom().
        hlv_put_be32(entry, (uint32_t) (target_chunk + 1));

        if (r) {
            // If the start chunk is the last one of its run, the entry describes this chunk alone
            // and can take the smaller count itself.
            if (target_chunk + 2 >= next_chunk) {
                /* the start chunk (target_chunk + 1) ends its run */
                hlv_put_be32(entry + 4, (uint32_t) (samples - r));

            } else {
                // The other chunks of the run keep their full count, so the start chunk gets its
                // own entry. Its number is 1 because it is the first chunk of the new track. In
                // the example it holds 5 samples.
                extra = trak->stsc_start_chunk_entry;
                hlv_put_be32(extra, 1);
                hlv_put_be32(extra + 4, (uint32_t) (samples - r));
                hlv_put_be32(extra + 8, id);

                buf = &trak->buf[HLV_HTTP_MP4_STSC_START];
                buf->temporary = 1;
                buf->pos = extra;
                buf->last = extra + 12;

                // The run now begins one chunk later, at number 11 in the example.
                hlv_put_be32(entry, (uint32_t) (target_chunk + 2));
            }
        }

        return HLV_OK;
    }

    // With n at 0 the range ended exactly before this entry. The entry is dropped, and the last
    // chunk sent is one of the previous run with its number of samples.
    if (n > 0) {
        data->last = entry + 12;
        trak->end_chunk_samples = samples;

    } else {
        data->last = entry;
        trak->end_chunk_samples = prev_samples;
    }

    // As an index counted from 0 this is the first chunk that is not sent; read as a number
    // counted from 1 it is the last one sent.
    trak->end_chunk = target_chunk;

    // Samples are left over, so one more chunk is sent in part. With an end_sample of 128 in the
    // example, 33 - 5 = 28 samples give q 2 and r 8, and chunk 13 is sent with 8 samples.
    if (r) {
        trak->end_chunk++;
        trak->end_chunk_samples = r;

        // The partial chunk is the first of its run, so the entry can be shortened in place.
        // Otherwise full chunks come before it and it needs an entry of its own.
        if (q == 0) {
            hlv_put_be32(entry + 4, (uint32_t) r);

        } else {
            if (trak->end_chunk < trak->start_chunk) {
                hlv_http_mp4_error(mp4,
                                   "end time is out mp4 stsc chunks in \"%s\"");
                return HLV_ERROR;
            }

            // Written in the new numbering at once: 13 - 9 = 4. The new table reads 5 samples in
            // chunk 1, 10 each from chunk 2 and 8 in chunk 4, which makes the 33 samples wanted.
            extra = trak->stsc_end_chunk_entry;
            hlv_put_be32(extra,
                                (uint32_t) (trak->end_chunk - trak->start_chunk));
            hlv_put_be32(extra + 4, (uint32_t) r);
            hlv_put_be32(extra + 8, id);

            buf = &trak->buf[HLV_HTTP_MP4_STSC_END];
            buf->temporary = 1;
            buf->pos = extra;
            buf->last = extra + 12;
        }
    }

    return HLV_OK;
}


/*
 * The runs of a table whose first chunks do not start at 1 and rise,
 * below the chunk count, would be counted with a negative length
 */
static hlv_int_t
hlv_http_mp4_check_stsc(hlv_http_mp4_file_t *mp4, hlv_http_mp4_trak_t *trak)
{
    u_char     *entry;
    uint32_t    chunk, prev;
    hlv_buf_t  *data;

    data = &trak->buf[HLV_HTTP_MP4_STSC_DATA];
    prev = 0;

    for (entry = data->pos; entry < data->last; entry += 12) {
        chunk = hlv_get_be32(entry);

        // As prev begins at 0, a chunk number of 0 is refused as well. Since the numbers rise and
        // stay within the count, the unsigned difference between two runs is at least 1.
        if (chunk <= prev || chunk > trak->chunks) {
            hlv_http_mp4_error(mp4, "invalid mp4 stsc chunks in \"%s\"");
            return HLV_ERROR;
        }

        prev = chunk;
    }

    return HLV_OK;
}


static hlv_int_t
hlv_http_mp4_update_stsc_atom(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    u_char      *entry;
    size_t       atom_size;
    uint32_t     entries;
    hlv_buf_t   *atom, *data;

    atom = &trak->buf[HLV_HTTP_MP4_STSC_ATOM];
    data = &trak->buf[HLV_HTTP_MP4_STSC_DATA];

    if (atom->pos == NULL) {
        hlv_http_mp4_error(mp4, "no mp4 stsc atoms were found in \"%s\"");
        return HLV_ERROR;
    }

    if (trak->sample_to_chunk_entries == 0) {
        hlv_http_mp4_error(mp4, "zero number of entries in stsc atom in \"%s\"");
        return HLV_ERROR;
    }

    if (hlv_http_mp4_check_stsc(mp4, trak) != HLV_OK
        || hlv_http_mp4_crop_stsc_data(mp4, trak, 1) != HLV_OK
        || hlv_http_mp4_crop_stsc_data(mp4, trak, 0) != HLV_OK)
    {
        return HLV_ERROR;
    }

    // Brings the runs to the new numbering, so that the start chunk becomes 1. The extra entries
    // are not part of this piece and already have their new numbers.
    for (entry = data->pos; entry < data->last; entry += 12) {
        hlv_put_be32(entry, (uint32_t) (hlv_get_be32(entry)
                                               - trak->start_chunk));
    }

    // The count has to include the extra entries, which lie in the track and are linked before and
    // after the table.
    entries = (uint32_t) ((data->last - data->pos) / 12);
    entries += trak->buf[HLV_HTTP_MP4_STSC_START].pos ? 1 : 0;
    entries += trak->buf[HLV_HTTP_MP4_STSC_END].pos ? 1 : 0;

    trak->sample_to_chunk_entries = entries;

    atom_size = 16 + (size_t) entries * 12;
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);
    hlv_put_be32(atom->pos + 12, entries);

    return HLV_OK;
}


/* stsz */

/* bytes of the n samples before sample end; HLV_ERROR past the file */
static hlv_int_t
hlv_http_mp4_samples_size(hlv_http_mp4_file_t *mp4, hlv_http_mp4_trak_t *trak,
    u_char *end, uint64_t n, uint64_t *size, hlv_fmt_t<u_char *> fmt)
{
    u_char    *p;
    uint64_t   total;

    if (trak->uniform_size) {
        // With a common size no entries are read, so end may be NULL here.
        total = n * trak->uniform_size;

    } else {
        total = 0;

        // Adds up the n entries right before end; the caller has to make sure that the table has
        // that many in front of it.
        for (p = end - n * 4; p < end; p += 4) {
            total += hlv_get_be32(p);
        }
    }

    /* at most 2^32 samples of 2^32 bytes: the sum cannot wrap */
    if (total > (uint64_t) mp4->end) {
        hlv_http_mp4_error(mp4, fmt);
        return HLV_ERROR;
    }

    *size = total;

    return HLV_OK;
}


static hlv_int_t
hlv_http_mp4_update_stsz_atom(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    u_char      *table;
    size_t       atom_size;
    uint32_t     entries;
    hlv_buf_t   *atom, *data;

    atom = &trak->buf[HLV_HTTP_MP4_STSZ_ATOM];
    data = &trak->buf[HLV_HTTP_MP4_STSZ_DATA];

    if (atom->pos == NULL) {
        return HLV_OK;
    }

    entries = trak->sample_sizes_entries;

    // Both checks keep the summing inside the table: the start lies within it, and the samples
    // dropped from the start chunk lie before the start.
    if (trak->start_sample > entries
        || trak->start_chunk_samples > trak->start_sample)
    {
        hlv_http_mp4_error(mp4, "start time is out mp4 stsz samples in \"%s\"");
        return HLV_ERROR;
    }

    /* a uniform table has its sizes in the head: a virtual table of 0 */
    table = trak->uniform_size ? NULL : atom->pos + 20;

    // Counts the bytes in the start chunk before the first sample sent. The chunk's offset is
    // moved forward by them.
    if (hlv_http_mp4_samples_size(mp4, trak,
            table ? table + trak->start_sample * 4 : NULL,
            trak->start_chunk_samples, &trak->start_chunk_samples_size,
            "too large mp4 start samples size in \"%s\"")
        != HLV_OK)
    {
        return HLV_ERROR;
    }

    entries -= (uint32_t) trak->start_sample;

    if (mp4->length) {
        // The same rules for the end: the range fits the samples that are left, and the part of
        // the last chunk is no longer than the range.
        if (trak->end_sample - trak->start_sample > entries
            || trak->end_chunk_samples
               > trak->end_sample - trak->start_sample)
        {
            hlv_http_mp4_error(mp4,
                               "end time is out mp4 stsz samples in \"%s\"");
            return HLV_ERROR;
        }

        entries = (uint32_t) (trak->end_sample - trak->start_sample);

        // Counts the bytes of the last chunk that are sent; added to the chunk's offset they give
        // the end of the track's data.
        if (hlv_http_mp4_samples_size(mp4, trak,
                table ? table + trak->end_sample * 4 : NULL,
                trak->end_chunk_samples, &trak->end_chunk_samples_size,
                "too large mp4 end samples size in \"%s\"")
            != HLV_OK)
        {
            return HLV_ERROR;
        }
    }

    hlv_put_be32(atom->pos + 16, entries);

    if (trak->uniform_size) {
        /* the head's size was counted when it was read */
        return HLV_OK;
    }

    // Only the piece's bounds move; the sizes themselves stay as they are in the file.
    data->pos = table + trak->start_sample * 4;
    data->last = data->pos + (size_t) entries * 4;

    atom_size = 20 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);

    return HLV_OK;
}


/* stco and co64 */

static hlv_int_t
hlv_http_mp4_update_chunk_offsets(hlv_http_mp4_file_t *mp4,
    hlv_http_mp4_trak_t *trak)
{
    // Cuts the table of chunk positions and derives from it the byte range that the track needs.
    // It uses the chunk numbers from stsc and the byte counts from stsz, so it has to run after
    // both.
    u_char      *table;
    size_t       atom_size, entry_size;
    uint64_t     offset, max;
    hlv_uint_t   co64;
    hlv_buf_t   *atom, *data;
    const char  *name;

    co64 = trak->buf[HLV_HTTP_MP4_CO64_ATOM].pos != NULL;

    if (co64) {
        atom = &trak->buf[HLV_HTTP_MP4_CO64_ATOM];
        data = &trak->buf[HLV_HTTP_MP4_CO64_DATA];
        entry_size = 8;
        // The new offset must fit its entry: a signed file offset for co64, 32 bits for stco.
        max = (uint64_t) HLV_MAX_OFF_T_VALUE;
        name = "co64";

    } else {
        atom = &trak->buf[HLV_HTTP_MP4_STCO_ATOM];
        data = &trak->buf[HLV_HTTP_MP4_STCO_DATA];
        entry_size = 4;
        max = 0xffffffff;
        name = "stco";
    }

    if (atom->pos == NULL) {
        hlv_http_mp4_error(mp4, "no mp4 stco atoms were found in \"%s\"");
        return HLV_ERROR;
    }

    /* a start chunk at the count would read the offset after the table */
    if (trak->start_chunk >= trak->chunks) {
        hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                      "start time is out mp4 %s chunks in \"%s\"",
                      name, mp4->file.name.data);
        return HLV_ERROR;
    }

    table = data->pos;
    data->pos = table + trak->start_chunk * entry_size;

    offset = co64 ? hlv_get_be64(data->pos)
                  : hlv_get_be32(data->pos);

    // The byte count was limited to the file's size when it was summed, so the subtraction cannot
    // wrap. The comparison is written this way so that a huge offset from the file is not added to
    // first.
    if (offset > (uint64_t) mp4->end - trak->start_chunk_samples_size
        || offset + trak->start_chunk_samples_size > max)
    {
        hlv_http_mp4_error(mp4, "too large chunk offset in \"%s\"");
        return HLV_ERROR;
    }

    // The first chunk now begins at its first sample that is sent, which is also where the track's
    // data starts.
    offset += trak->start_chunk_samples_size;
    trak->start_offset = (off_t) offset;

    if (co64) {
        hlv_put_be64(data->pos, offset);

    } else {
        hlv_put_be32(data->pos, (uint32_t) offset);
    }

    if (mp4->length) {
        if (trak->end_chunk > trak->chunks) {
            hlv_log_error(HLV_LOG_ERR, mp4->file.log, 0,
                          "end time is out mp4 %s chunks in \"%s\"",
                          name, mp4->file.name.data);
            return HLV_ERROR;
        }

        if (trak->end_chunk < trak->start_chunk) {
            hlv_http_mp4_error(mp4, "end chunk is before start chunk in \"%s\"");
            return HLV_ERROR;
        }

        // end_chunk is an index in the file's table, so it is applied to table and not to the
        // position moved above.
        data->last = table + trak->end_chunk * entry_size;

        if (data->last > data->pos) {
            // If the range starts and ends in the same chunk, this reads the offset that was just
            // moved forward. That fits, as end_chunk_samples then counts from the start sample on.
            offset = co64 ? hlv_get_be64(data->last - 8)
                          : hlv_get_be32(data->last - 4);

            if (offset > (uint64_t) mp4->end - trak->end_chunk_samples_size) {
                hlv_http_mp4_error(mp4, "too large chunk offset in \"%s\"");
                return HLV_ERROR;
            }

            trak->end_offset = (off_t) (offset + trak->end_chunk_samples_size);
        }

    } else {
        // Without an end, the data is sent up to the end of the mdat.
        trak->end_offset = mp4->mdat_data_buf.file_last;
    }

    if (data->last == data->pos) {
        /* nothing of this track is sent: it must not widen the range */
        trak->start_offset = mp4->end;
        trak->end_offset = 0;
    }

    // This replaces the file's count with the new one. The stsc code uses the old count, another
    // reason for it to come first.
    trak->chunks = (uint32_t) ((data->last - data->pos) / entry_size);

    atom_size = 16 + (size_t) (data->last - data->pos);
    trak->size += atom_size;

    hlv_put_be32(atom->pos, (uint32_t) atom_size);
    hlv_put_be32(atom->pos + 12, trak->chunks);

    return HLV_OK;
}


// The shift may be negative. The unsigned addition wraps around in a defined way and gives the
// lower offset.
static void
hlv_http_mp4_adjust_chunk_offsets(hlv_http_mp4_trak_t *trak,
    int64_t adjustment)
{
    u_char     *p;
    hlv_buf_t  *data;

    if (trak->buf[HLV_HTTP_MP4_CO64_ATOM].pos) {
        data = &trak->buf[HLV_HTTP_MP4_CO64_DATA];

        for (p = data->pos; p < data->last; p += 8) {
            hlv_put_be64(p, hlv_get_be64(p)
                                   + (uint64_t) adjustment);
        }

        return;
    }

    data = &trak->buf[HLV_HTTP_MP4_STCO_DATA];

    for (p = data->pos; p < data->last; p += 4) {
        hlv_put_be32(p, (uint32_t) (hlv_get_be32(p)
                                           + (uint32_t) adjustment));
    }
}


/* the containers, innermost first, and the edit list of a key-frame start */
static void
hlv_http_mp4_update_containers(hlv_http_mp4_trak_t *trak)
{
    // trak->size begins as the sum of the tables and stsd. Each container adds its header and its
    // remaining children and then has its size written, so the total grows from stbl outwards.
    u_char  *atom;

    trak->size += 8;
    hlv_put_be32(trak->buf[HLV_HTTP_MP4_STBL_ATOM].pos,
                        (uint32_t) trak->size);

    trak->size += 8 + trak->vmhd_size + trak->smhd_size + trak->dinf_size;
    hlv_put_be32(trak->buf[HLV_HTTP_MP4_MINF_ATOM].pos,
                        (uint32_t) trak->size);

    atom = trak->buf[HLV_HTTP_MP4_MDHD_ATOM].pos;

    // The duration is written only now, because the cut of stts may have added the prefix to it.
    // The version byte selects the field as it did when reading.
    if (atom[8] == 0) {
        hlv_put_be32(atom + 24, (uint32_t) trak->duration);

    } else {
        hlv_put_be64(atom + 32, trak->duration);
    }

    trak->size += trak->mdhd_size;

    trak->size += 8 + trak->hdlr_size;
    hlv_put_be32(trak->buf[HLV_HTTP_MP4_MDIA_ATOM].pos,
                        (uint32_t) trak->size);

    trak->size += trak->tkhd_size;

    // Only a start moved back to a sync sample has a prefix; the list tells the player to begin
    // after it.
    if (trak->prefix) {
        // 44 is the 8-byte edts header plus the 36 bytes of elst that it contains.
        hlv_mp4_set_atom_header(trak->edts_atom, 44, "edts");

        atom = trak->elst_atom;
        hlv_mp4_set_atom_header(atom, 36, "elst");
        // Version 1 with no flags, so that the duration and the media time are 64-bit numbers.
        hlv_put_be32(atom + 8, 0x01000000);
        hlv_put_be32(atom + 12, 1);
        // The two values use different units, as the format wants: the length in movie units, the
        // media time in the track's timescale.
        hlv_put_be64(atom + 16, trak->movie_duration);
        hlv_put_be64(atom + 24, trak->prefix);
        // The playing rate as a 16.16 fixed-point number, here 1.0.
        atom[32] = 0;
        atom[33] = 1;
        atom[34] = 0;
        atom[35] = 0;

        trak->buf[HLV_HTTP_MP4_EDTS_ATOM].temporary = 1;
        trak->buf[HLV_HTTP_MP4_EDTS_ATOM].pos = trak->edts_atom;
        trak->buf[HLV_HTTP_MP4_EDTS_ATOM].last = trak->edts_atom + 8;

        trak->buf[HLV_HTTP_MP4_ELST_ATOM].temporary = 1;
        trak->buf[HLV_HTTP_MP4_ELST_ATOM].pos = trak->elst_atom;
        trak->buf[HLV_HTTP_MP4_ELST_ATOM].last = trak->elst_atom + 36;

        trak->size += 44;
    }

    // The track's own header comes last, and the result is what the track adds to the moov.
    trak->size += 8;
    hlv_put_be32(trak->buf[HLV_HTTP_MP4_TRAK_ATOM].pos,
                        (uint32_t) trak->size);
}


static hlv_int_t
hlv_http_mp4_crop(hlv_http_mp4_file_t *mp4, hlv_http_mp4_trak_t *trak)
{
    static const unsigned  needed[] = {
        HLV_HTTP_MP4_TKHD_ATOM, HLV_HTTP_MP4_MDIA_ATOM, HLV_HTTP_MP4_MDHD_ATOM,
        HLV_HTTP_MP4_MINF_ATOM, HLV_HTTP_MP4_STBL_ATOM
    };

    /* the containers' headers are written whatever the file lacks */
    for (unsigned piece : needed) {
        if (trak->buf[piece].pos == NULL) {
            hlv_http_mp4_error(mp4, "incomplete mp4 trak atom in \"%s\"");
            return HLV_ERROR;
        }
    }

    // The order matters. stts sets the sample range and needs stss uncut; stss, ctts and stsc use
    // that range; stsz turns the chunk parts from stsc into bytes; and the offsets need both
    // results and replace the chunk count.
    if (hlv_http_mp4_update_stts_atom(mp4, trak) != HLV_OK
        || hlv_http_mp4_update_stss_atom(mp4, trak) != HLV_OK
        || hlv_http_mp4_update_ctts_atom(mp4, trak) != HLV_OK
        || hlv_http_mp4_update_stsc_atom(mp4, trak) != HLV_OK
        || hlv_http_mp4_update_stsz_atom(mp4, trak) != HLV_OK
        || hlv_http_mp4_update_chunk_offsets(mp4, trak) != HLV_OK)
    {
        return HLV_ERROR;
    }

    hlv_http_mp4_update_containers(trak);

    return HLV_OK;
}


// Writes the header of the new mdat and gives the data buffer its range in the file. Its size is
// part of the shift of the chunk offsets, so it must run before they are adjusted.
static hlv_int_t
hlv_http_mp4_update_mdat_atom(hlv_http_mp4_file_t *mp4, off_t start_offset,
    off_t end_offset)
{
    off_t       size;
    size_t      header_size;
    u_char     *atom;

    size = end_offset - start_offset;
    atom = mp4->mdat_atom_header;

    // The 32-bit size includes the header: 0xfffffff7 + 8 is 0xffffffff, the largest value that
    // fits. Longer data gets size 1 and a 64-bit size that counts 16 header bytes.
    if ((uint64_t) size <= 0xfffffff7) {
        header_size = 8;
        hlv_mp4_set_atom_header(atom, (size_t) size + 8, "mdat");

    } else {
        header_size = 16;
        hlv_mp4_set_atom_header(atom, 1, "mdat");
        hlv_put_be64(atom + 8, (uint64_t) size + 16);
    }

    mp4->content_length += header_size + size;

    mp4->mdat_atom_buf.temporary = 1;
    mp4->mdat_atom_buf.pos = atom;
    mp4->mdat_atom_buf.last = atom + header_size;

    mp4->mdat_data_buf.file_pos = start_offset;
    mp4->mdat_data_buf.file_last = end_offset;

    if (size == 0) {
        /* an empty file range is no data to send */
        mp4->mdat_data_buf.in_file = 0;
    }

    return HLV_OK;
}


/* the handler */

static hlv_int_t
hlv_http_mp4_handler(hlv_http_request_t *r)
{
    u_char                    *last;
    size_t                     root;
    hlv_int_t                  rc, start, end;
    hlv_uint_t                 level, length;
    hlv_str_t                  path, value;
    hlv_log_t                 *log;
    hlv_http_mp4_file_t       *mp4;
    hlv_open_file_info_t       of;
    hlv_http_mp4_conf_t       *conf;
    hlv_http_core_loc_conf_t  *clcf;

    if (!(r->method & (HLV_HTTP_GET|HLV_HTTP_HEAD))) {
        return HLV_HTTP_NOT_ALLOWED;
    }

    // A URI with a slash at the end names a directory, which is left to others.
    if (r->uri.data[r->uri.len - 1] == '/') {
        return HLV_DECLINED;
    }

    rc = hlv_http_discard_request_body(r);
    if (rc != HLV_OK) {
        return rc;
    }

    last = hlv_http_map_uri_to_path(r, &path, &root, 0);
    if (last == NULL) {
        return path.data ? HLV_HTTP_NOT_FOUND : HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    log = r->connection->log;
    path.len = last - path.data;

    clcf = hlv_http_core_loc_conf(r);

    hlv_http_open_file_info(clcf, &of);
    /* the moov is read through the page cache; direct I/O comes later */
    of.directio = HLV_OPEN_FILE_DIRECTIO_OFF;

    if (hlv_http_set_disable_symlinks(r, clcf, &path, &of) != HLV_OK) {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (hlv_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != HLV_OK)
    {
        rc = hlv_http_open_file_status(&of, &level);

        if (level && (rc != HLV_HTTP_NOT_FOUND || clcf->log_not_found)) {
            hlv_log_error(level, log, of.err,
                          "%s \"%s\" failed", of.failed, path.data);
        }

        return rc;
    }

    if (!of.is_file) {
        return HLV_DECLINED;
    }

    r->root_tested = !r->error_page;
    r->allow_ranges = 1;
    // The length of the whole file, which is replaced if a cut succeeds.
    r->headers_out.content_length_n = of.size;

    // -1 stands for no range. It stays so without usable arguments, and the file is then sent as
    // it is.
    start = -1;
    length = 0;

    if (r->args.len) {

        if (hlv_http_arg(r, (u_char *) "start", 5, &value) == HLV_OK) {
            // Three decimals turn seconds into milliseconds, so "12.5" becomes 12500.
            start = hlv_http_mp4_atofp(value.data, value.len, 3);
        }

        if (hlv_http_arg(r, (u_char *) "end", 3, &value) == HLV_OK) {
            end = hlv_http_mp4_atofp(value.data, value.len, 3);

            if (end > 0) {
                // An end alone asks for the range from the beginning of the file.
                if (start < 0) {
                    start = 0;
                }

                // An end at or before the start leaves the length at 0, which is the same as
                // giving no end.
                if (end > start) {
                    length = end - start;
                }
            }
        }
    }

    mp4 = NULL;

    if (start >= 0) {
        r->single_range = 1;

        // Taken zeroed from the request's pool, as the parser relies on NULL pointers and cleared
        // marks. The output chain, its buffers and the new headers are part of this structure, so
        // after a success it must live until the response has been sent.
        mp4 = hlv_pcalloc_type<hlv_http_mp4_file_t>(r->pool);
        if (mp4 == NULL) {
            return HLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        conf = hlv_http_get_module_loc_conf<hlv_http_mp4_conf_t>(
                   r, hlv_http_mp4_module);

        mp4->file.fd = of.fd;
        mp4->file.name = path;
        mp4->file.log = log;
        mp4->end = of.size;
        mp4->start = (hlv_uint_t) start;
        mp4->length = length;
        mp4->request = r;
        mp4->buffer_size = conf->buffer_size;
        mp4->max_buffer_size = conf->max_buffer_size;
        mp4->start_key_frame = conf->start_key_frame;

        rc = hlv_http_mp4_process(mp4);

        if (rc != HLV_OK) {
            hlv_pfree(r->pool, mp4->buffer);
            hlv_pfree(r->pool, mp4);

            // HLV_DECLINED is no failure: with mp4 set to NULL again, the plain file is sent
            // below.
            if (rc != HLV_DECLINED) {
                return HLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            mp4 = NULL;

        } else {
            r->headers_out.content_length_n = mp4->content_length;
        }
    }

    log->action = (char *) "sending mp4 to client";

    // Direct I/O is switched on only after the atoms have been read, and mp4's copy of the file
    // gets the same mark as the open file.
    if (clcf->directio <= of.size) {
        if (hlv_directio_on(of.fd) == HLV_FILE_ERROR) {
            hlv_log_error(HLV_LOG_ALERT, log, hlv_errno,
                          hlv_directio_on_n " \"%s\" failed", path.data);
        }

        of.is_directio = 1;

        if (mp4) {
            mp4->file.directio = 1;
        }
    }

    r->headers_out.status = HLV_HTTP_OK;
    r->headers_out.last_modified_time = of.mtime;

    if (hlv_http_set_etag(r) != HLV_OK
        || hlv_http_set_content_type(r) != HLV_OK)
    {
        return HLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (mp4 == NULL) {
        return hlv_http_send_open_file(r, &of, &path);
    }

    rc = hlv_http_send_header(r);

    // An error, a special response or a request for the header alone ends here, before the chain
    // is sent.
    if (rc == HLV_ERROR || rc > HLV_OK || r->header_only) {
        return rc;
    }

    return hlv_http_output_filter(r, mp4->out);
}


// Makes this module answer the location by putting its handler into the core configuration.
static char *
hlv_http_mp4(hlv_conf_t *cf, hlv_command_t *cmd, void *conf)
{
    hlv_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = hlv_http_conf_get_module_loc_conf<hlv_http_core_loc_conf_t>(
               cf, hlv_http_core_module);
    clcf->handler = hlv_http_mp4_handler;

    return HLV_CONF_OK;
}


// Relies on the initialisers in the type to set the fields to unset, which the merge below looks
// for.
static void *
hlv_http_mp4_create_conf(hlv_conf_t *cf)
{
    return hlv_palloc_init<hlv_http_mp4_conf_t>(cf->pool);
}


static char *
hlv_http_mp4_merge_conf(hlv_conf_t *cf, void *parent, void *child)
{
    auto  *prev = static_cast<hlv_http_mp4_conf_t *>(parent);
    auto  *conf = static_cast<hlv_http_mp4_conf_t *>(child);

    (void) cf;

    // A value given here wins over the parent's, and the constant is used when both are unset: 512
    // KB for the window, 10 MB as the limit for a moov, and no move to a key frame.
    hlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, 512 * 1024);
    hlv_conf_merge_size_value(conf->max_buffer_size, prev->max_buffer_size,
                              10 * 1024 * 1024);
    hlv_conf_merge_value(conf->start_key_frame, prev->start_key_frame, 0);

    return HLV_CONF_OK;
}
