# The images for the chip: Cortex-M3 Thumb-2, size-optimised, our own start-up
# code and linker script, newlib-nano, no heap.
set(CPU_FLAGS -mcpu=cortex-m3 -mthumb)
set(FIRMWARE_COMPILE_OPTIONS ${CPU_FLAGS} -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/chip/stm32f103.ld)

function(add_firmware_image name dir)
    add_executable(${name} ${ARGN} ${CMAKE_SOURCE_DIR}/platform/chip/startup.cpp)
    set_target_properties(${name} PROPERTIES SUFFIX .elf)
    target_include_directories(${name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/common
        ${CMAKE_SOURCE_DIR}/platform/include ${CMAKE_SOURCE_DIR}/platform/chip)
    target_compile_options(${name} PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
    # Nothing may pull in malloc: the wrapped symbols are never defined, so a
    # reference to them fails the link.
    target_link_options(${name} PRIVATE ${CPU_FLAGS} -T${LINKER_SCRIPT} -nostartfiles
        --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections
        -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--print-memory-usage
        -Wl,--wrap=malloc -Wl,--wrap=_malloc_r -Wl,--wrap=calloc -Wl,--wrap=realloc)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${name}.hex
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${name}.bin
        COMMAND ${CMAKE_SIZE} -A -d $<TARGET_FILE:${name}>
        COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
        BYPRODUCTS ${name}.hex ${name}.bin ${name}.map
        VERBATIM)
endfunction()
