# The catalogs (po/LANG.po, and the test-only pseudo-locale "qps" made from the templates) as one
# C++ table (i18n/catalog_data.h), made on the build machine by scripts/make-catalog-table, also
# for the cross builds. Sets QUORVEL_CATALOG_TABLE to the generated source in the calling folder's
# build folder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(quorvel_catalog_table)
    set(po ${PROJECT_SOURCE_DIR}/po)
    file(GLOB catalogs CONFIGURE_DEPENDS ${po}/*.po)
    file(GLOB templates CONFIGURE_DEPENDS ${po}/*.pot)
    list(SORT catalogs)
    list(SORT templates)
    set(pseudo)
    foreach(template IN LISTS templates)
        list(APPEND pseudo --pseudo qps ${template})
    endforeach()
    set(table ${CMAKE_CURRENT_BINARY_DIR}/catalog_data.cpp)
    add_custom_command(
        OUTPUT ${table}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make-catalog-table ${table}
                ${pseudo} ${catalogs}
        DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-catalog-table ${templates} ${catalogs}
        COMMENT "Catalog table from po/"
        VERBATIM)
    set(QUORVEL_CATALOG_TABLE ${table} PARENT_SCOPE)
endfunction()
