# Makes a delay-load import library for one system DLL from the toolchain's ordinary import
# library: every function it exports, listed in a .def file, through dlltool.
#   cmake -DNM=... -DDLLTOOL=... -DIMPLIB=lib<dll>.a -DDLL=<dll> -DOUT=<library> -P delay_import.cmake
execute_process(COMMAND "${NM}" "${IMPLIB}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${NM} ${IMPLIB} failed: ${rc}")
endif()
# Functions have a thunk (T) besides their import pointer; data exports cannot be delay-loaded.
string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
set(def "LIBRARY ${DLL}.dll\nEXPORTS\n")
foreach(t IN LISTS thunks)
  string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${t}")
  string(APPEND def "  ${name}\n")
endforeach()
file(WRITE "${OUT}.def" "${def}")
execute_process(COMMAND "${DLLTOOL}" --input-def "${OUT}.def" --dllname "${DLL}.dll" --output-delaylib "${OUT}"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${DLLTOOL} for ${DLL} failed: ${rc}")
endif()
