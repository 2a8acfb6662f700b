# Header-only packages (CLI11, ...) without their Debian package configuration.
#
# A Debian package's configuration names /usr/include as its include folder, which a compiler
# then searches before its own headers: in a cross build that pulls the build machine's C library
# headers in. So every header-only package is found the same way on every build: the folder that
# holds the package's header folder is located, and only that header folder is linked into
# <build>/header-only/<package>, the one include folder its target gives.
#
# quorvel_header_only_package(<target> <header>)
#   <target>  the name the package's own configuration would give, e.g. CLI11::CLI11
#   <header>  a header inside the package's folder, as sources include it, e.g. CLI/CLI.hpp

function(quorvel_header_only_package target header)
    string(MAKE_C_IDENTIFIER "${target}" id)
    # Header-only code is the same for every target system: the build machine's copy serves.
    find_path(QUORVEL_${id}_INCLUDE_DIR ${header} NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QUORVEL_${id}_INCLUDE_DIR)
        message(FATAL_ERROR "${target}: header ${header} not found (scripts/bootstrap installs it)")
    endif()
    # The package's top folder (CLI for CLI/CLI.hpp), or the header itself when it has none.
    string(REGEX MATCH "^[^/]+" top "${header}")
    set(include_dir ${CMAKE_BINARY_DIR}/header-only/${id})
    file(MAKE_DIRECTORY ${include_dir})
    file(CREATE_LINK ${QUORVEL_${id}_INCLUDE_DIR}/${top} ${include_dir}/${top} SYMBOLIC COPY_ON_ERROR)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    # An imported target's folder is searched as a system folder: the package's warnings are not ours.
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
endfunction()
