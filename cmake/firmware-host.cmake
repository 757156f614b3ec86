# The images for the virtual board: the same sources, compiled for the host
# against the register proxies of platform/host. Two symbols of the images belong
# to the C runtime on the host. main is compiled as firmware_main, which the board
# starts, so the debug information names it so too (a debugger's backtrace and
# `break main` find the tool's main and the image's apart). fputc, which the image
# retargets to the serial port, is renamed in a copy of the archive, since the
# C library's header declares it: the host's own output keeps the C library's.
# Plain char as on the chip's ABI: unsigned, so a GB2312 byte compares the same on both.
set(FIRMWARE_COMPILE_OPTIONS -fno-exceptions -fno-rtti -funsigned-char)
find_program(HOST_OBJCOPY objcopy REQUIRED)

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(image_sanitized ON)
else()
    set(image_sanitized OFF)
endif()

function(add_firmware_image name dir)
    add_library(${name}_fw_build STATIC ${ARGN})
    target_include_directories(${name}_fw_build PUBLIC ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
    target_compile_options(${name}_fw_build PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
    target_compile_definitions(${name}_fw_build PRIVATE main=firmware_main)

    # The image's writable state is gathered into two sections of its own, whose
    # bounds the linker marks: the host core's reset puts them back to their
    # load-time contents, as the chip's start-up code does (sim/host/host_image.h). The
    # check fails the build when an object has writable state elsewhere.
    set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${name}_fw_host.a)
    add_custom_command(OUTPUT ${archive}
        COMMAND ${HOST_OBJCOPY} --redefine-sym fputc=firmware_fputc
                --rename-section .data=fwstate_data --rename-section .bss=fwstate_bss
                $<TARGET_FILE:${name}_fw_build> ${archive}
        COMMAND ${CMAKE_COMMAND} -DARCHIVE=${archive} -DSANITIZED=${image_sanitized}
                -P ${CMAKE_SOURCE_DIR}/cmake/image-state-sections.cmake
        DEPENDS ${name}_fw_build ${CMAKE_SOURCE_DIR}/cmake/image-state-sections.cmake VERBATIM)
    add_custom_target(${name}_fw_archive DEPENDS ${archive})

    add_library(${name}_fw INTERFACE)
    add_dependencies(${name}_fw ${name}_fw_archive)
    target_include_directories(${name}_fw INTERFACE ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
    # The image and the board call each other: the archive stands on both sides of sim.
    target_link_libraries(${name}_fw INTERFACE "$<LINK_GROUP:RESCAN,${archive},sim>")
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# A test program that runs one image on the virtual board, worked through the
# operator's rig (rig/). gtest_discover_tests
# gives every test case a process of its own: a true reset of the image. They
# are the `quick` label (ctest --preset quick): all of them in under a minute on
# two cores.
function(add_board_test name image)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${image}_fw rig GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS quick)
endfunction()
