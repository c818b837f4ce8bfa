#include <hlv_config.h>
#include <hlv_core.h>


static int
hlv_fionbio(hlv_socket_t s, int nb)
{
    return ioctl(s, FIONBIO, &nb);
}


int
hlv_nonblocking(hlv_socket_t s)
{
    return hlv_fionbio(s, 1);
}


int
hlv_blocking(hlv_socket_t s)
{
    return hlv_fionbio(s, 0);
}


static int
hlv_tcp_cork(hlv_socket_t s, int cork)
{
    return setsockopt(s, IPPROTO_TCP, TCP_CORK, (const void *) &cork,
                      sizeof(int));
}


int
hlv_tcp_nopush(hlv_socket_t s)
{
    return hlv_tcp_cork(s, 1);
}


int
hlv_tcp_push(hlv_socket_t s)
{
    return hlv_tcp_cork(s, 0);
}
