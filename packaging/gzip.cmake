# Compresses one file as Debian wants documentation: gzip -9n, so that the
# result carries no name or time stamp and a rebuild gives the same bytes.
#   cmake -DGZIP=<gzip> -DINPUT=<file> -DOUTPUT=<file.gz> -P gzip.cmake
execute_process(COMMAND "${GZIP}" -9n -c INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip ${INPUT} failed: ${result}")
endif()
