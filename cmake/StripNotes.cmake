# CPack pre-build script: removes the compiler's notes (.comment, .note) from the staged ELF files,
# which CPACK_STRIP_FILES leaves in, as Debian's own packaging does.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK ${file})
        continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_QUORVEL_STRIP} --remove-section=.comment
                                --remove-section=.note ${file}
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
