# Generated files of the build: build details and paths, and the module table.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
                OUTPUT_VARIABLE HLV_CC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" HLV_COMPILER "${HLV_CC_VERSION}")
string(REGEX REPLACE "^[^ ]+ \\((.*)\\) ([0-9.]+).*$" "gcc \\2 (\\1)" HLV_COMPILER_ID "${HLV_COMPILER}")
if(HLV_COMPILER_ID STREQUAL HLV_COMPILER)
    set(HLV_COMPILER_ID "${HLV_COMPILER}")
endif()
set(HLV_COMPILER "${HLV_COMPILER_ID}")

file(STRINGS ${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h HLV_SSL_TEXT_LINE
     REGEX "define OPENSSL_VERSION_TEXT")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" HLV_SSL_TEXT "${HLV_SSL_TEXT_LINE}")
if(HLV_SSL_TEXT STREQUAL "")
    set(HLV_SSL_TEXT "OpenSSL ${OPENSSL_VERSION}")
endif()

# the manifest's rows by kind: what the program links in, in table order,
# and what is built apart
set(HLV_LINKED_MODULES "")
set(HLV_LOADABLE_MODULES "")
set(HLV_MODULE_SOURCES "")
foreach(m ${HLV_MODULES})
    list(APPEND HLV_MODULE_SOURCES ${HLV_MODULE_SOURCES_${m}})
    if(HLV_MODULE_KIND_${m} STREQUAL "dynamic")
        list(APPEND HLV_LOADABLE_MODULES ${m})
    else()
        list(APPEND HLV_LINKED_MODULES ${m})
    endif()
endforeach()
list(REMOVE_DUPLICATES HLV_MODULE_SOURCES)

set(HLV_CONFIGURE "--prefix=${HLV_PREFIX} --sbin-path=${HLV_SBIN_PATH} --conf-path=${HLV_CONF_PATH} --pid-path=${HLV_PID_PATH} --lock-path=${HLV_LOCK_PATH} --error-log-path=${HLV_ERROR_LOG_PATH} --http-log-path=${HLV_HTTP_LOG_PATH} --modules-path=${HLV_MODULES_PATH}")
foreach(m ${HLV_MODULES})
    string(REGEX REPLACE "^hlv_" "" opt ${m})
    if(HLV_MODULE_KIND_${m} STREQUAL "optional")
        string(APPEND HLV_CONFIGURE " --with-${opt}")
    elseif(HLV_MODULE_KIND_${m} STREQUAL "dynamic")
        string(APPEND HLV_CONFIGURE " --with-${opt}=dynamic")
    endif()
endforeach()
if(HLV_SANITIZE)
    string(APPEND HLV_CONFIGURE " --with-sanitizer")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_auto_config.h.in ${HLV_OBJS}/hlv_auto_config.h @ONLY)

# The module table of the program and the header declaring its module
# objects; a loadable module gets a table of its own.
set(HLV_MODULE_EXTERNS "")
set(HLV_MODULE_ENTRIES "")
set(HLV_MODULE_NAME_ENTRIES "")
foreach(m ${HLV_LINKED_MODULES})
    string(APPEND HLV_MODULE_EXTERNS "extern hlv_module_t  ${m};\n")
    string(APPEND HLV_MODULE_ENTRIES "    &${m},\n")
    string(APPEND HLV_MODULE_NAME_ENTRIES "    (char *) \"${m}\",\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_modules.h.in ${HLV_OBJS}/hlv_modules.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_modules.cpp.in ${HLV_OBJS}/hlv_modules.cpp @ONLY)

foreach(m ${HLV_LOADABLE_MODULES})
    set(HLV_MODULE_EXTERNS "extern hlv_module_t  ${m};\n")
    set(HLV_MODULE_ENTRIES "    &${m},\n")
    set(HLV_MODULE_NAME_ENTRIES "    (char *) \"${m}\",\n")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_modules.cpp.in
                   ${HLV_OBJS}/modules/${m}_modules.cpp @ONLY)
endforeach()
