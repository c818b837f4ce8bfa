# cmake -DCXX= -DFLAGS=a|b -DFIRST=x.h|y.h -DHEADER=h.h -DEXPECT=ok|stop
#       [-DCHIEF=c.h] -DOUT=dir -P check_header.cmake

string(REPLACE "|" ";" FLAGS "${FLAGS}")
string(REPLACE "|" ";" FIRST "${FIRST}")

string(MAKE_C_IDENTIFIER "${HEADER}_${EXPECT}" tu)
set(tu ${OUT}/${tu}.cpp)
set(text "")
foreach(h ${FIRST})
    string(APPEND text "#include <${h}>\n")
endforeach()
string(APPEND text "#include <${HEADER}>\n")
file(WRITE ${tu} "${text}")

execute_process(COMMAND ${CXX} ${FLAGS} ${tu}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(EXPECT STREQUAL "ok")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${HEADER} does not compile after ${FIRST}:\n${out}")
    endif()
    return()
endif()

if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiles without ${CHIEF}")
endif()
string(REGEX MATCHALL "error:[^\n]*" errors "${out}")
list(LENGTH errors n)
list(GET errors 0 first_error)
# the message and the stop after it, nothing else
if(NOT n EQUAL 2 OR NOT first_error MATCHES "#error \"include .*<${CHIEF}> before <${HEADER}>\"")
    message(FATAL_ERROR "${HEADER} without ${CHIEF} does not stop at one clear message:\n${out}")
endif()
