#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_event.h>

#include "hlv_test_log.h"

#include <string>
#include <vector>

namespace {

/*
 * The next stage of the copier: records every buffer it is handed and,
 * like a socket that takes everything, consumes them.
 */
struct sink {
    std::vector<std::string>  calls;      /* one entry per call */
    std::vector<size_t>       sizes;      /* every buffer's size */
    std::vector<hlv_buf_t *>  bufs;
    std::string               data;
    bool                      consume = true;
    hlv_int_t                 rc = HLV_OK;
    std::vector<off_t>        budgets;    /* what read_ahead answers */
    size_t                    asked = 0;
};

off_t
sink_read_ahead(void *ctx)
{
    auto  *s = (sink *) ctx;

    return s->budgets[hlv_min(s->asked++, s->budgets.size() - 1)];
}

hlv_int_t
sink_filter(void *ctx, hlv_chain_t *in)
{
    auto         *s = (sink *) ctx;
    std::string   call;

    if (in == NULL) {
        s->calls.push_back("null");
        return s->rc;
    }

    for (hlv_chain_t *cl = in; cl; cl = cl->next) {
        hlv_buf_t  *b = cl->buf;

        s->bufs.push_back(b);
        s->sizes.push_back((size_t) hlv_buf_size(b));
        call += hlv_buf_in_memory(b) ? "m" : (b->in_file ? "f" : "s");

        if (hlv_buf_in_memory(b)) {
            s->data.append((char *) b->pos, b->last - b->pos);
        }

        if (s->consume) {
            if (hlv_buf_in_memory(b)) {
                b->pos = b->last;
            }

            if (b->in_file) {
                b->file_pos = b->file_last;
            }
        }
    }

    s->calls.push_back(call);
    return s->rc;
}

struct OutputChain : ::testing::Test {
    hlv_test_log             tl;
    hlv_pool_t              *pool = nullptr;
    hlv_output_chain_ctx_t   ctx{};
    sink                     out;
    int                      tag;
    std::vector<std::string> paths;
    std::vector<hlv_file_t*> files;

    void SetUp() override
    {
        pool = hlv_create_pool(1024, &tl.log);
        ctx.pool = pool;
        ctx.output_filter = sink_filter;
        ctx.filter_ctx = &out;
        ctx.tag = &tag;
        ctx.bufs.num = 1;
        ctx.bufs.size = 4096;
        ctx.alignment = 512;
    }

    void TearDown() override
    {
        for (auto *f : files) close(f->fd);
        for (auto &p : paths) unlink(p.c_str());
        hlv_destroy_pool(pool);
    }

    hlv_file_t *
    file(const std::string &data, bool direct = false)
    {
        char  name[] = "/tmp/hlv_output_chain_XXXXXX";
        int   fd = mkstemp(name);

        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t) data.size());
        paths.push_back(name);

        if (direct) {
            close(fd);
            fd = open(name, O_RDONLY | O_DIRECT);
            EXPECT_NE(fd, -1);
        }

        hlv_file_t  *f = hlv_pcalloc_type<hlv_file_t>(pool);
        f->fd = fd;
        f->log = &tl.log;
        f->directio = direct;
        f->name.len = paths.back().size();
        f->name.data = (u_char *) hlv_pnalloc(pool, f->name.len + 1);
        memcpy(f->name.data, name, f->name.len + 1);
        files.push_back(f);
        return f;
    }

    hlv_chain_t *
    file_buf(hlv_file_t *f, off_t from, off_t to, bool last = true)
    {
        hlv_buf_t    *b = hlv_calloc_buf(pool);
        hlv_chain_t  *cl = hlv_alloc_chain_link(pool);

        b->in_file = 1;
        b->file = f;
        b->file_pos = from;
        b->file_last = to;
        b->last_buf = last;
        b->last_in_chain = last;
        cl->buf = b;
        cl->next = NULL;
        return cl;
    }

    hlv_chain_t *
    mem_buf(const std::string &s, bool memory, bool last = true)
    {
        hlv_buf_t    *b = hlv_calloc_buf(pool);
        hlv_chain_t  *cl = hlv_alloc_chain_link(pool);
        u_char       *p = (u_char *) hlv_pnalloc(pool, s.size());

        memcpy(p, s.data(), s.size());
        b->start = b->pos = p;
        b->last = b->end = p + s.size();
        b->memory = memory;
        b->temporary = !memory;
        b->last_buf = last;
        b->last_in_chain = last;
        cl->buf = b;
        cl->next = NULL;
        return cl;
    }
};

std::string
pattern(size_t n)
{
    std::string  s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char) ('a' + (i * 7) % 26);
    return s;
}

TEST_F(OutputChain, NothingPendingPassesNullAndSingleBuffersStraightOn)
{
    out.rc = HLV_AGAIN;
    EXPECT_EQ(hlv_output_chain(&ctx, NULL), HLV_AGAIN);
    EXPECT_EQ(out.calls, (std::vector<std::string>{ "null" }));

    /* sendfile on: a file range goes as it is, uncopied */
    ctx.sendfile = 1;
    out.rc = HLV_OK;
    hlv_chain_t  *in = file_buf(file(pattern(HLV_SENDFILE_MIN + 1)), 0,
                                HLV_SENDFILE_MIN + 1);
    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_OK);
    EXPECT_EQ(out.bufs.back(), in->buf);
    EXPECT_EQ(ctx.allocated, 0);
}

TEST_F(OutputChain, ASmallFileRangeIsCopiedEvenWithSendfile)
{
    std::string  data = pattern(HLV_SENDFILE_MIN);

    ctx.sendfile = 1;
    ctx.bufs.size = 2 * HLV_SENDFILE_MIN;
    hlv_chain_t  *in = file_buf(file(data), 0, HLV_SENDFILE_MIN);

    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_OK);
    EXPECT_EQ(out.data, data);
    ASSERT_EQ(out.bufs.size(), 1u);
    EXPECT_NE(out.bufs[0], in->buf);
    /* nothing left for the sender to take from the file */
    EXPECT_FALSE(out.bufs[0]->in_file);
    EXPECT_EQ(ctx.allocated, 1);
}

TEST_F(OutputChain, WithoutSendfileAFileIsReadIntoOwnBuffers)
{
    std::string  data = pattern(10000);

    ctx.bufs.num = 2;
    hlv_chain_t  *in = file_buf(file(data), 0, 10000, false);

    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_OK);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(out.sizes, (std::vector<size_t>{ 4096, 4096, 1808 }));
    /* the next stage sent each at once, so one own buffer served all */
    EXPECT_EQ(ctx.allocated, 1);
    EXPECT_EQ(out.bufs[2], out.bufs[0]);
    EXPECT_TRUE(out.bufs[0]->recycled);
    EXPECT_FALSE(out.bufs[0]->in_file);
}

TEST_F(OutputChain, TheLastBufferGetsABufferOfItsOwnSize)
{
    struct {
        size_t               size;
        std::vector<size_t>  sizes;
        hlv_int_t            rc;
    } cases[] = {
        { 5000, { 5000 }, HLV_OK },              /* below 4096 + 1024 */
        { 6000, { 4096 }, HLV_AGAIN },           /* the rest waits */
    };

    for (auto &tc : cases) {
        hlv_output_chain_ctx_t  c = ctx;
        sink                    s;

        s.consume = false;
        c.filter_ctx = &s;

        std::string   data = pattern(tc.size);
        hlv_chain_t  *in = file_buf(file(data), 0, tc.size);

        EXPECT_EQ(hlv_output_chain(&c, in), tc.rc) << tc.size;
        EXPECT_EQ(s.sizes, tc.sizes) << tc.size;

        if (tc.rc == HLV_AGAIN) {
            /* once the next stage has sent the buffer it is reused */
            s.bufs[0]->pos = s.bufs[0]->last;
            EXPECT_EQ(hlv_output_chain(&c, NULL), HLV_OK);
            EXPECT_EQ(s.sizes, (std::vector<size_t>{ 4096, 1904 }));
            EXPECT_EQ(s.bufs[1], s.bufs[0]);
            EXPECT_EQ(c.allocated, 1);
            EXPECT_EQ(s.data, data);
            EXPECT_TRUE(s.bufs[1]->last_buf);
        } else {
            EXPECT_FALSE(s.bufs[0]->recycled);
            EXPECT_TRUE(s.bufs[0]->last_buf);
        }
    }
}

TEST_F(OutputChain, ReadOnlyMemoryIsCopiedWhenTheNextStageChangesIt)
{
    ctx.need_in_temp = 1;
    ctx.bufs.num = 4;

    hlv_chain_t  *in = mem_buf(std::string(100, 'm'), true);

    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_OK);
    ASSERT_EQ(out.bufs.size(), 1u);
    EXPECT_NE(out.bufs[0], in->buf);
    EXPECT_TRUE(out.bufs[0]->temporary);
    EXPECT_FALSE(out.bufs[0]->recycled);
    EXPECT_EQ(out.bufs[0]->end - out.bufs[0]->start, 100);
    EXPECT_EQ(out.data, std::string(100, 'm'));

    /* changeable memory passes as it is */
    hlv_chain_t  *t = mem_buf("temp", false);
    EXPECT_EQ(hlv_output_chain(&ctx, t), HLV_OK);
    EXPECT_EQ(out.bufs.back(), t->buf);
}

TEST_F(OutputChain, ReadsNoMoreOfAFileThanTheReaderMayTake)
{
    std::string  data = pattern(30000);

    ctx.bufs.num = 2;
    ctx.bufs.size = 16384;
    ctx.read_ahead = sink_read_ahead;

    /* nothing may be taken: nothing is read, no buffer is made */
    out.budgets = { 0 };
    hlv_chain_t  *in = file_buf(file(data), 0, 30000);
    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_AGAIN);
    EXPECT_EQ(out.calls, (std::vector<std::string>{ "null" }));
    EXPECT_EQ(ctx.allocated, 0);

    /* 100 bytes: read into a buffer of one page, not of 16k */
    out.budgets = { 100, 0 };
    out.asked = 0;
    EXPECT_EQ(hlv_output_chain(&ctx, NULL), HLV_AGAIN);
    ASSERT_EQ(out.sizes, (std::vector<size_t>{ 100 }));
    EXPECT_EQ(out.bufs[0]->end - out.bufs[0]->start, 4096);

    /* the budget is asked again after each pass; the small buffer serves
     * while the reader takes no more than it holds, then gives way to a
     * whole one */
    out.budgets = { 3000, 1 << 30 };
    out.asked = 0;
    EXPECT_EQ(hlv_output_chain(&ctx, NULL), HLV_OK);
    EXPECT_EQ(out.sizes, (std::vector<size_t>{ 100, 3000, 16384, 10516 }));
    EXPECT_EQ(out.bufs[1], out.bufs[0]);
    EXPECT_EQ(out.bufs[2]->end - out.bufs[2]->start, 16384);
    EXPECT_EQ(ctx.allocated, 1);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(out.asked, 3u);
}

TEST_F(OutputChain, AllOwnBuffersBusyIsAgain)
{
    out.consume = false;

    hlv_chain_t  *in = file_buf(file(pattern(9000)), 0, 9000, false);

    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_AGAIN);
    EXPECT_EQ(out.sizes, (std::vector<size_t>{ 4096 }));
    /* pushing again only hands the next stage a null chain */
    EXPECT_EQ(hlv_output_chain(&ctx, NULL), HLV_AGAIN);
    EXPECT_EQ(out.calls, (std::vector<std::string>{ "m", "null" }));
}

TEST_F(OutputChain, MalformedBuffers)
{
    hlv_chain_t  *zero = mem_buf("", false, false);
    hlv_chain_t  *good = mem_buf("ok", false);

    zero->next = good;

    /* a zero-size buffer that marks nothing is dropped */
    EXPECT_EQ(hlv_output_chain(&ctx, zero), HLV_OK);
    EXPECT_EQ(out.bufs, (std::vector<hlv_buf_t *>{ good->buf }));
    EXPECT_NE(tl.text.find("[alert]"), std::string::npos);
    EXPECT_NE(tl.text.find("zero size buf in output t:1 r:0 f:0 "),
              std::string::npos);

    hlv_chain_t  *first = mem_buf("ab", false, false);
    hlv_chain_t  *neg = mem_buf("xy", false);
    neg->buf->last = neg->buf->pos - 1;
    first->next = neg;
    EXPECT_EQ(hlv_output_chain(&ctx, first), HLV_ERROR);
    EXPECT_NE(tl.text.find("negative size buf in output "),
              std::string::npos);
}

TEST_F(OutputChain, AShortReadFailsTheCopy)
{
    hlv_chain_t  *in = file_buf(file(pattern(1000)), 0, 3000);

    EXPECT_EQ(hlv_output_chain(&ctx, in), HLV_ERROR);
    EXPECT_NE(tl.text.find("pread() read only 1000 of 3000 from \""),
              std::string::npos) << tl.text;
}

/*
 * Direct I/O: the head up to the next aligned offset and a tail shorter
 * than an own buffer are read into plain pool memory, so direct I/O is
 * off for those reads; an aligned run goes into aligned own buffers.
 */
TEST_F(OutputChain, DirectIoHeadsAndTailsAreReadWithDirectIoOff)
{
    struct {
        off_t                from, to;
        std::vector<size_t>  sizes;
    } cases[] = {
        { 1000, 5000, { 24, 3976 } },      /* unaligned head, short rest */
        { 0, 5000, { 4096, 904 } },        /* aligned, then a short tail */
        { 0, 300, { 300 } },               /* shorter than one buffer */
        { 512, 8704, { 4096, 4096 } },     /* aligned all through */
    };

    std::string  data = pattern(9000);
    hlv_file_t  *f = file(data, true);

    for (auto &tc : cases) {
        hlv_output_chain_ctx_t  c = ctx;
        sink                    s;

        c.filter_ctx = &s;

        hlv_chain_t  *in = file_buf(f, tc.from, tc.to);

        EXPECT_EQ(hlv_output_chain(&c, in), HLV_OK) << tc.from << " " << tl.text;
        EXPECT_EQ(s.sizes, tc.sizes) << tc.from << "-" << tc.to;
        EXPECT_TRUE(s.data == data.substr(tc.from, tc.to - tc.from));
        EXPECT_TRUE(c.directio);

        /* direct I/O is back on for the next reader */
        EXPECT_TRUE(fcntl(f->fd, F_GETFL) & O_DIRECT);
    }

    EXPECT_EQ(tl.text.find("failed"), std::string::npos) << tl.text;
}

/* ---- the chain writer ---- */

struct ChainWriter : ::testing::Test {
    hlv_test_log             tl;
    hlv_pool_t              *pool = nullptr;
    hlv_connection_t         c{};
    hlv_event_t              rev{}, wev{};
    hlv_chain_writer_ctx_t   ctx{};
    int                      sv[2];

    static std::vector<hlv_chain_t *>  sent;
    static size_t                      take;

    static hlv_chain_t *
    send_chain(hlv_connection_t *, hlv_chain_t *in, off_t)
    {
        sent.push_back(in);

        size_t  left = take;

        for ( /* void */ ; in; in = in->next) {
            size_t  n = hlv_min((size_t) hlv_buf_size(in->buf), left);
            in->buf->pos += n;
            left -= n;

            if (hlv_buf_size(in->buf)) {
                return in;
            }
        }

        return NULL;
    }

    void SetUp() override
    {
        sent.clear();
        pool = hlv_create_pool(1024, &tl.log);
        c.read = &rev;
        c.write = &wev;
        c.log = &tl.log;
        c.send_chain = send_chain;
        wev.data = &c;
        ctx.connection = &c;
        ctx.pool = pool;
        ctx.last = &ctx.out;
        hlv_queue_init(&hlv_posted_next_events);
    }

    void TearDown() override
    {
        hlv_queue_init(&hlv_posted_next_events);
        hlv_destroy_pool(pool);
    }

    hlv_chain_t *
    buf(const char *s)
    {
        hlv_buf_t    *b = hlv_create_temp_buf(pool, strlen(s));
        hlv_chain_t  *cl = hlv_alloc_chain_link(pool);

        b->last = hlv_cpymem(b->last, s, strlen(s));
        cl->buf = b;
        cl->next = NULL;
        return cl;
    }
};

std::vector<hlv_chain_t *>  ChainWriter::sent;
size_t                      ChainWriter::take;

TEST_F(ChainWriter, QueuesSendsAndRetriesNextTurn)
{
    /* nothing queued and nothing buffered: no send at all */
    EXPECT_EQ(hlv_chain_writer(&ctx, NULL), HLV_OK);
    EXPECT_TRUE(sent.empty());

    hlv_chain_t  *a = buf("hello"), *b = buf("world");
    a->next = b;

    /* the socket takes 7 of 10 while still writable: retry next turn */
    take = 7;
    wev.ready = 1;
    EXPECT_EQ(hlv_chain_writer(&ctx, a), HLV_AGAIN);
    EXPECT_TRUE(wev.posted);
    EXPECT_FALSE(hlv_queue_empty(&hlv_posted_next_events));
    ASSERT_NE(ctx.out, nullptr);
    EXPECT_EQ(ctx.out->buf, b->buf);
    EXPECT_EQ(ctx.out->next, nullptr);

    /* a zero-size buffer is reported and skipped */
    take = 100;
    hlv_chain_t  *z = buf("");
    EXPECT_EQ(hlv_chain_writer(&ctx, z), HLV_OK);
    EXPECT_NE(tl.text.find("zero size buf in chain writer t:1 "),
              std::string::npos);
    EXPECT_EQ(ctx.out, nullptr);
    EXPECT_EQ(ctx.last, &ctx.out);

    /* lower stages holding data keep the writer busy */
    c.buffered = HLV_SSL_BUFFERED;
    EXPECT_EQ(hlv_chain_writer(&ctx, NULL), HLV_AGAIN);
}


/* ---- the small chain operations ---- */

TEST_F(OutputChain, UpdateChainsReleasesForeignLinksAndRecyclesOwnEmptyBufs)
{
    int           other;
    hlv_chain_t  *foreign = mem_buf("held", false);
    hlv_chain_t  *empty = mem_buf("sent", false);
    hlv_chain_t  *full = mem_buf("data", false);
    hlv_chain_t  *after = mem_buf("", false);

    foreign->buf->tag = &other;          /* someone else's, still with data */
    empty->buf->tag = &tag;
    full->buf->tag = &tag;
    after->buf->tag = &tag;

    /* an own buffer sent up to its end: rewound to its start */
    empty->buf->pos = empty->buf->last;

    hlv_chain_t  *free = NULL, *busy = foreign, *out = empty;
    empty->next = full;
    full->next = after;

    pool->chain = NULL;

    hlv_chain_update_chains(pool, &free, &busy, &out, &tag);

    EXPECT_EQ(out, nullptr);

    /* the foreign link went back to the pool whatever its size */
    EXPECT_EQ(pool->chain, foreign);

    /* the own empty buffer is on free, rewound */
    ASSERT_EQ(free, empty);
    EXPECT_EQ(free->next, nullptr);
    EXPECT_EQ(empty->buf->pos, empty->buf->start);
    EXPECT_EQ(empty->buf->last, empty->buf->start);

    /* the first own buffer with data stops the walk */
    EXPECT_EQ(busy, full);
    EXPECT_EQ(full->next, after);
}

TEST_F(OutputChain, UpdateSentConsumesWholeBuffersAndAdvancesThePartialOne)
{
    hlv_chain_t  *flush = mem_buf("", false);
    hlv_chain_t  *a = mem_buf("0123", false);
    hlv_chain_t  *b = mem_buf("456789", false);

    /* a marker without data in front */
    flush->buf->temporary = 0;
    flush->buf->flush = 1;
    flush->next = a;
    a->next = b;

    /* nothing sent: the first buffer with data */
    EXPECT_EQ(hlv_chain_update_sent(flush, 0), a);

    /* exactly the first buffer: the second is where the rest begins */
    EXPECT_EQ(hlv_chain_update_sent(flush, 4), b);
    EXPECT_EQ(a->buf->pos, a->buf->last);
    EXPECT_EQ(b->buf->pos, b->buf->start);

    /* into the second: advanced, file range too */
    hlv_file_t  *f = file(pattern(100));
    b->buf->in_file = 1;
    b->buf->file = f;
    b->buf->file_pos = 10;
    b->buf->file_last = 16;

    EXPECT_EQ(hlv_chain_update_sent(b, 2), b);
    EXPECT_EQ(b->buf->pos, b->buf->start + 2);
    EXPECT_EQ(b->buf->file_pos, 12);

    EXPECT_EQ(hlv_chain_update_sent(b, 4), nullptr);
    EXPECT_EQ(b->buf->pos, b->buf->last);
    EXPECT_EQ(b->buf->file_pos, 16);
}

TEST_F(OutputChain, CoalescedFileRangesStopAtTheLimitPageOrFile)
{
    ASSERT_EQ(hlv_pagesize, 4096u);

    hlv_file_t  *f = file(pattern(20000));
    hlv_file_t  *g = file(pattern(20000));

    struct {
        const char                        *what;
        std::vector<std::pair<int, off_t>>  ranges;   /* file (0 f, 1 g), length */
        off_t                              limit;
        off_t                              total;
        size_t                             left;      /* index of *in after */
    } cases[] = {
        /* the page boundary at 4096 lies beyond the third range */
        { "three adjacent", { {0, 1000}, {0, 1000}, {0, 1000} }, 2500, 2500, 2 },
        { "all of them", { {0, 1000}, {0, 1000}, {0, 1000} }, 10000, 3000, 3 },
        /* rounded up to the page boundary inside the range */
        { "one long", { {0, 10000} }, 5000, 8192, 0 },
        { "two files", { {0, 1000}, {1, 1000} }, 10000, 1000, 1 },
    };

    for (auto &tc : cases) {
        std::vector<hlv_chain_t *>  links;
        off_t                       pos[2] = { 0, 0 };

        for (auto &r : tc.ranges) {
            links.push_back(file_buf(r.first ? g : f, pos[r.first],
                                     pos[r.first] + r.second, false));
            pos[r.first] += r.second;

            if (links.size() > 1) {
                links[links.size() - 2]->next = links.back();
            }
        }

        hlv_chain_t  *in = links[0];

        EXPECT_EQ(hlv_chain_coalesce_file(&in, tc.limit), tc.total) << tc.what;
        EXPECT_EQ(in, tc.left < links.size() ? links[tc.left] : nullptr)
            << tc.what;
    }

    /* a range that does not start where the previous one ended */
    hlv_chain_t  *a = file_buf(f, 0, 1000, false);
    hlv_chain_t  *b = file_buf(f, 2000, 3000, false);
    a->next = b;

    hlv_chain_t  *in = a;
    EXPECT_EQ(hlv_chain_coalesce_file(&in, 10000), 1000);
    EXPECT_EQ(in, b);
}

TEST_F(OutputChain, AddCopySharesBuffersAndChainOfBufsCutsOneBlock)
{
    hlv_chain_t  *a = mem_buf("a", false), *b = mem_buf("b", false);
    a->next = b;

    hlv_chain_t  *chain = mem_buf("x", false);

    ASSERT_EQ(hlv_chain_add_copy(pool, &chain, a), HLV_OK);
    ASSERT_NE(chain->next, nullptr);
    EXPECT_NE(chain->next, a);                 /* new links ... */
    EXPECT_EQ(chain->next->buf, a->buf);       /* ... to the same buffers */
    ASSERT_NE(chain->next->next, nullptr);
    EXPECT_EQ(chain->next->next->buf, b->buf);
    EXPECT_EQ(chain->next->next->next, nullptr);

    hlv_bufs_t    bufs = { 3, 100 };
    hlv_chain_t  *cl = hlv_create_chain_of_bufs(pool, &bufs);

    for (int i = 0; i < 3; i++) {
        ASSERT_NE(cl, nullptr);
        EXPECT_TRUE(cl->buf->temporary);
        EXPECT_EQ(cl->buf->end - cl->buf->start, 100);
        EXPECT_EQ(cl->buf->pos, cl->buf->start);
        EXPECT_EQ(cl->buf->last, cl->buf->start);

        if (cl->next) {
            EXPECT_EQ(cl->next->buf->start, cl->buf->end);
        }

        cl = cl->next;
    }

    EXPECT_EQ(cl, nullptr);
}

} // namespace
