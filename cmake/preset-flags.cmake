# Flags a preset asks for (CMakePresets.json: CELLKEEPER_C_FLAGS,
# CELLKEEPER_CXX_FLAGS, CELLKEEPER_EXE_LINKER_FLAGS) come after what the user
# passes in CMAKE_<LANG>_FLAGS or in the CFLAGS, CXXFLAGS and LDFLAGS environment,
# instead of replacing it.
foreach(lang C CXX)
    if(CELLKEEPER_${lang}_FLAGS)
        string(APPEND CMAKE_${lang}_FLAGS " ${CELLKEEPER_${lang}_FLAGS}")
    endif()
endforeach()
if(CELLKEEPER_EXE_LINKER_FLAGS)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${CELLKEEPER_EXE_LINKER_FLAGS}")
endif()
