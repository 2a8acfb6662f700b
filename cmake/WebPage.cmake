# The web page in a native build (QUORVEL_BUILD_WEB, on in the package preset): the web preset's
# build runs as a sub-build with emscripten in <build>/web, and the page's static files go to
# share/quorvel-loader/web with the command line (component cli). The sub-build has no tests.
# A page built and tested already from these sources (scripts/test hands check-packages the web
# preset's build/web/site): installed as it is, without building it with emscripten a second time.
set(QUORVEL_WEB_PREBUILT_SITE "" CACHE PATH
    "The web page's files built already (a web preset's <build>/site); empty: built here")
if(QUORVEL_WEB_PREBUILT_SITE)
    if(NOT EXISTS ${QUORVEL_WEB_PREBUILT_SITE}/index.html)
        message(FATAL_ERROR "QUORVEL_WEB_PREBUILT_SITE: no web page in ${QUORVEL_WEB_PREBUILT_SITE}")
    endif()
    install(DIRECTORY ${QUORVEL_WEB_PREBUILT_SITE}/
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quorvel-loader/web COMPONENT cli)
    return()
endif()

include(ExternalProject)

set(QUORVEL_WEB_BUILD_DIR ${CMAKE_BINARY_DIR}/web)
ExternalProject_Add(quorvel_web
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${QUORVEL_WEB_BUILD_DIR}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-emscripten.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DQUORVEL_BUILD_TESTS=OFF
        -DQUORVEL_WARNINGS_AS_ERRORS=${QUORVEL_WARNINGS_AS_ERRORS}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target quorvel_web_site
    INSTALL_COMMAND ""
    # The page's files are not known to this build: the sub-build decides what is out of date.
    BUILD_ALWAYS ON)

install(DIRECTORY ${QUORVEL_WEB_BUILD_DIR}/site/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quorvel-loader/web COMPONENT cli)
