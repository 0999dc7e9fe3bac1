# Builds the Debian package of a build once, for every test that inspects it:
#   cmake -DCPACK=<cpack> -DBUILD=<build dir> -DOUTPUT=<folder> -P package.cmake
# Without dpkg-dev there is no package and the folder stays empty; the tests
# then skip, saying why.
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
if(NOT EXISTS /usr/bin/dpkg-deb OR NOT EXISTS /usr/bin/dpkg-shlibdeps)
  message(STATUS "no dpkg-dev: no package built")
  return()
endif()
execute_process(
  COMMAND "${CPACK}" --config "${BUILD}/CPackConfig.cmake" -G DEB -B "${OUTPUT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}")
endif()
file(GLOB packages "${OUTPUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages in ${OUTPUT}, not one: ${packages}")
endif()
