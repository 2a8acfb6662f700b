# The packages and downloads, made by `cpack` in a build tree from the install rules: on Linux two
# Debian packages (cpack --preset package), on Windows a ZIP archive. Each platform's part says
# what goes in its package.

set(CPACK_PACKAGE_NAME quorvel-loader)
set(CPACK_PACKAGE_VENDOR "the Quorvel team")
set(CPACK_PACKAGE_CONTACT "Quorvel team <loader@quorvel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://quorvel.example)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes firmware from an Intel HEX file into a Quorvel adapter")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Installed programs carry no symbol tables.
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
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Two Debian packages: the command line (no Qt) and the window, which needs the first.
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL cli)
    if(TARGET QuorvelLoader)
        list(APPEND CPACK_COMPONENTS_ALL gui)
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel team <loader@quorvel.example>")
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Dependencies come from the libraries the binaries link (dpkg-shlibdeps).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_QUORVEL_STRIP ${CMAKE_STRIP})
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripNotes.cmake)

    set(CPACK_DEBIAN_CLI_PACKAGE_NAME quorvel-loader)
    set(CPACK_DEBIAN_CLI_DESCRIPTION
        "write firmware into Quorvel adapters from the command line
quorvel-loader writes new firmware from an Intel HEX file into a Quorvel
adapter: a USB device with an FTDI USB-serial chip in front of a PIC18-type
microcontroller with a resident bootloader. It checks the file before sending
anything, brings the bootloader up with the adapter's DTR and RTS lines and
reports each block the adapter asks for again.

This package holds the command line program for scripts and production lines,
its manual page, a udev rule that gives the desktop user and the plugdev group
access to FTDI adapters, and a simulated adapter to try the program without
hardware (quorvel-loader list --simulate). It needs no window system.

The FTDI D2XX driver library is not part of it.")

    set(CPACK_DEBIAN_GUI_PACKAGE_NAME quorvel-loader-gui)
    set(CPACK_COMPONENT_GUI_DEPENDS cli)
    set(CPACK_DEBIAN_GUI_DESCRIPTION
        "write firmware into Quorvel adapters from a desktop window
QuorvelLoader is the desktop window of quorvel-loader: pick the adapter, press
Upload, choose the Intel HEX file and wait for the result, with a progress
bar and the same checks and texts as the command line.

This package holds the window program, its menu entry, icons, manual page and
AppStream metadata.")
endif()

include(CPack)
