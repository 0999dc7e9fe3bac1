# Fails unless BINARY defines the SPI library's calls and nothing of the
# emulated board or of its transport: a build for real boards carries no
# emulator. Run by ctest: cmake -DNM=<nm> -DBINARY=<executable> -P <this file>
execute_process(COMMAND ${NM} --demangle --defined-only ${BINARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${BINARY}")
endif()
if(NOT symbols MATCHES "SPI_OpenChannel")
  message(FATAL_ERROR "${BINARY} does not define the SPI library's calls: nothing was checked")
endif()
string(REGEX MATCHALL "[^\n]*(quorbel::emu::|EmulatedTransport|EmulatedLink|useEmulator)[^\n]*" emulator "${symbols}")
if(emulator)
  list(JOIN emulator "\n" lines)
  message(FATAL_ERROR "${BINARY} carries emulator code:\n${lines}")
endif()
