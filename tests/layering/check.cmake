# cmake -DBUILD=<build folder> -DPROBES=<folder>:<header>,… -P check.cmake
# Builds each probe of CMakeLists.txt here and fails unless every one fails for want of its header.
string(REPLACE "," ";" probes "${PROBES}")
foreach(probe IN LISTS probes)
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 folder)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target layering_${folder}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." pattern "${header}")
  # gcc: "fatal error: a/B.h: No such file or directory"; clang: "fatal error: 'a/B.h' file not found"
  if(result EQUAL 0)
    message(SEND_ERROR "src/${folder}/ can include ${header}, from a folder it does not link")
  elseif(NOT output MATCHES "${pattern}'?(: No such file or directory| file not found)")
    message(SEND_ERROR "The probe of src/${folder}/ failed, but not for want of ${header}:\n${output}")
  else()
    message(STATUS "src/${folder}/ cannot include ${header}")
  endif()
endforeach()
