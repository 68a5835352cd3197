# nuvra_folder_library(<folder> SOURCES <files…> [LINKS <targets…>] [PRIVATE_LINKS <targets…>])
# Makes the folder of src/ that calls it a static library, nuvra_<folder>, that links the folders below it
# (LINKS) and nothing above. Its headers are found through a folder of the build that holds a link to this
# folder alone (<build>/include/<folder>/<folder>), so a target sees the headers of what it links and no
# others: an include of a folder above does not compile.
include_guard(GLOBAL)

function(nuvra_folder_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  set(target nuvra_${folder})
  add_library(${target} STATIC ${L_SOURCES})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} RESULT failed SYMBOLIC)
  if(failed)
    # Without links (Windows without the right to make them) the build still works; it no longer checks.
    message(WARNING "No link to ${folder}/ in ${root} (${failed}): upward includes are not refused")
    set(root ${CMAKE_CURRENT_SOURCE_DIR}/..)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_LINKS} PRIVATE ${L_PRIVATE_LINKS})
endfunction()
