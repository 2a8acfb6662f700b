# Assembles the web page's static files (cmake -P; see CMakeLists.txt): SITE gets SOURCE's page
# files, ICON as favicon.svg and the image and chip modules beside the page's scripts in src/ (the
# chip model plays the adapter in simulate mode), with the package.json that marks them as ES
# modules for Node, and ELEMENT (the install button's one file) and CATALOGS (the texts'
# catalogs, a folder i18n) there too; the vendor example in
# examples/vendor/ gets its manifest and EXAMPLE_HEX, the firmware that manifest names. ZIP holds
# them in FOLDER with the LICENSE and README (as README.txt), with the release DATE as every
# file's time so that two builds give the same bytes.
file(REMOVE_RECURSE ${SITE})
file(COPY ${SOURCE}/ DESTINATION ${SITE}
     FILES_MATCHING PATTERN "*.html" PATTERN "*.css" PATTERN "*.js" PATTERN "*.svg" PATTERN "*.png"
                    PATTERN "*.ico" REGEX "/src/package\\.json$"
     PATTERN test EXCLUDE PATTERN wasm EXCLUDE PATTERN node_modules EXCLUDE)
file(COPY ${MODULES}/quorvel_image.js ${MODULES}/quorvel_image.wasm ${MODULES}/quorvel_chip.js
          ${MODULES}/quorvel_chip.wasm ${ELEMENT} DESTINATION ${SITE}/src)
file(COPY ${CATALOGS} DESTINATION ${SITE}/src)
file(COPY_FILE ${ICON} ${SITE}/favicon.svg)
file(COPY ${SOURCE}/examples DESTINATION ${SITE} FILES_MATCHING PATTERN "*.json")
file(COPY ${EXAMPLE_HEX} DESTINATION ${SITE}/examples/vendor)

get_filename_component(zip_folder ${ZIP} DIRECTORY)
set(staging ${zip_folder}/zip-staging)
file(REMOVE_RECURSE ${staging})
file(COPY ${SITE}/ DESTINATION ${staging}/${FOLDER})
file(COPY_FILE ${LICENSE} ${staging}/${FOLDER}/LICENSE)
file(COPY_FILE ${README} ${staging}/${FOLDER}/README.txt)
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip --mtime=${DATE} ${FOLDER}
                WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${staging})
