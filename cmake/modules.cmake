# The module manifest: the one list of halvo's modules.
#
# A row is
#
#     hlv_module(NAME KIND SOURCE...)
#
#   NAME    the module object (an hlv_module_t) as the code names it
#   KIND    static    linked into the program, in its module table
#           optional  the same, and named on the configure line of -V
#                     ("--with-http_foo_module")
#           dynamic   built as objs/modules/NAME.so for load_module, with
#                     its own hlv_modules and hlv_module_names; not linked
#                     into the program, not in its table
#   SOURCE  the files below src/ that make up the module; at least its own
#
# Adding a module is adding its row, in its place below, and nothing else:
# the module table (objs/hlv_modules.cpp) and the header declaring every
# module object of the program (objs/hlv_modules.h, which hlv_core.h brings
# in) are generated from these rows, and only src/core, src/os and src/event
# are globbed, so every other source is compiled because a row names it (the
# HTTP core's shared files go in the row of the module that needs them
# first, hlv_http_module or hlv_http_core_module).
#
# The order of the rows is the module table's order, and it is fixed:
# configuration hooks run in it, directive lookup walks it and filters
# install themselves in it, so the filter chains run in its reverse. The
# comments below hold the places of the modules still to come.
#
# One module object per file, the file named after it
# (src/http/modules/hlv_http_gzip_filter_module.cpp), its configuration
# structures private to it unless another module reads them. The exceptions:
# the core runtime's own modules live beside what they configure
# (hlv_errlog_module in hlv_log.cpp, hlv_conf_module in hlv_conf_file.cpp,
# hlv_regex_module in hlv_regex.cpp), and the events block's two modules,
# which share its configuration, are both in hlv_event.cpp.

set(HLV_MODULES "")

function(hlv_module name kind)
    if(NOT kind MATCHES "^(static|optional|dynamic)$")
        message(FATAL_ERROR "module ${name}: kind \"${kind}\" is not static, optional or dynamic")
    endif()
    if(name IN_LIST HLV_MODULES)
        message(FATAL_ERROR "module ${name} is listed twice")
    endif()
    if(ARGC LESS 3)
        message(FATAL_ERROR "module ${name} names no source")
    endif()
    set(srcs "")
    foreach(s ${ARGN})
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${s})
            message(FATAL_ERROR "module ${name}: no such source ${s}")
        endif()
        list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
    endforeach()
    set(HLV_MODULES ${HLV_MODULES} ${name} PARENT_SCOPE)
    set(HLV_MODULE_KIND_${name} ${kind} PARENT_SCOPE)
    set(HLV_MODULE_SOURCES_${name} ${srcs} PARENT_SCOPE)
endfunction()


# core
hlv_module(hlv_core_module          static  src/core/hlv_core_module.cpp)
hlv_module(hlv_errlog_module        static  src/core/hlv_log.cpp)
hlv_module(hlv_conf_module          static  src/core/hlv_conf_file.cpp)
hlv_module(hlv_openssl_module       static  src/event/hlv_event_openssl.cpp
                                            src/event/hlv_event_openssl_session_cache.cpp
                                            src/event/hlv_event_openssl_getters.cpp
                                            src/event/hlv_event_openssl_stapling.cpp)
hlv_module(hlv_regex_module         static  src/core/hlv_regex.cpp)

# event
hlv_module(hlv_events_module        static  src/event/hlv_event.cpp)
hlv_module(hlv_event_core_module    static  src/event/hlv_event.cpp)
hlv_module(hlv_epoll_module         static  src/event/modules/hlv_epoll_module.cpp)

# http
hlv_module(hlv_http_module          static  src/http/hlv_http.cpp
                                            src/http/hlv_http_variables.cpp
                                            src/http/hlv_http_script.cpp
                                            src/http/hlv_http_parse.cpp
                                            src/http/hlv_http_request.cpp
                                            src/http/hlv_http_request_body.cpp)
hlv_module(hlv_http_core_module     static  src/http/hlv_http_core_module.cpp
                                            src/http/hlv_http_core_phases.cpp
                                            src/http/hlv_http_util.cpp
                                            src/http/hlv_http_special_response.cpp
                                            src/http/hlv_http_internal_redirect.cpp)
hlv_module(hlv_http_log_module      static  src/http/modules/hlv_http_log_module.cpp)
hlv_module(hlv_http_upstream_module static  src/http/hlv_http_upstream_module.cpp
                                            src/http/hlv_http_upstream.cpp
                                            src/http/hlv_http_upstream_conf.cpp
                                            src/http/hlv_http_upstream_headers.cpp
                                            src/http/hlv_http_upstream_relay.cpp
                                            src/http/hlv_http_upstream_round_robin.cpp
                                            src/http/hlv_http_upstream_ssl.cpp
                                            src/http/hlv_http_file_cache.cpp
                                            src/http/hlv_http_upstream_cache.cpp)
hlv_module(hlv_http_v2_module       static  src/http/v2/hlv_http_v2_module.cpp
                                            src/http/v2/hlv_http_v2_connection.cpp
                                            src/http/v2/hlv_http_v2_stream.cpp
                                            src/http/v2/hlv_http_v2_reader.cpp
                                            src/http/v2/hlv_http_v2_control.cpp
                                            src/http/v2/hlv_http_v2_headers.cpp
                                            src/http/v2/hlv_http_v2_request.cpp
                                            src/http/v2/hlv_http_v2_body.cpp
                                            src/http/v2/hlv_http_v2_table.cpp
                                            src/http/v2/hlv_http_v2_encode.cpp
                                            src/http/hlv_http_huff_decode.cpp
                                            src/http/hlv_http_huff_encode.cpp)

# http modules
hlv_module(hlv_http_static_module   static  src/http/modules/hlv_http_static_module.cpp)
hlv_module(hlv_http_gzip_static_module static  src/http/modules/hlv_http_gzip_static_module.cpp)
hlv_module(hlv_http_autoindex_module static  src/http/modules/hlv_http_autoindex_module.cpp)
hlv_module(hlv_http_index_module    static  src/http/modules/hlv_http_index_module.cpp)
hlv_module(hlv_http_mirror_module   static  src/http/modules/hlv_http_mirror_module.cpp)
hlv_module(hlv_http_try_files_module static  src/http/modules/hlv_http_try_files_module.cpp)
hlv_module(hlv_http_auth_basic_module static  src/http/modules/hlv_http_auth_basic_module.cpp)
hlv_module(hlv_http_access_module   static  src/http/modules/hlv_http_access_module.cpp)
hlv_module(hlv_http_limit_conn_module static  src/http/modules/hlv_http_limit_conn_module.cpp)
hlv_module(hlv_http_limit_req_module  static  src/http/modules/hlv_http_limit_req_module.cpp)
hlv_module(hlv_http_geo_module       static  src/http/modules/hlv_http_geo_module.cpp)
hlv_module(hlv_http_map_module       static  src/http/modules/hlv_http_map_module.cpp)
hlv_module(hlv_http_split_clients_module static  src/http/modules/hlv_http_split_clients_module.cpp)
hlv_module(hlv_http_referer_module   static  src/http/modules/hlv_http_referer_module.cpp)
hlv_module(hlv_http_rewrite_module   static  src/http/modules/hlv_http_rewrite_module.cpp)
hlv_module(hlv_http_ssl_module       static  src/http/modules/hlv_http_ssl_module.cpp)
hlv_module(hlv_http_proxy_module     static  src/http/modules/hlv_http_proxy_module.cpp src/http/modules/hlv_http_proxy_rewrite.cpp)
hlv_module(hlv_http_fastcgi_module  static  src/http/modules/hlv_http_fastcgi_module.cpp
                                            src/http/modules/hlv_http_cgi.cpp)
hlv_module(hlv_http_uwsgi_module    static  src/http/modules/hlv_http_uwsgi_module.cpp)
hlv_module(hlv_http_scgi_module     static  src/http/modules/hlv_http_scgi_module.cpp)
hlv_module(hlv_http_grpc_module      static  src/http/modules/hlv_http_grpc_module.cpp)
hlv_module(hlv_http_memcached_module static  src/http/modules/hlv_http_memcached_module.cpp)
hlv_module(hlv_http_empty_gif_module static  src/http/modules/hlv_http_empty_gif_module.cpp)
hlv_module(hlv_http_browser_module   static  src/http/modules/hlv_http_browser_module.cpp)
hlv_module(hlv_http_mp4_module      static  src/http/modules/hlv_http_mp4_module.cpp)
hlv_module(hlv_http_upstream_hash_module static  src/http/modules/hlv_http_upstream_hash_module.cpp)
hlv_module(hlv_http_upstream_ip_hash_module static  src/http/modules/hlv_http_upstream_ip_hash_module.cpp)
hlv_module(hlv_http_upstream_least_conn_module static  src/http/modules/hlv_http_upstream_least_conn_module.cpp)
hlv_module(hlv_http_upstream_random_module static  src/http/modules/hlv_http_upstream_random_module.cpp)
hlv_module(hlv_http_upstream_keepalive_module static  src/http/modules/hlv_http_upstream_keepalive_module.cpp)
hlv_module(hlv_http_upstream_zone_module static  src/http/modules/hlv_http_upstream_zone_module.cpp)

# http filters: the chains run from the bottom row up
hlv_module(hlv_http_write_filter_module static  src/http/hlv_http_write_filter_module.cpp)
hlv_module(hlv_http_header_filter_module static  src/http/hlv_http_header_filter_module.cpp)
hlv_module(hlv_http_chunked_filter_module static  src/http/modules/hlv_http_chunked_filter_module.cpp)
hlv_module(hlv_http_v2_filter_module static  src/http/v2/hlv_http_v2_filter_module.cpp)
hlv_module(hlv_http_range_header_filter_module static  src/http/modules/hlv_http_range_header_filter_module.cpp)
hlv_module(hlv_http_gzip_filter_module static  src/http/modules/hlv_http_gzip_filter_module.cpp)
hlv_module(hlv_http_postpone_filter_module static  src/http/hlv_http_postpone_filter_module.cpp)
hlv_module(hlv_http_ssi_filter_module static  src/http/modules/hlv_http_ssi_filter_module.cpp)
hlv_module(hlv_http_charset_filter_module static  src/http/modules/hlv_http_charset_filter_module.cpp)
hlv_module(hlv_http_addition_filter_module static  src/http/modules/hlv_http_addition_filter_module.cpp)
hlv_module(hlv_http_gunzip_filter_module static  src/http/modules/hlv_http_gunzip_filter_module.cpp)
hlv_module(hlv_http_userid_filter_module static  src/http/modules/hlv_http_userid_filter_module.cpp)
hlv_module(hlv_http_headers_filter_module static  src/http/modules/hlv_http_headers_filter_module.cpp)
hlv_module(hlv_http_copy_filter_module static  src/http/hlv_http_copy_filter_module.cpp)
hlv_module(hlv_http_range_body_filter_module static  src/http/modules/hlv_http_range_body_filter_module.cpp)
hlv_module(hlv_http_not_modified_filter_module static  src/http/modules/hlv_http_not_modified_filter_module.cpp)
