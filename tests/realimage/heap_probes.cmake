# The ways a chip image could reach the heap, each with the wrapped allocator its
# link must then fail on ("none" is the control: it must link). The ARM tree
# builds one probe per way (cmake/firmware-arm.cmake), the host tree's heap-guard
# checks build them (tests/realimage/CMakeLists.txt).
set(HEAP_PROBES
    none=
    malloc=__wrap_malloc
    calloc=__wrap_calloc
    realloc=__wrap_realloc
    new=__wrap_malloc          # operator new allocates with malloc
    printf=__wrap__malloc_r)   # newlib's stdio buffers stdout from the heap
