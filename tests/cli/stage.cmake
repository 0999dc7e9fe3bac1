# Installs the build into a fresh staging tree, as a package would lay it
# out under /usr: cmake -DBUILD=<build dir> -DSTAGE=<stage dir> -P stage.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${STAGE}" "${CMAKE_COMMAND}" --install "${BUILD}" --prefix /usr
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into ${STAGE} failed: ${result}")
endif()
