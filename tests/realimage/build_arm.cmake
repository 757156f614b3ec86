# Brings the ARM tree up to date for the checks that read it: configures it with
# the arm preset when it has never been configured, then builds it. After
# scripts/test has built it this is a no-op.
if(NOT EXISTS ${ARM_BUILD_DIR}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset arm WORKING_DIRECTORY ${SOURCE_DIR}
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "configuring the ARM tree failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${ARM_BUILD_DIR} RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "building the ARM images failed")
endif()
