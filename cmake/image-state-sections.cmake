# Fails the build when an object of a host image's archive has writable state
# outside the two sections that the host core's reset puts back (sim/host/host_image.h;
# a .bss.<name> section, say): such state would survive a reset of the chip, and
# from one board to the next in a process (the fuzzer's inputs).
# Not state: what is read-only once relocated (.data.rel.ro, the sanitizers' type
# descriptors), the constructor tables, and the coverage counters and their PC
# table, which libFuzzer owns and which must survive (as must the counters and
# records of clang's source-based coverage, written out at exit). With SANITIZED set (GCC's
# sanitizers), .data.rel.local holds UBSan's source locations and type data,
# which no plain build has (there the same objects have none).
execute_process(COMMAND objdump -h ${ARCHIVE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "objdump -h ${ARCHIVE} failed")
endif()
string(REGEX MATCHALL "\n *[0-9]+ +[^ \n]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[^\n]+\n[^\n]+" sections "${headers}")
set(stray "")
foreach(section ${sections})
    string(REGEX REPLACE "^\n *[0-9]+ +([^ \n]+) .*" "\\1" name "${section}")
    string(REGEX REPLACE "^\n *[0-9]+ +([^ \n]+) +([0-9a-f]+) .*" "\\2" size "${section}")
    if(section MATCHES "ALLOC" AND NOT section MATCHES "READONLY" AND NOT section MATCHES "CODE"
       AND NOT name MATCHES "^(fwstate_data|fwstate_bss|__sancov_cntrs|__sancov_bools|__sancov_pcs|asan_globals|__llvm_prf_cnts|__llvm_prf_data|__llvm_prf_bits)$"
       AND NOT name MATCHES "^(\\.data\\.rel\\.ro|\\.init_array|\\.fini_array)"
       AND NOT (SANITIZED AND name STREQUAL ".data.rel.local")
       AND NOT size MATCHES "^0+$")
        list(APPEND stray ${name})
    endif()
endforeach()
if(stray)
    list(REMOVE_DUPLICATES stray)
    message(FATAL_ERROR "the image's archive has writable sections that a reset of the image does not cover: ${stray}")
endif()
