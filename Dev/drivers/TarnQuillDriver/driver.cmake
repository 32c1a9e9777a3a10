# The driver core (src/core) over the card layer: one set of objects built
# into the loadable driver library TarnQuillDriver (exporting DriverEntry, as
# the kernel layer's boot loads it) and into the driver's tests.
add_library(TarnQuillDriverCore OBJECT
  src/core/driver_entry.cpp
  src/core/start_stop.cpp
  src/core/open_close.cpp
  src/core/interrupt.cpp
  src/core/dispatch.cpp
  src/core/dma.cpp
  src/core/capture.cpp
  src/core/playback.cpp
  src/core/properties.cpp
  src/core/sync_waits.cpp
  src/core/hanc_audio.cpp
  src/core/serial.cpp
  src/core/card_calls.cpp
)
target_include_directories(TarnQuillDriverCore PUBLIC src/core)
target_link_libraries(TarnQuillDriverCore PUBLIC TarnQuillDriverCard TarnDriverCommon)
target_compile_options(TarnQuillDriverCore PRIVATE ${TARN_WARNINGS})

add_library(TarnQuillDriver SHARED $<TARGET_OBJECTS:TarnQuillDriverCore>)
target_link_libraries(TarnQuillDriver PRIVATE TarnQuillDriverCard TarnDriverCommon)
tarn_module(TarnQuillDriver DESCRIPTION "Tarnfell newest-family card driver" FILENAME "TarnQuillDriver.sys")

file(GLOB QUILL_DRIVER_TESTS CONFIGURE_DEPENDS tests/driver/*_test.cpp)
# The stack test runs the core library and the deck-control library over the driver.
set(QUILL_STACK_LINK "")
if(TARGET Loomset3 AND TARGET TarnSonyRS)
  set(QUILL_STACK_LINK Loomset3 TarnSonyRS)
else()
  list(FILTER QUILL_DRIVER_TESTS EXCLUDE REGEX "stack_test")
endif()
if(QUILL_DRIVER_TESTS)
  tarn_add_test(tarnquilldriver_tests LABEL drivers TIMEOUT 600
    SOURCES ${QUILL_DRIVER_TESTS} $<TARGET_OBJECTS:TarnQuillDriverCore>
    LINK TarnQuillDriverCard TarnDriverCommon TarnHardwareTesting ${QUILL_STACK_LINK} INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests/driver
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core ${CMAKE_SOURCE_DIR}/Dev/drivers/Common/tests)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/driver_bench.cpp)
  tarn_add_benchmark(tarnquilldriver_bench SOURCES bench/driver_bench.cpp $<TARGET_OBJECTS:TarnQuillDriverCore>
    LINK TarnQuillDriverCard TarnDriverCommon TarnHardware INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src/core)
endif()
