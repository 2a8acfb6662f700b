# CPack post-build script of the Windows build: signs the installer it has just made, before
# CPack copies it out and writes its checksum. Nothing without a certificate in the environment.
if("$ENV{QUORVEL_SIGN_PKCS12}" STREQUAL "")
    return()
endif()
set(installers ${CPACK_PACKAGE_FILES})
list(FILTER installers INCLUDE REGEX "\\.exe$")
if(installers)
    include(${CMAKE_CURRENT_LIST_DIR}/SignRun.cmake)
    quorvel_sign(${installers})
endif()
