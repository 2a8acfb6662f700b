# The packages and downloads, made by `cpack` in a build tree from the install rules: on Linux two
# Debian packages (cpack --preset package), on Windows a ZIP archive and an installer. Each
# platform's part says what goes in its package.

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

# Sets `result` to the executable target built as QuorvelLoader (the window) in `dir` or below,
# or to "" when the build has no window.
function(quorvel_window_target dir result)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        get_target_property(name ${target} OUTPUT_NAME)
        if(NOT name)
            set(name ${target})
        endif()
        if(type STREQUAL "EXECUTABLE" AND name STREQUAL "QuorvelLoader")
            set(${result} ${target} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir ${subdirs})
        quorvel_window_target(${subdir} found)
        if(found)
            set(${result} ${found} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${result} "" PARENT_SCOPE)
endfunction()

if(WIN32)
    # Two downloads of the same files: quorvel-loader-VERSION-windows-x64.zip, one folder of that
    # name, and quorvel-loader-VERSION-windows-x64-setup.exe, an installer into Program Files
    # with a Start-menu entry for the window and an uninstaller in Add/Remove Programs. Both hold
    # the programs, a short Windows readme, the licence and how to install FTDI's driver; nothing
    # of FTDI's is in them. The simulated driver comes along for a first try with --simulate, in a folder
    # of its own: beside the programs it would be loaded in the real driver's place. Every
    # component installed goes in (the window's target installs itself where it is defined).
    set(CPACK_GENERATOR ZIP NSIS)
    set(CPACK_MONOLITHIC_INSTALL ON)
    set(CPACK_PACKAGE_FILE_NAME quorvel-loader-${PROJECT_VERSION}-windows-x64)
    # The installer's file name gets "-setup" (CPack reads this file once per generator).
    configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackWindows.cmake.in
                   ${CMAKE_BINARY_DIR}/CPackWindows.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackWindows.cmake)
    install(TARGETS quorvel-loader RUNTIME DESTINATION .)
    # A short readme for Windows users, not the repository's README on building.
    install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-readme.txt DESTINATION . RENAME README.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-driver.txt DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
    install(TARGETS quorvel_sim RUNTIME DESTINATION sim)

    # The installer: 64-bit (a 32-bit one would install into the 32-bit Program Files and
    # registry view), Unicode, into "Program Files\Quorvel Loader".
    # The Start-menu folder is "Quorvel Loader", without the version.
    set(CPACK_NSIS_DEFINES
        "Unicode true\nTarget amd64-unicode\n!define MUI_STARTMENUPAGE_DEFAULTFOLDER 'Quorvel Loader'")
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quorvel Loader")
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Quorvel Loader")
    set(CPACK_NSIS_PACKAGE_NAME "Quorvel Loader ${PROJECT_VERSION}")
    set(CPACK_NSIS_DISPLAY_NAME "Quorvel Loader ${PROJECT_VERSION}")
    set(CPACK_NSIS_URL_INFO_ABOUT ${CPACK_PACKAGE_HOMEPAGE_URL})
    set(CPACK_NSIS_CONTACT "loader@quorvel.example")
    # The programs sit in the installation folder itself, not in bin\.
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
    set(CPACK_NSIS_INSTALLED_ICON_NAME quorvel-loader.exe)
    quorvel_window_target(${PROJECT_SOURCE_DIR} window)
    if(window)
        # The Start-menu entry: the window, named as on the Linux desktop.
        set(CPACK_PACKAGE_EXECUTABLES QuorvelLoader "Quorvel Loader")
        set(CPACK_NSIS_INSTALLED_ICON_NAME QuorvelLoader.exe)
        # The installer and uninstaller show the window's icon.
        set(icon ${PROJECT_SOURCE_DIR}/packaging/windows/quorvel.ico)
        if(EXISTS ${icon})
            set(CPACK_NSIS_MUI_ICON ${icon})
            set(CPACK_NSIS_MUI_UNIICON ${icon})
        endif()
    endif()
    # The uninstaller removes the installer's key under the vendor's, and here the vendor's key
    # once it is empty (CPack's uninstaller leaves it; this is its one hook after that point).
    set(CPACK_NSIS_DELETE_ICONS_EXTRA
        "DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'")
    # The uninstaller also removes the window's settings of the user who uninstalls (their key
    # under HKCU\Software, named in desk_facts.h); other users' stay, as the Windows readme says.
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/ui/desk_facts.h organisation
         REGEX "SettingsOrganization = \"")
    string(REGEX REPLACE ".*= \"([^\"]*)\".*" "\\1" organisation "${organisation}")
    set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "DeleteRegKey HKCU 'Software\\\\${organisation}'")
    # An earlier version is uninstalled first, so no file of it stays behind.
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

    # Code signing (docs/releasing.md): with a certificate named by QUORVEL_SIGN_PKCS12 in the
    # environment when cpack runs, the staged programs and the simulated driver are signed before
    # they are packed, and the installer after it is made.
    set(CPACK_QUORVEL_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sign-windows.sh)
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/SignStaged.cmake)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/SignPackages.cmake)
    if("$ENV{QUORVEL_SIGN_PKCS12}" STREQUAL "")
        set(CPACK_QUORVEL_SIGN_CONFIGURED OFF)
        message(STATUS "Windows downloads: unsigned (QUORVEL_SIGN_PKCS12 names no code-signing "
                       "certificate; see docs/releasing.md)")
    else()
        find_program(QUORVEL_OSSLSIGNCODE osslsigncode REQUIRED)
        set(CPACK_QUORVEL_SIGN_CONFIGURED ON)
        message(STATUS "Windows downloads: signed with $ENV{QUORVEL_SIGN_PKCS12}")
    endif()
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
