# Writes OUTPUT, the tool's version and the commit it is built from, for the
# reports' "what ran". Run at every build; the file changes only when they do.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE STATUS)
if(NOT STATUS EQUAL 0 OR COMMIT STREQUAL "")
    set(COMMIT "unknown (not built from a git checkout)")
endif()
file(WRITE ${OUTPUT}.new
     "// Written by build_info.cmake at build time.\n"
     "#include \"build_info.h\"\n"
     "namespace simtool {\n"
     "const char* const kToolVersion = \"${VERSION}\";\n"
     "const char* const kToolCommit = \"${COMMIT}\";\n"
     "}  // namespace simtool\n")
configure_file(${OUTPUT}.new ${OUTPUT} COPYONLY)
file(REMOVE ${OUTPUT}.new)
