#include <hlv_config.h>
#include <hlv_core.h>


hlv_buf_t *
hlv_create_temp_buf(hlv_pool_t *pool, size_t size)
{
    hlv_buf_t *b;

    b = hlv_calloc_buf(pool);
    if (b == NULL) {
        return NULL;
    }

    b->start = (u_char *) hlv_palloc(pool, size);
    if (b->start == NULL) {
        return NULL;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}


hlv_chain_t *
hlv_alloc_chain_link(hlv_pool_t *pool)
{
    hlv_chain_t  *cl;

    cl = pool->chain;

    if (cl) {
        pool->chain = cl->next;
        return cl;
    }

    cl = (hlv_chain_t *) hlv_palloc(pool, sizeof(hlv_chain_t));
    if (cl == NULL) {
        return NULL;
    }

    return cl;
}


hlv_chain_t *
hlv_create_chain_of_bufs(hlv_pool_t *pool, hlv_bufs_t *bufs)
{
    u_char       *p;
    hlv_int_t     i;
    hlv_buf_t    *b;
    hlv_chain_t  *chain, *cl, **ll;

    p = (u_char *) hlv_palloc(pool, bufs->num * bufs->size);
    if (p == NULL) {
        return NULL;
    }

    ll = &chain;

    for (i = 0; i < bufs->num; i++) {

        b = hlv_calloc_buf(pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = p;
        b->last = p;
        b->temporary = 1;

        b->start = p;
        p += bufs->size;
        b->end = p;

        cl = hlv_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;
    }

    *ll = NULL;

    return chain;
}


hlv_int_t
hlv_chain_add_copy(hlv_pool_t *pool, hlv_chain_t **chain, hlv_chain_t *in)
{
    hlv_chain_t  *cl, **ll;

    ll = chain;

    for (cl = *chain; cl; cl = cl->next) {
        ll = &cl->next;
    }

    while (in) {
        cl = hlv_alloc_chain_link(pool);
        if (cl == NULL) {
            *ll = NULL;
            return HLV_ERROR;
        }

        cl->buf = in->buf;
        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return HLV_OK;
}


hlv_chain_t *
hlv_chain_get_free_buf(hlv_pool_t *p, hlv_chain_t **free)
{
    hlv_chain_t  *cl;

    if (*free) {
        cl = *free;
        *free = cl->next;
        cl->next = NULL;
        return cl;
    }

    cl = hlv_alloc_chain_link(p);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = hlv_calloc_buf(p);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;

    return cl;
}


void
hlv_chain_update_chains(hlv_pool_t *p, hlv_chain_t **free, hlv_chain_t **busy,
    hlv_chain_t **out, hlv_buf_tag_t tag)
{
    hlv_chain_t  *cl;

    if (*out) {
        if (*busy == NULL) {
            *busy = *out;

        } else {
            for (cl = *busy; cl->next; cl = cl->next) { /* void */ }

            cl->next = *out;
        }

        *out = NULL;
    }

    while (*busy) {
        cl = *busy;

        if (cl->buf->tag != tag) {
            *busy = cl->next;
            hlv_free_chain(p, cl);
            continue;
        }

        if (hlv_buf_size(cl->buf) != 0) {
            break;
        }

        cl->buf->pos = cl->buf->start;
        cl->buf->last = cl->buf->start;

        *busy = cl->next;
        cl->next = *free;
        *free = cl;
    }
}


off_t
hlv_chain_coalesce_file(hlv_chain_t **in, off_t limit)
{
    off_t         total, size, aligned, fprev;
    hlv_fd_t      fd;
    hlv_chain_t  *cl;

    total = 0;

    cl = *in;
    fd = cl->buf->file->fd;

    do {
        size = cl->buf->file_last - cl->buf->file_pos;

        if (size > limit - total) {
            size = limit - total;

            aligned = (cl->buf->file_pos + size + hlv_pagesize - 1)
                       & ~((off_t) hlv_pagesize - 1);

            if (aligned <= cl->buf->file_last) {
                size = aligned - cl->buf->file_pos;
            }

            total += size;
            break;
        }

        total += size;
        fprev = cl->buf->file_pos + size;
        cl = cl->next;

    } while (cl
             && cl->buf->in_file
             && total < limit
             && fd == cl->buf->file->fd
             && fprev == cl->buf->file_pos);

    *in = cl;

    return total;
}


hlv_chain_t *
hlv_chain_update_sent(hlv_chain_t *in, off_t sent)
{
    off_t  size;

    for ( /* void */ ; in; in = in->next) {

        if (hlv_buf_special(in->buf)) {
            continue;
        }

        if (sent == 0) {
            break;
        }

        size = hlv_buf_size(in->buf);

        if (sent >= size) {
            sent -= size;

            if (hlv_buf_in_memory(in->buf)) {
                in->buf->pos = in->buf->last;
            }

            if (in->buf->in_file) {
                in->buf->file_pos = in->buf->file_last;
            }

            continue;
        }

        if (hlv_buf_in_memory(in->buf)) {
            in->buf->pos += (size_t) sent;
        }

        if (in->buf->in_file) {
            in->buf->file_pos += sent;
        }

        break;
    }

    return in;
}
