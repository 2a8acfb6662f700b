# The pseudo-terminal chip and its interposer, for the serial tests and for bench/ (whose release
# build has no tests): included once, by whichever comes first.
if(TARGET quorvel_pty_chip)
    return()
endif()
set(pty_dir ${PROJECT_SOURCE_DIR}/tests/serial)

add_library(quorvel_pty_interposer SHARED ${pty_dir}/pty_interposer.cpp)
target_link_libraries(quorvel_pty_interposer PRIVATE ${CMAKE_DL_LIBS})
# Beside the simulated adapter, where quorvel-sim-pty finds it (and installs it); its entry points
# are the system's own names, exported for interposing.
set_target_properties(quorvel_pty_interposer PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sim
    CXX_VISIBILITY_PRESET default)

add_library(quorvel_pty_chip STATIC ${pty_dir}/pty_chip.cpp)
target_link_libraries(quorvel_pty_chip PUBLIC quorvel_sim_model)
target_include_directories(quorvel_pty_chip PUBLIC ${pty_dir})
target_compile_definitions(quorvel_pty_chip PUBLIC
    QUORVEL_PTY_INTERPOSER="$<TARGET_FILE:quorvel_pty_interposer>")
add_dependencies(quorvel_pty_chip quorvel_pty_interposer)
