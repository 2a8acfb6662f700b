# WebAssembly for the web page with Debian's emscripten (package emscripten, 3.1.6).
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

# emcc's optimising link step runs Node on its own scripts, which need Debian's node-acorn: the
# installed Node looks for it in /usr/share/nodejs only when told to.
set(QUORVEL_EMSCRIPTEN_NODE_PATH /usr/share/nodejs)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${QUORVEL_EMSCRIPTEN_NODE_PATH})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${QUORVEL_EMSCRIPTEN_NODE_PATH})
