# The downloads, made by `cpack` in a build tree: on Windows a ZIP archive. Set up once here for
# every platform; each platform's part says what goes in its package.

set(CPACK_PACKAGE_NAME quorvel-loader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes firmware from an Intel HEX file into a Quorvel adapter")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    # quorvel-loader-VERSION-windows-x64.zip: one folder of that name holding the program, the
    # README and how to install FTDI's driver. Nothing of FTDI's is in it. The simulated driver
    # comes along for a first try with --simulate, in a folder of its own: beside the program it
    # would be loaded in the real driver's place.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME quorvel-loader-${PROJECT_VERSION}-windows-x64)
    install(TARGETS quorvel-loader RUNTIME DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/windows-driver.txt
            DESTINATION .)
    install(TARGETS quorvel_sim RUNTIME DESTINATION sim)
endif()

include(CPack)
