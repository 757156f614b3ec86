# The images for the chip: Cortex-M3 Thumb-2, size-optimised, our own start-up
# code and linker script, newlib-nano, no heap.
set(CPU_FLAGS -mcpu=cortex-m3 -mthumb)
# -fcallgraph-info=su leaves a call graph with each function's frame beside every
# object (<source>.ci); the budget check adds up the deepest chain from it.
# Link-time optimisation everywhere but in the debug build: there it would inline and
# merge functions across files, and the debugger would step through frames that are
# not in the source.
set(FIRMWARE_LTO $<$<NOT:$<CONFIG:Debug>>:-flto>)
# Plain char is unsigned on this ABI; the host compile pins the same (firmware-host.cmake).
set(FIRMWARE_COMPILE_OPTIONS ${CPU_FLAGS} -funsigned-char ${FIRMWARE_LTO} -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -fcallgraph-info=su)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/chip/stm32f103.ld)

# Programmer for the flash targets: an ST-Link on the board's SWD header.
set(OPENOCD openocd CACHE STRING "OpenOCD program used by the flash targets")
set(OPENOCD_INTERFACE interface/stlink.cfg CACHE STRING "OpenOCD interface script")
set(OPENOCD_TARGET target/stm32f1x.cfg CACHE STRING "OpenOCD target script")

# Compile and link flags of everything that runs on the chip: the images and the
# probes that check the flags themselves.
function(firmware_compile_flags name dir)
    target_include_directories(${name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/chip)
    target_compile_options(${name} PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
endfunction()

function(firmware_link_flags name)
    # Nothing may pull in malloc: the wrapped symbols are never defined, so a
    # reference to them fails the link.
    target_link_options(${name} PRIVATE ${CPU_FLAGS} ${FIRMWARE_LTO} $<$<NOT:$<CONFIG:Debug>>:-Os>
        -T${LINKER_SCRIPT} -nostartfiles
        --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections
        -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--print-memory-usage
        -Wl,--wrap=malloc -Wl,--wrap=_malloc_r -Wl,--wrap=calloc -Wl,--wrap=realloc)
    set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${LINKER_SCRIPT})
endfunction()

function(add_firmware_image name dir)
    add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/platform/chip/startup.cpp)
    firmware_compile_flags(${name} ${dir})
    firmware_link_flags(${name})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${name}.hex
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${name}.bin
        COMMAND ${CMAKE_SIZE} -A -d $<TARGET_FILE:${name}>
        COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
        BYPRODUCTS ${name}.hex ${name}.bin ${name}.map
        VERBATIM)

    # cmake --build --preset arm --target flash-<image>: writes the image through
    # an ST-Link, reads it back, and starts it.
    add_custom_target(flash-${name}
        COMMAND ${OPENOCD} -f ${OPENOCD_INTERFACE} -f ${OPENOCD_TARGET}
                -c "program $<TARGET_FILE:${name}> verify reset exit"
        DEPENDS ${name}
        COMMENT "Flashing ${name}.elf through OpenOCD"
        USES_TERMINAL VERBATIM)
endfunction()

# Probes of the images' flags and layout: the images' start-up code and exception
# handlers with a main of their own, linked like an image. Built only on request,
# by the checks in tests/realimage.
add_library(probe_runtime OBJECT EXCLUDE_FROM_ALL
    ${CMAKE_SOURCE_DIR}/common/stm32f10x_it.cpp ${CMAKE_SOURCE_DIR}/common/timebase.cpp
    ${PLATFORM_LIB_SOURCES} ${CMAKE_SOURCE_DIR}/platform/chip/startup.cpp)
firmware_compile_flags(probe_runtime ${CMAKE_SOURCE_DIR}/common)

# Heap probes: a main that reaches the heap in one way each; every probe but
# "none" must fail to link.
include(${CMAKE_SOURCE_DIR}/tests/realimage/heap_probes.cmake)
foreach(entry ${HEAP_PROBES})
    string(REGEX REPLACE "=.*" "" probe ${entry})
    add_executable(heap_probe_${probe} EXCLUDE_FROM_ALL
        ${CMAKE_SOURCE_DIR}/tests/realimage/heap_probe.cpp $<TARGET_OBJECTS:probe_runtime>)
    firmware_compile_flags(heap_probe_${probe} ${CMAKE_SOURCE_DIR}/common)
    firmware_link_flags(heap_probe_${probe})
    target_compile_definitions(heap_probe_${probe} PRIVATE HEAP_PROBE_${probe})
endforeach()

# Stack probe: overflows the main stack on purpose; the layout check runs it
# under QEMU and expects a fault with .data and .bss untouched.
add_executable(stack_probe EXCLUDE_FROM_ALL
    ${CMAKE_SOURCE_DIR}/tests/realimage/stack_probe.cpp $<TARGET_OBJECTS:probe_runtime>)
firmware_compile_flags(stack_probe ${CMAKE_SOURCE_DIR}/common)
firmware_link_flags(stack_probe)

# Probes of the emulated core: a main each that faults or computes one thing the
# chip answers in a known way (tests/armcore). Built only on request.
foreach(probe undefined nothing divide constructor sws)
    add_executable(fault_probe_${probe} EXCLUDE_FROM_ALL
        ${CMAKE_SOURCE_DIR}/tests/armcore/fault_probe.cpp $<TARGET_OBJECTS:probe_runtime>)
    firmware_compile_flags(fault_probe_${probe} ${CMAKE_SOURCE_DIR}/common)
    firmware_link_flags(fault_probe_${probe})
    target_compile_definitions(fault_probe_${probe} PRIVATE FAULT_PROBE_${probe})
endforeach()

# Code written into RAM and rewritten by stores while it runs (tests/armcore).
add_executable(ram_code_probe EXCLUDE_FROM_ALL
    ${CMAKE_SOURCE_DIR}/tests/armcore/ram_code_probe.cpp $<TARGET_OBJECTS:probe_runtime>)
firmware_compile_flags(ram_code_probe ${CMAKE_SOURCE_DIR}/common)
firmware_link_flags(ram_code_probe)
