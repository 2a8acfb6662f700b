# CPack pre-build script of the Windows build: signs the staged programs and libraries (after
# stripping, before they are packed), so the zip and the installer carry signed files. Without a
# certificate in the environment the files stay unsigned, as the configure step said.
if("$ENV{QUORVEL_SIGN_PKCS12}" STREQUAL "")
    if(CPACK_QUORVEL_SIGN_CONFIGURED)
        message(FATAL_ERROR "the build was configured to sign, but QUORVEL_SIGN_PKCS12 is not set now")
    endif()
    return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll")
list(SORT staged)
if(staged)
    include(${CMAKE_CURRENT_LIST_DIR}/SignRun.cmake)
    quorvel_sign(${staged})
endif()
