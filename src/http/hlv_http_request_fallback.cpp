#include <hlv_config.h>
#include <hlv_core.h>
#include <hlv_http.h>

/*
 * The table of core variables comes with the variables' runtime; until
 * it is linked in, no core variable is declared.
 */

__attribute__((weak)) hlv_http_variable_t  hlv_http_core_variables[] = {
    hlv_http_null_variable
};
