# quorvel_sign(FILE...): runs sign-windows.sh on the files. When it fails, its details are shown
# and the error CPack stops on is the cause it names in its last line (a wrong password, say),
# not only that a command failed.
function(quorvel_sign)
    execute_process(COMMAND bash ${CPACK_QUORVEL_SIGN_SCRIPT} ${ARGN}
                    RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(status EQUAL 0)
        return()
    endif()
    string(STRIP "${errors}" errors)
    string(FIND "${errors}" "\n" last_break REVERSE)
    if(last_break EQUAL -1)
        set(cause "${errors}")
    else()
        string(SUBSTRING "${errors}" 0 ${last_break} details)
        math(EXPR last_break "${last_break} + 1")
        string(SUBSTRING "${errors}" ${last_break} -1 cause)
        message(NOTICE "${details}")
    endif()
    if(cause STREQUAL "")
        set(cause "sign-windows.sh failed (${status}) and said nothing")
    endif()
    message(FATAL_ERROR "${cause}")
endfunction()
