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

set(HLV_CONFIGURE "--prefix=${HLV_PREFIX} --sbin-path=${HLV_SBIN_PATH} --conf-path=${HLV_CONF_PATH} --pid-path=${HLV_PID_PATH} --lock-path=${HLV_LOCK_PATH} --error-log-path=${HLV_ERROR_LOG_PATH} --http-log-path=${HLV_HTTP_LOG_PATH} --modules-path=${HLV_MODULES_PATH}")
foreach(m ${HLV_OPTIONAL_MODULES})
    string(APPEND HLV_CONFIGURE " --with-${m}")
endforeach()
foreach(m ${HLV_DYNAMIC_MODULES})
    string(APPEND HLV_CONFIGURE " --with-${m}=dynamic")
endforeach()
if(HLV_SANITIZE)
    string(APPEND HLV_CONFIGURE " --with-sanitizer")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_auto_config.h.in ${HLV_OBJS}/hlv_auto_config.h @ONLY)

set(HLV_MODULE_EXTERNS "")
set(HLV_MODULE_ENTRIES "")
set(HLV_MODULE_NAME_ENTRIES "")
foreach(m ${HLV_MODULES})
    string(APPEND HLV_MODULE_EXTERNS "extern hlv_module_t ${m};\n")
    string(APPEND HLV_MODULE_ENTRIES "    &${m},\n")
    string(APPEND HLV_MODULE_NAME_ENTRIES "    (char *) \"${m}\",\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/hlv_modules.cpp.in ${HLV_OBJS}/hlv_modules.cpp @ONLY)
