# cmake -DCXX= -DFLAGS=a|b -DSOURCE=format.cpp -DCASE=name [-DREFUSED_BY=check]
#       -P check_format.cmake

string(REPLACE "|" ";" FLAGS "${FLAGS}")

execute_process(COMMAND ${CXX} ${FLAGS} -DCASE_${CASE} ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT DEFINED REFUSED_BY)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "case ${CASE} does not build:\n${out}")
    endif()
    return()
endif()

if(rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE} builds: its format is not checked")
endif()
if(NOT out MATCHES "hlv_fmt_${REFUSED_BY}")
    message(FATAL_ERROR "case ${CASE} fails, but not in hlv_fmt_${REFUSED_BY}:\n${out}")
endif()
