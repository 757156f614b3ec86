# Brings the ARM tree up to date for the checks that read it: configures it with
# the arm preset (or ARM_PRESET) when it has never been configured, then builds
# it. After scripts/test has built it this is a no-op.
if(NOT ARM_PRESET)
    set(ARM_PRESET arm)
endif()
if(NOT EXISTS ${ARM_BUILD_DIR}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset ${ARM_PRESET} WORKING_DIRECTORY ${SOURCE_DIR}
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "configuring the ARM tree failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${ARM_BUILD_DIR} RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building the ARM images failed")
endif()
