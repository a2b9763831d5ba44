# Debian's libmodbus (libmodbus-dev), the independent Modbus device of the
# tests and the benchmark; never linked into the program. PXR_LIBMODBUS_ROOT
# names an unpacked copy elsewhere. pxr_with_libmodbus(target source...)
# adds the sources and the library to the target where it is found.
find_path(PXR_MODBUS_INCLUDE modbus/modbus.h HINTS ${PXR_LIBMODBUS_ROOT}/usr/include)
find_library(PXR_MODBUS_LIBRARY modbus HINTS ${PXR_LIBMODBUS_ROOT}/usr/lib/x86_64-linux-gnu)
function(pxr_with_libmodbus target)
  if(PXR_MODBUS_INCLUDE AND PXR_MODBUS_LIBRARY)
    target_sources(${target} PRIVATE ${ARGN})
    target_include_directories(${target} PRIVATE ${PXR_MODBUS_INCLUDE})
    target_link_libraries(${target} PRIVATE ${PXR_MODBUS_LIBRARY})
  else()
    message(STATUS "libmodbus not found: ${ARGN} left out")
  endif()
endfunction()
