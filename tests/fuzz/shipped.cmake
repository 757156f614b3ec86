# The fuzzer on the shipped image (fuzz_shipped_target.cpp): the same inputs,
# runner and watch, on the board's ARM core running the ARM tree's cellkeeper
# ELF, guided by the image's own control flow as the core counts it. Included
# by the fuzz build only.
set(ARM_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/arm CACHE PATH "ARM tree that the image checks read")
add_executable(cellkeeper-fuzz-shipped ${CMAKE_CURRENT_LIST_DIR}/fuzz_shipped_target.cpp)
target_compile_definitions(cellkeeper-fuzz-shipped PRIVATE
    SHIPPED_IMAGE="${ARM_BUILD_DIR}/cellkeeper.elf")
target_link_libraries(cellkeeper-fuzz-shipped PRIVATE fuzz_harness)
target_link_options(cellkeeper-fuzz-shipped PRIVATE -fsanitize=fuzzer)

# A minute in CI beside the host compile's, from the committed seeds into a
# scratch corpus of its own.
add_test(NAME fuzz_shipped_short
    COMMAND sh -c "rm -rf fuzz-shipped-scratch && mkdir -p fuzz-shipped-scratch && exec $<TARGET_FILE:cellkeeper-fuzz-shipped> -max_total_time=60 -seed=1 -max_len=512 -timeout=120 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=fuzz-shipped-scratch/ fuzz-shipped-scratch ${CMAKE_CURRENT_LIST_DIR}/corpus"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_shipped_short PROPERTIES LABELS fuzz TIMEOUT 400 FIXTURES_REQUIRED arm_images)
