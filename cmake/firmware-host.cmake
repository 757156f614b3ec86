# The images for the virtual board: the same sources, compiled for the host
# against the register proxies of platform/host, each linked into a shared object
# that the board loads by path at run time, as it loads an ELF for the ARM core
# (sim/host/host_image.h). The object's one tie to the board is the C interface
# of platform/host/host_image_abi.h: it exports an entry table and is handed a
# table of bus functions when a board attaches it, so it has no undefined
# reference into sim, and sim none into it.
#
# Two symbols of the images belong to the C runtime on the host. main is compiled
# as firmware_main, which the board starts, so the debug information names it so
# too (a debugger's backtrace and `break main` find the tool's main and the
# image's apart). fputc, which the image retargets to the serial port, is renamed
# in a copy of the archive, since the C library's header declares it: the host's
# own output keeps the C library's.
# Plain char as on the chip's ABI: unsigned, so a GB2312 byte compares the same on both.
set(FIRMWARE_COMPILE_OPTIONS -fno-exceptions -fno-rtti -funsigned-char)
find_program(HOST_OBJCOPY objcopy REQUIRED)

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(image_sanitized ON)
else()
    set(image_sanitized OFF)
endif()

# The image side of the interface, the same for every image.
add_library(host_image_entry OBJECT ${CMAKE_SOURCE_DIR}/platform/host/host_image_entry.cpp)
target_include_directories(host_image_entry PRIVATE ${CMAKE_SOURCE_DIR}/common
    ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
target_compile_options(host_image_entry PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
set_target_properties(host_image_entry PROPERTIES POSITION_INDEPENDENT_CODE ON)

function(add_firmware_image name dir)
    add_library(${name}_fw_build STATIC ${ARGN})
    target_include_directories(${name}_fw_build PUBLIC ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
    target_compile_options(${name}_fw_build PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
    # The image keeps full debug information in every debug tree, so that gdb
    # prints its variables by name on the host core, also where a tree keeps only
    # line tables for the rest (host-asan).
    target_compile_options(${name}_fw_build PRIVATE $<$<CONFIG:Debug>:-g>)
    target_compile_definitions(${name}_fw_build PRIVATE main=firmware_main)
    set_target_properties(${name}_fw_build PROPERTIES POSITION_INDEPENDENT_CODE ON)

    # The image's writable state is gathered into two sections of its own, whose
    # bounds the linker marks and the entry table hands on: the host core's reset
    # puts them back to their load-time contents, as the chip's start-up code does.
    # Position-independent code keeps initialised pointers in .data.rel(.local),
    # state as well. The check fails the build when an object has writable state
    # elsewhere.
    set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${name}_fw_host.a)
    add_custom_command(OUTPUT ${archive}
        COMMAND ${HOST_OBJCOPY} --redefine-sym fputc=firmware_fputc
                --rename-section .data=fwstate_data --rename-section .data.rel=fwstate_data
                --rename-section .data.rel.local=fwstate_data --rename-section .bss=fwstate_bss
                $<TARGET_FILE:${name}_fw_build> ${archive}
        COMMAND ${CMAKE_COMMAND} -DARCHIVE=${archive} -DSANITIZED=${image_sanitized}
                -P ${CMAKE_SOURCE_DIR}/cmake/image-state-sections.cmake
        DEPENDS ${name}_fw_build ${CMAKE_SOURCE_DIR}/cmake/image-state-sections.cmake VERBATIM)
    add_custom_target(${name}_fw_archive DEPENDS ${archive})

    # The shared object, lib<name>_host.so. -Bsymbolic binds the image's references
    # to its own definitions, so that a private copy loaded beside it (a second
    # board) keeps its own state. Without the sanitizers' runtimes to resolve,
    # the link proves that nothing is left undefined.
    add_library(${name}_host SHARED $<TARGET_OBJECTS:host_image_entry>)
    add_dependencies(${name}_host ${name}_fw_archive)
    set_target_properties(${name}_host PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${archive})
    target_link_options(${name}_host PRIVATE -Wl,-Bsymbolic
        -Wl,--whole-archive ${archive} -Wl,--no-whole-archive)
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
        target_link_options(${name}_host PRIVATE -Wl,-z,defs)
    endif()

    # A program whose own code calls into the image (a test driving a driver)
    # links the object too; the board then loads that
    # very copy. Such code is compiled position-independent, so that it reaches
    # the image's variables through the GOT: a copy relocation would give the
    # program a copy of its own that the image, bound to itself, never sees.
    add_library(${name}_fw INTERFACE)
    target_include_directories(${name}_fw INTERFACE ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/host)
    target_compile_options(${name}_fw INTERFACE -fPIC)
    # Kept where nothing of the program's own calls it: it is still the program's image.
    target_link_options(${name}_fw INTERFACE -Wl,--no-as-needed)
    target_link_libraries(${name}_fw INTERFACE ${name}_host sim)
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# A test program's own sources (its cases, built from GoogleTest's macros) cost
# most of a debug tree's compile, and most under the sanitizers, yet hardly run:
# the board and the image they drive do. They are compiled at -Og, a third to
# two fifths cheaper than the tree's -O1, which the board, the image and the
# helpers the tests share (the invariants, the soak's engine) keep.
function(test_program_sources_at_og name)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-Og>)
endfunction()

# A test program that runs one image on the virtual board, worked through the
# operator's rig (rig/). gtest_discover_tests gives every test case a process of
# its own. They are the `quick` label (ctest --preset quick): all of them in
# under a minute on two cores. Cases that run hours of virtual time (tens of
# seconds of CPU each) are named by a gtest filter after LONG and get the label
# `long` instead: ctest --preset host and scripts/test run them, quick feedback
# does not wait for them. LONG "*" labels the whole program so. Their COST makes
# ctest start them first (tests/CMakeLists.txt).
function(add_board_test name image)
    cmake_parse_arguments(PARSE_ARGV 2 board_test "" "LONG" "")
    add_executable(${name} ${board_test_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${image}_fw rig GTest::gtest GTest::gmock GTest::gtest_main)
    test_program_sources_at_og(${name})
    if(NOT board_test_LONG STREQUAL "*")
        set(quick_filter)
        if(board_test_LONG)
            set(quick_filter TEST_FILTER "-${board_test_LONG}")
        endif()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${quick_filter} PROPERTIES LABELS quick)
    endif()
    if(board_test_LONG)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${board_test_LONG}"
            TEST_LIST ${name}_LONG_TESTS PROPERTIES LABELS long COST 100)
    endif()
endfunction()
