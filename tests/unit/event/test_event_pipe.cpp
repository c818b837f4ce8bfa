#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>
#include <hlv_event_pipe.h>

#include "hlv_test_event.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

std::string
sha256(const std::string &s)
{
    u_char        md[EVP_MAX_MD_SIZE];
    unsigned int  len = 0;

    EXPECT_EQ(EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), NULL), 1);
    return std::string((char *) md, len);
}

/* bytes no two raw buffers share by accident */
std::string
body(size_t n)
{
    std::string  s(n, '\0');
    uint32_t     x = 2463534242u;

    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char) x;
    }

    return s;
}

struct pipe_case {
    const char  *name;
    hlv_int_t    num;
    size_t       size;
    ssize_t      busy;
    off_t        max_temp;
    ssize_t      write_size;
    size_t       total;
    size_t       chunk;      /* what the client reads per turn */
    bool         single;
    bool         temp_used;
    size_t       rate = 0;   /* limit_rate */
    bool         cyclic = false;
    bool         copy = false;   /* the client copies file data, no sendfile */
};

/*
 * A backend on one socketpair, a client on another, the pipe between
 * them driven by the event loop as the upstream machinery drives it.
 */
struct pipe_run {
    hlv_test_events          e{" worker_connections 16; "};
    hlv_event_pipe_t        *p = nullptr;
    hlv_chain_writer_ctx_t   writer{};
    hlv_connection_t        *up = nullptr, *down = nullptr;
    int                      backend = -1, client = -1;
    std::string              sent, received, header;
    size_t                   written = 0;
    /* bytes passed to the client out of the temporary file */
    off_t                    file_bytes = 0;
    bool                     copy_files = false;
    bool                     aborted = false, client_eof = false;
    /* reads of the backend, the most bytes one of them took, writes */
    int                      reads = 0, writes = 0;
    ssize_t                  most_read = 0;
    static pipe_run         *current;

    static ssize_t
    counting_reader(hlv_connection_t *c, hlv_chain_t *chain, off_t limit)
    {
        ssize_t  n = hlv_readv_chain(c, chain, limit);

        current->reads++;
        current->most_read = std::max(current->most_read, n);

        return n;
    }

    static void
    upstream_handler(hlv_event_t *ev)
    {
        if (ev->timedout) {
            EXPECT_TRUE(ev->delayed);
            ev->delayed = 0;
            ev->timedout = 0;
        }

        current->run(0);
    }

    static void
    downstream_handler(hlv_event_t *)
    {
        current->run(1);
    }

    /*
     * counts what comes out of the file; with copy_files, reads it into
     * memory at once, as a client path without sendfile does
     */
    static hlv_int_t
    counting_writer(void *data, hlv_chain_t *in)
    {
        hlv_chain_t  *out = NULL, **ll = &out;

        if (in) {
            current->writes++;
        }

        for (hlv_chain_t *cl = in; cl; cl = cl->next) {
            hlv_buf_t  *b = cl->buf;

            if (b->in_file) {
                current->file_bytes += b->file_last - b->file_pos;
            }

            if (!current->copy_files) {
                continue;
            }

            hlv_chain_t  *ln = hlv_alloc_chain_link(current->p->pool);
            ln->next = NULL;

            if (b->in_file) {
                size_t  n = b->file_last - b->file_pos;

                ln->buf = hlv_create_temp_buf(current->p->pool, n);
                EXPECT_EQ(pread(b->file->fd, ln->buf->pos, n, b->file_pos),
                          (ssize_t) n);
                ln->buf->last += n;
                b->file_pos = b->file_last;

            } else {
                ln->buf = b;
            }

            *ll = ln;
            ll = &ln->next;
        }

        return hlv_chain_writer(data, current->copy_files ? out : in);
    }

    void
    run(hlv_int_t do_write)
    {
        if (p->downstream_done) {
            (void) hlv_chain_writer(&writer, NULL);
            return;
        }

        aborted |= (hlv_event_pipe(p, do_write) == HLV_ABORT);
    }

    pipe_run()
    {
        current = this;
        EXPECT_EQ(e.start(), HLV_OK);

        up = e.pair(SOCK_STREAM, &backend);
        down = e.pair(SOCK_STREAM, &client);

        /* a client that takes little at a time */
        int  small = 4096;
        EXPECT_EQ(setsockopt(down->fd, SOL_SOCKET, SO_SNDBUF, &small,
                             sizeof(int)), 0);
        EXPECT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small,
                             sizeof(int)), 0);

        /* spilled data leaves the file by sendfile */
        down->send_chain = hlv_linux_sendfile_chain;
        down->sendfile = 1;
        down->tcp_nopush = HLV_TCP_NOPUSH_DISABLED;

        up->recv_chain = counting_reader;
        up->read->handler = upstream_handler;
        up->write->handler = [](hlv_event_t *) {};
        down->read->handler = [](hlv_event_t *) {};
        down->write->handler = downstream_handler;

        EXPECT_EQ(hlv_add_conn(up), HLV_OK);
        EXPECT_EQ(hlv_add_conn(down), HLV_OK);
        down->write->ready = 1;

        hlv_pool_t  *pool = e.t.pool;

        p = hlv_pcalloc_type<hlv_event_pipe_t>(pool);
        p->upstream = up;
        p->downstream = down;
        /* a request's pool: its 4096-byte buffers are heap pieces */
        p->pool = hlv_create_pool(4096, &e.t.log);
        p->log = &e.t.log;
        p->input_filter = hlv_event_pipe_copy_input_filter;
        p->input_ctx = p;
        p->output_filter = counting_writer;
        p->output_ctx = &writer;
        p->tag = (hlv_buf_tag_t) &writer;
        p->length = -1;
        p->last_in = &p->in;
        p->read_timeout = 60000;
        p->send_timeout = 60000;

        writer.connection = down;
        writer.pool = pool;
        writer.last = &writer.out;
        down->data = &writer;

        std::string  dir = e.t.prefix + "tmp";
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);

        hlv_path_t  *path = hlv_pcalloc_type<hlv_path_t>(pool);
        path->name.data = (u_char *) hlv_pnalloc(pool, dir.size() + 1);
        memcpy(path->name.data, dir.c_str(), dir.size() + 1);
        path->name.len = dir.size();

        p->temp_file = hlv_pcalloc_type<hlv_temp_file_t>(pool);
        p->temp_file->file.fd = HLV_INVALID_FILE;
        p->temp_file->file.log = &e.t.log;
        p->temp_file->path = path;
        p->temp_file->pool = pool;
        p->temp_file->log_level = HLV_LOG_WARN;
        p->temp_file->warn = (char *) "buffered to a temporary file";
    }

    ~pipe_run()
    {
        if (backend != -1) {
            close(backend);
        }

        close(client);

        if (p->temp_file->file.fd != HLV_INVALID_FILE) {
            close(p->temp_file->file.fd);
        }

        hlv_destroy_pool(p->pool);
    }

    void
    feed()
    {
        while (backend != -1 && written < sent.size()) {
            ssize_t  n = write(backend, sent.data() + written,
                               sent.size() - written);
            if (n <= 0) {
                return;
            }

            written += n;
        }

        if (backend != -1 && written == sent.size()) {
            close(backend);
            backend = -1;
        }
    }

    void
    drain(size_t chunk)
    {
        char     buf[65536];
        ssize_t  n = read(client, buf, std::min(chunk, sizeof(buf)));

        if (n > 0) {
            received.append(buf, n);

        } else if (n == 0) {
            client_eof = true;
        }
    }

    void
    turn(hlv_msec_t wait)
    {
        hlv_event_move_posted_next(e.t.cycle);
        (void) hlv_process_events(e.t.cycle, wait, HLV_UPDATE_TIME);
        hlv_event_expire_timers();
        hlv_event_process_posted(e.t.cycle, &hlv_posted_events);
    }

    /* relays sent to the client; false when the budget of turns ran out */
    bool
    relay(size_t chunk, int turns = 2000)
    {
        fcntl(client, F_SETFL, O_NONBLOCK);

        for (int i = 0; i < turns && !client_eof && !aborted; i++) {
            feed();
            turn(hlv_event_no_timers_left() == HLV_OK ? 1 : 5);
            drain(chunk);

            if (p->downstream_done && writer.out == NULL
                && down->fd != (hlv_socket_t) -1)
            {
                hlv_close_connection(down);
            }
        }

        if (!client_eof) {
            ADD_FAILURE() << "stalled: " << state();
        }

        return client_eof;
    }

    std::string
    state()
    {
        auto  len = [](hlv_chain_t *cl) {
            int  n = 0;
            for (; cl; cl = cl->next) { n++; }
            return std::to_string(n);
        };

        return "received " + std::to_string(received.size())
               + " written " + std::to_string(written)
               + " read " + std::to_string(p->read_length)
               + " eof " + std::to_string(p->upstream_eof)
               + " done " + std::to_string(p->upstream_done)
               + " ddone " + std::to_string(p->downstream_done)
               + " in " + len(p->in) + " out " + len(p->out)
               + " busy " + len(p->busy) + " raw " + len(p->free_raw_bufs)
               + " writer " + len(writer.out)
               + " alloc " + std::to_string(p->allocated)
               + " up ready " + std::to_string(up->read->ready)
               + " down ready " + std::to_string(down->write->ready)
               + " down active " + std::to_string(down->write->active)
               + " aborted " + std::to_string(aborted)
               + " derror " + std::to_string(p->downstream_error)
               + " offset " + std::to_string(p->temp_file->offset)
               + " log " + e.t.last();
    }

    static hlv_uint_t
    links(hlv_chain_t *cl)
    {
        hlv_uint_t  n = 0;

        for ( /* void */ ; cl; cl = cl->next) {
            n++;
        }

        return n;
    }

    hlv_uint_t free_raw() const { return links(p->free_raw_bufs); }
    hlv_uint_t hollow() const { return links(p->hollow_raw_bufs); }

    /* heap pieces the pipe's pool holds now, and entries noting them */
    hlv_uint_t
    held_pieces(bool entries = false) const
    {
        hlv_uint_t  n = 0;

        for (hlv_pool_large_t *l = p->pool->large; l; l = l->next) {
            n += entries || l->alloc != NULL;
        }

        return n;
    }

    hlv_uint_t
    blocks() const
    {
        hlv_uint_t  n = 0;

        for (hlv_pool_t *b = p->pool; b; b = b->d.next) {
            n++;
        }

        return n;
    }
};

pipe_run  *pipe_run::current;

}  // namespace


TEST(EventPipe, RelaysEveryByteWithinItsBuffersAndItsFile)
{
    static const pipe_case  cases[] = {
        /* name         num  size   busy   max_temp  wsize  total   chunk */
        { "memory only", 4, 4096,  8192,  0,        8192,  300000, 1000,
          false, false },
        { "one buffer",  1, 4096,  4096,  0,        4096,  50000,  700,
          false, false },
        { "single_buf",  4, 4096,  8192,  0,        8192,  100000, 3000,
          true, false },
        { "spilling",    4, 4096,  8192,  1 << 20,  8192,  300000, 1000,
          false, true },
        { "small file",  4, 4096,  8192,  16384,    8192,  300000, 1000,
          false, true },
        { "big buffers", 8, 16384, 65536, 0,        16384, 300000, 65536,
          false, false },
        /* the file is written afresh from 0 whenever it was all sent */
        { "cyclic file", 4, 4096,  8192,  16384,    8192,  150000, 1000,
          false, true, 0, true, true },
        /* but not under sendfile, whose queued data is still the file's */
        { "cyclic, sendfile", 4, 4096, 8192, 16384, 8192,  150000, 1000,
          false, true, 0, true },
        /* 120000 bytes at 100000 a second: a second of delays at least */
        { "rate limit",  4, 4096,  8192,  0,        8192,  120000, 65536,
          false, false, 100000 },
    };

    for (const pipe_case &c : cases) {
        SCOPED_TRACE(c.name);

        pipe_run  r;

        r.p->bufs.num = c.num;
        r.p->bufs.size = c.size;
        r.p->busy_size = c.busy;
        r.p->max_temp_file_size = c.max_temp;
        r.p->temp_file_write_size = c.write_size;
        r.p->single_buf = c.single;
        r.p->limit_rate = c.rate;
        r.p->start_sec = hlv_time();
        r.p->cyclic_temp_file = c.cyclic;
        r.copy_files = c.copy;
        r.down->sendfile = !c.copy;
        r.sent = body(c.total);

        hlv_time_update();
        hlv_msec_t  start = hlv_current_msec;

        ASSERT_TRUE(r.relay(c.chunk)) << r.received.size() << " of "
                                      << c.total;

        if (c.rate) {
            EXPECT_GE(hlv_current_msec - start,
                      (c.total - 4 * c.size) * 1000 / c.rate);
        }
        EXPECT_FALSE(r.aborted);
        EXPECT_TRUE(r.p->upstream_eof);
        EXPECT_TRUE(r.p->downstream_done);
        EXPECT_EQ(r.received.size(), c.total);
        EXPECT_EQ(sha256(r.received), sha256(r.sent));
        EXPECT_LE(r.p->allocated, c.num);

        bool  used = r.p->temp_file->file.fd != HLV_INVALID_FILE;
        EXPECT_EQ(used, c.temp_used);

        if (used) {
            struct stat  st;
            ASSERT_EQ(fstat(r.p->temp_file->file.fd, &st), 0);
            EXPECT_LE(st.st_size, c.max_temp);
            EXPECT_EQ(r.e.count("buffered to a temporary file"), 1u);

            /* only a cyclic file carries more than it can hold */
            if (c.cyclic && c.copy) {
                EXPECT_GT(r.file_bytes, c.max_temp);

            } else {
                EXPECT_GT(r.file_bytes, 0);
                EXPECT_LE(r.file_bytes, c.max_temp);
            }
        }
    }
}

TEST(EventPipe, AStoredResponseGoesToTheFileWholeAfterItsHeader)
{
    pipe_run  r;

    r.p->bufs.num = 4;
    r.p->bufs.size = 4096;
    r.p->busy_size = 8192;
    r.p->temp_file_write_size = 8192;
    r.p->cacheable = 1;

    static u_char  head[] = "KEY: stored\n";
    hlv_buf_t      hb{};
    hb.pos = hb.start = head;
    hb.last = hb.end = head + sizeof(head) - 1;
    hb.temporary = 1;
    r.p->buf_to_file = &hb;

    r.sent = body(100000);

    /* a fast client: storing writes everything to the file anyway */
    ASSERT_TRUE(r.relay(65536));
    EXPECT_EQ(sha256(r.received), sha256(r.sent));

    ASSERT_NE(r.p->temp_file->file.fd, HLV_INVALID_FILE);

    std::string  file(sizeof(head) - 1 + r.sent.size() + 1, '\0');
    ssize_t      n = pread(r.p->temp_file->file.fd, file.data(), file.size(),
                           0);

    ASSERT_EQ(n, (ssize_t) (file.size() - 1));
    file.resize(n);
    EXPECT_EQ(file.substr(0, sizeof(head) - 1), (char *) head);
    EXPECT_EQ(sha256(file.substr(sizeof(head) - 1)), sha256(r.sent));
}

TEST(EventPipe, ABodyLongerThanItsLengthIsCutWithOneWarning)
{
    for (bool late : { false, true }) {
        SCOPED_TRACE(late ? "excess in a later buffer" : "excess at once");

        pipe_run  r;

        r.p->bufs.num = 4;
        r.p->bufs.size = 4096;
        r.p->busy_size = 8192;
        r.p->length = late ? 8192 : 1000;
        r.sent = body(late ? 12000 : 1500);

        ASSERT_TRUE(r.relay(65536));
        EXPECT_TRUE(r.p->upstream_done);
        EXPECT_EQ(r.received, r.sent.substr(0, late ? 8192 : 1000));
        EXPECT_EQ(r.e.count("upstream sent more data than specified in "
                            "\"Content-Length\" header"), 1u);
    }
}

TEST(EventPipe, APartBufferWaitsUntilTheBodyIsComplete)
{
    pipe_run  r;

    r.p->bufs.num = 2;
    r.p->bufs.size = 4096;
    r.p->busy_size = 4096;
    r.p->length = 3000;

    /* 1000 of the 3000 bytes: nothing reaches the client yet */
    r.sent = body(3000);
    ASSERT_EQ(write(r.backend, r.sent.data(), 1000), 1000);

    for (int i = 0; i < 5; i++) {
        r.turn(5);
    }

    EXPECT_EQ(r.p->in, nullptr);
    ASSERT_NE(r.p->free_raw_bufs, nullptr);
    EXPECT_EQ(r.p->free_raw_bufs->buf->last - r.p->free_raw_bufs->buf->pos,
              1000);
    EXPECT_FALSE(r.p->upstream_done);

    /* the rest covers the length: the part buffer is filtered whole */
    r.written = 1000;
    ASSERT_TRUE(r.relay(65536, 2000) || r.p->upstream_done);
    EXPECT_TRUE(r.p->upstream_done);
    EXPECT_EQ(r.p->length, 0);

    for (int i = 0; i < 50 && r.received.size() < 3000; i++) {
        r.turn(5);
        r.drain(65536);
    }

    EXPECT_EQ(r.received, r.sent);
}

TEST(EventPipe, TheRateLimitDelaysTheNextRead)
{
    pipe_run  r;

    r.p->bufs.num = 1;
    r.p->bufs.size = 4096;
    r.p->busy_size = 4096;
    r.p->limit_rate = 1000;
    /* three seconds' worth are due: one read takes all 3000 bytes */
    r.p->start_sec = hlv_time() - 2;

    r.sent = body(3000);
    ASSERT_EQ(write(r.backend, r.sent.data(), 3000), 3000);

    for (int i = 0; i < 20 && !r.up->read->delayed; i++) {
        r.turn(5);
    }

    ASSERT_TRUE(r.up->read->delayed);
    ASSERT_TRUE(r.up->read->timer_set);
    EXPECT_EQ(r.p->read_length, 3000);

    hlv_msec_t  left = r.up->read->timer.key - hlv_current_msec;
    EXPECT_GE(left, 2990u);
    EXPECT_LE(left, 3000u);

    /* while delayed, nothing more is read however ready the backend is */
    ASSERT_EQ(write(r.backend, "x", 1), 1);
    r.turn(5);
    EXPECT_EQ(r.p->read_length, 3000);
}

TEST(EventPipe, WithoutDiskAFullPipeStopsReadingForASlowClient)
{
    pipe_run  r;

    r.p->bufs.num = 2;
    r.p->bufs.size = 4096;
    r.p->busy_size = 4096;
    r.p->max_temp_file_size = 0;
    r.sent = body(1 << 20);

    /* the client reads nothing: reading stops with every buffer in use */
    for (int i = 0; i < 200; i++) {
        r.feed();
        r.turn(1);
    }

    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.p->allocated, 2);
    EXPECT_EQ(r.p->temp_file->file.fd, HLV_INVALID_FILE);
    EXPECT_LT(r.p->read_length, 64 * 1024);
    EXPECT_FALSE(r.p->upstream_eof);

    /* and it all arrives once the client reads */
    ASSERT_TRUE(r.relay(65536));
    EXPECT_EQ(sha256(r.received), sha256(r.sent));
}

TEST(EventPipe, AFailedClientGivesEveryRawBufferBack)
{
    pipe_run  r;

    r.p->bufs.num = 3;
    r.p->bufs.size = 4096;
    r.p->busy_size = 8192;
    r.sent = body(1 << 20);

    for (int i = 0; i < 100; i++) {
        r.feed();
        r.turn(1);
    }

    ASSERT_EQ(r.p->allocated, 3);

    /* the client goes away: the next write fails */
    close(r.client);
    r.client = open("/dev/null", O_RDONLY);

    for (int i = 0; i < 50 && !r.p->downstream_error; i++) {
        r.feed();
        r.turn(1);
        (void) hlv_event_pipe(r.p, 1);
    }

    ASSERT_TRUE(r.p->downstream_error);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.p->in, nullptr);
    EXPECT_EQ(r.p->out, nullptr);
    EXPECT_EQ(r.p->busy, nullptr);
    /* each back on the free list, or its memory back to the heap */
    EXPECT_EQ(r.free_raw() + r.hollow(), 3u);
    EXPECT_EQ((hlv_uint_t) r.p->allocated, r.free_raw());
}

TEST(EventPipe, BytesThatCameWithTheHeaderGoFirstAndTheirBufferServesOn)
{
    pipe_run  r;

    r.p->bufs.num = 2;
    r.p->bufs.size = 4096;
    r.p->busy_size = 8192;
    r.p->length = 5000;
    r.sent = body(5000);

    /* 1500 body bytes read with the header, after what the header took */
    hlv_buf_t    *b = hlv_create_temp_buf(r.p->pool, 4096);
    hlv_chain_t  *cl = hlv_alloc_chain_link(r.p->pool);

    ASSERT_NE(b, nullptr);
    ASSERT_NE(cl, nullptr);
    memcpy(b->last, r.sent.data(), 1500);
    cl->buf = b;
    cl->next = NULL;
    r.p->preread_bufs = cl;
    r.p->preread_size = 1500;

    /* the backend sends only the rest */
    r.written = 1500;

    ASSERT_TRUE(r.relay(65536));
    EXPECT_EQ(r.received, r.sent);
    EXPECT_TRUE(r.p->upstream_done);
    EXPECT_EQ(r.p->read_length, 5000);
    /* the pre-read buffer took the next bytes: one raw buffer was enough */
    EXPECT_EQ(r.p->allocated, 1);
}

TEST(EventPipe, OneReadFillsTheBuffersTheExpectedBodyNeeds)
{
    struct {
        const char  *name;
        off_t        length;
        size_t       total;
        ssize_t      most_read;   /* at least */
        hlv_int_t    allocated;   /* at most */
    } cases[] = {
        /* eight buffers' worth and more waiting: one read takes them all */
        { "long body", 40000, 40000, 8 * 4096, 8 },
        /* a short body takes one buffer, not all it may */
        { "short body", 1000, 1000, 1000, 1 },
        /* no length: a first buffer learns how much the socket holds, and
         * the next read takes the seven others at once */
        { "unknown length", -1, 40000, 7 * 4096, 8 },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);

        pipe_run  r;

        r.p->bufs.num = 8;
        r.p->bufs.size = 4096;
        r.p->busy_size = 8192;
        r.p->length = c.length;
        r.sent = body(c.total);
        r.feed();

        ASSERT_TRUE(r.relay(65536));
        EXPECT_EQ(sha256(r.received), sha256(r.sent));
        EXPECT_GE(r.most_read, c.most_read);
        EXPECT_LE(r.p->allocated, c.allocated);
    }
}

TEST(EventPipe, AClientThatTakesItAllGetsWhatIsInMemoryInOneWrite)
{
    pipe_run  r;

    /* a client with room for the whole body */
    int  big = 1 << 20;
    ASSERT_EQ(setsockopt(r.down->fd, SOL_SOCKET, SO_SNDBUF, &big,
                         sizeof(int)), 0);
    ASSERT_EQ(setsockopt(r.client, SOL_SOCKET, SO_RCVBUF, &big,
                         sizeof(int)), 0);

    r.p->bufs.num = 8;
    r.p->bufs.size = 4096;
    r.p->busy_size = 8192;
    r.p->length = 8 * 4096 + 1000;
    r.sent = body(8 * 4096 + 1000);
    r.feed();

    ASSERT_TRUE(r.relay(1 << 20));
    EXPECT_EQ(sha256(r.received), sha256(r.sent));

    /* the eight full buffers at once, then the last part; not 8192 a write */
    EXPECT_LE(r.writes, 2);
}

/* passes each piece on at once, as a chunked parser asking for one more
 * byte at a time would */
hlv_int_t
piece_by_piece_filter(hlv_event_pipe_t *p, hlv_buf_t *buf)
{
    p->length = -1;
    hlv_int_t  rc = hlv_event_pipe_copy_input_filter(p, buf);
    p->length = 1;

    return rc;
}

TEST(EventPipe, ATricklingResponseHoldsNoBufferWhileNothingMoves)
{
    for (bool header_bytes : {false, true}) {
        SCOPED_TRACE(header_bytes ? "bytes with the header" : "none");

        pipe_run  r;

        r.p->bufs.num = 4;
        r.p->bufs.size = 4096;
        r.p->busy_size = 8192;
        r.p->input_filter = piece_by_piece_filter;
        r.p->length = 1;
        fcntl(r.client, F_SETFL, O_NONBLOCK);

        if (header_bytes) {
            /* the header's buffer, the caller's, not one of the pipe's */
            hlv_buf_t    *b = hlv_create_temp_buf(r.p->pool, 4096);
            hlv_chain_t  *cl = hlv_alloc_chain_link(r.p->pool);

            ASSERT_NE(b, nullptr);
            ASSERT_NE(cl, nullptr);
            r.sent = body(300);
            memcpy(b->last, r.sent.data(), 300);
            cl->buf = b;
            cl->next = NULL;
            r.p->preread_bufs = cl;
            r.p->preread_size = 300;
            r.written = 300;
            r.run(0);
        }

        hlv_uint_t  blocks = 0;

        for (int i = 0; i < 40; i++) {
            std::string  piece = body(100 + 97 * i);

            piece = piece.substr(piece.size() - (100 + 37 * i % 500));
            ASSERT_EQ(write(r.backend, piece.data(), piece.size()),
                      (ssize_t) piece.size());
            r.sent += piece;
            r.written = r.sent.size();

            for (int t = 0; t < 200 && r.received.size() < r.sent.size();
                 t++)
            {
                r.turn(1);
                r.drain(65536);
            }

            ASSERT_EQ(r.received.size(), r.sent.size()) << r.state();

            /* all sent and the backend quiet: no buffer memory held */
            EXPECT_EQ(r.held_pieces(), 0u) << i;
            EXPECT_EQ(r.p->allocated, 0) << i;
            EXPECT_EQ(r.free_raw(), 0u) << i;

            /* and coming back for each piece costs the pool nothing */
            if (i == 1) {
                blocks = r.blocks();
            }
        }

        EXPECT_EQ(r.blocks(), blocks);
        EXPECT_LE(r.held_pieces(true), 2u);
        EXPECT_LE(r.hollow(), 1u);

        /* the end of the body still comes through whole */
        r.sent += body(20000);
        ASSERT_TRUE(r.relay(65536));
        EXPECT_EQ(sha256(r.received), sha256(r.sent));
    }
}
