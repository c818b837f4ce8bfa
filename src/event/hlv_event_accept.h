/*
 * Declares the accept side of the event core: the listening handler and the set-up steps it is
 * built from, the switching of listening events with or without the accept mutex, and the clean-up
 * and log helpers.
 */
#ifndef HLV_EVENT_ACCEPT_H_INCLUDED_
#define HLV_EVENT_ACCEPT_H_INCLUDED_

#ifndef HLV_EVENT_H_INCLUDED_
#error "include <hlv_config.h>, <hlv_core.h> and <hlv_event.h> before <hlv_event_accept.h>"
#include <the build stops at the error above>
#endif

HLV_C_BEGIN

void hlv_event_accept(hlv_event_t *ev);
hlv_int_t hlv_trylock_accept_mutex(hlv_cycle_t *cycle);
hlv_int_t hlv_enable_accept_events(hlv_cycle_t *cycle);
hlv_int_t hlv_disable_accept_events(hlv_cycle_t *cycle, hlv_uint_t all);
u_char *hlv_accept_log_error(hlv_log_t *log, u_char *buf, size_t len);
void hlv_close_accepted_connection(hlv_connection_t *c);
hlv_event_conf_t *hlv_event_accept_begin(hlv_event_t *ev);
hlv_int_t hlv_event_setup_accepted(hlv_connection_t *c, hlv_listening_t *ls,
    struct sockaddr *sockaddr, socklen_t socklen);

HLV_C_END

#endif /* HLV_EVENT_ACCEPT_H_INCLUDED_ */
