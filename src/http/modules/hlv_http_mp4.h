#ifndef HLV_HTTP_MP4_H_INCLUDED_
#define HLV_HTTP_MP4_H_INCLUDED_

#ifndef HLV_HTTP_H_INCLUDED_
#error "include <hlv_http.h> before <hlv_http_mp4.h>"
#include <the build stops at the error above>
#endif

/*
 * The state of one cut of an MP4 file: the atoms read through one buffer,
 * each kept track's tables cut in place inside the moov buffer, and the
 * output chain that points into it.  Apart from the handler so that the
 * unit tests and the fuzz target run the parser and the cut on a file
 * without a request being served.
 */

/* a track's output pieces, in output order */
enum {
    HLV_HTTP_MP4_TRAK_ATOM = 0,
    HLV_HTTP_MP4_TKHD_ATOM,
    HLV_HTTP_MP4_EDTS_ATOM,
    HLV_HTTP_MP4_ELST_ATOM,
    HLV_HTTP_MP4_MDIA_ATOM,
    HLV_HTTP_MP4_MDHD_ATOM,
    HLV_HTTP_MP4_HDLR_ATOM,
    HLV_HTTP_MP4_MINF_ATOM,
    HLV_HTTP_MP4_VMHD_ATOM,
    HLV_HTTP_MP4_SMHD_ATOM,
    HLV_HTTP_MP4_DINF_ATOM,
    HLV_HTTP_MP4_STBL_ATOM,
    HLV_HTTP_MP4_STSD_ATOM,
    HLV_HTTP_MP4_STTS_ATOM,
    HLV_HTTP_MP4_STTS_DATA,
    HLV_HTTP_MP4_STSS_ATOM,
    HLV_HTTP_MP4_STSS_DATA,
    HLV_HTTP_MP4_CTTS_ATOM,
    HLV_HTTP_MP4_CTTS_DATA,
    HLV_HTTP_MP4_STSC_ATOM,
    HLV_HTTP_MP4_STSC_START,
    HLV_HTTP_MP4_STSC_DATA,
    HLV_HTTP_MP4_STSC_END,
    HLV_HTTP_MP4_STSZ_ATOM,
    HLV_HTTP_MP4_STSZ_DATA,
    HLV_HTTP_MP4_STCO_ATOM,
    HLV_HTTP_MP4_STCO_DATA,
    HLV_HTTP_MP4_CO64_ATOM,
    HLV_HTTP_MP4_CO64_DATA,

    HLV_HTTP_MP4_LAST_ATOM
};


typedef struct {
    uint32_t      timescale;
    uint32_t      time_to_sample_entries;
    uint32_t      sample_to_chunk_entries;
    uint32_t      sync_samples_entries;
    uint32_t      composition_offset_entries;
    uint32_t      sample_sizes_entries;
    uint32_t      chunks;
    /* of a table without individual sizes, 0 otherwise */
    uint32_t      uniform_size;

    hlv_uint_t    start_sample;
    hlv_uint_t    end_sample;
    hlv_uint_t    start_chunk;
    hlv_uint_t    end_chunk;
    hlv_uint_t    start_chunk_samples;
    hlv_uint_t    end_chunk_samples;
    uint64_t      start_chunk_samples_size;
    uint64_t      end_chunk_samples_size;

    uint64_t      duration;
    uint64_t      prefix;
    uint64_t      movie_duration;
    off_t         start_offset;
    off_t         end_offset;

    size_t        tkhd_size;
    size_t        mdhd_size;
    size_t        hdlr_size;
    size_t        vmhd_size;
    size_t        smhd_size;
    size_t        dinf_size;
    size_t        size;

    /* the pieces read already: each may appear once in its parent */
    uint32_t      seen;

    /*
     * linked only when the output is assembled, after the track array
     * has stopped moving, so nothing points into a track before
     */
    hlv_chain_t   out[HLV_HTTP_MP4_LAST_ATOM];
    hlv_buf_t     buf[HLV_HTTP_MP4_LAST_ATOM];

    u_char        edts_atom[8];
    u_char        elst_atom[36];
    u_char        stsc_start_chunk_entry[12];
    u_char        stsc_end_chunk_entry[12];
} hlv_http_mp4_trak_t;


typedef struct {
    hlv_file_t            file;

    u_char               *buffer;
    u_char               *buffer_start;
    u_char               *buffer_pos;
    u_char               *buffer_end;
    size_t                buffer_size;

    off_t                 offset;
    off_t                 end;
    off_t                 content_length;
    hlv_uint_t            start;
    hlv_uint_t            length;
    uint32_t              timescale;
    hlv_http_request_t   *request;

    /* the location's settings, so that the cut needs no location */
    size_t                max_buffer_size;
    hlv_flag_t            start_key_frame;

    /* ftyp, moov and mvhd: once each */
    unsigned              seen_ftyp:1;
    unsigned              seen_moov:1;
    unsigned              seen_mvhd:1;

    hlv_array_t           trak;
    hlv_http_mp4_trak_t   traks[2];

    size_t                ftyp_size;
    size_t                moov_size;

    hlv_chain_t          *out;
    hlv_chain_t           ftyp_atom;
    hlv_chain_t           moov_atom;
    hlv_chain_t           mvhd_atom;
    hlv_chain_t           mdat_atom;
    hlv_chain_t           mdat_data;

    hlv_buf_t             ftyp_atom_buf;
    hlv_buf_t             moov_atom_buf;
    hlv_buf_t             mvhd_atom_buf;
    hlv_buf_t             mdat_atom_buf;
    hlv_buf_t             mdat_data_buf;

    u_char                moov_atom_header[8];
    u_char                mdat_atom_header[16];
} hlv_http_mp4_file_t;


HLV_C_BEGIN

/* seconds with up to point decimals as an integer of 10^-point; -1 */
hlv_int_t hlv_http_mp4_atofp(u_char *line, size_t n, size_t point);

/*
 * Parses the file that mp4 names and cuts it: HLV_OK with mp4->out the
 * new file of content_length bytes, HLV_DECLINED when the file is to be
 * sent whole, HLV_ERROR after an error line
 */
hlv_int_t hlv_http_mp4_process(hlv_http_mp4_file_t *mp4);

HLV_C_END

#endif /* HLV_HTTP_MP4_H_INCLUDED_ */
