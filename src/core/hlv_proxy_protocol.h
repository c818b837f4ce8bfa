#ifndef HLV_PROXY_PROTOCOL_H_INCLUDED_
#define HLV_PROXY_PROTOCOL_H_INCLUDED_

#include <hlv_config.h>
#include <hlv_core.h>

#endif /* HLV_PROXY_PROTOCOL_H_INCLUDED_ */
