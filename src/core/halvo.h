/*
 * Gives the program's version and the fixed names that other sources share.
 */
#ifndef HALVO_H_INCLUDED_
#define HALVO_H_INCLUDED_

#ifndef HLV_CORE_H_INCLUDED_
#error "include <hlv_config.h> and <hlv_core.h> before <halvo.h>"
#include <the build stops at the error above>
#endif

/* The number is 1 * 1000000 + 23 * 1000 + 1, matching the text "1.23.1". */
#define halvo_version      1023001
#define HALVO_VERSION      "1.23.1"
#define HALVO_VER          "halvo/" HALVO_VERSION

#define HALVO_VAR          "HALVO"
#define HLV_OLDPID_EXT     ".oldbin"

#endif /* HALVO_H_INCLUDED_ */
