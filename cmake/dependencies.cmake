# Third-party libraries, from Debian's packages. The mingw build reaches the header-only
# ones through an include folder of links to just those headers (never /usr/include).
if(WIN32)
  set(HDR "${CMAKE_BINARY_DIR}/thirdparty-include")
  file(MAKE_DIRECTORY "${HDR}")
  foreach(item boost fmt stb)
    if(NOT IS_DIRECTORY "/usr/include/${item}")
      message(FATAL_ERROR "/usr/include/${item} is missing: run scripts/setup.sh")
    endif()
    if(NOT IS_SYMLINK "${HDR}/${item}")
      file(CREATE_LINK "/usr/include/${item}" "${HDR}/${item}" SYMBOLIC)
    endif()
  endforeach()
  add_library(thirdparty INTERFACE)
  # "${HDR}/stb" as well, so that <stb_image.h> resolves as on Linux (/usr/include/stb).
  target_include_directories(thirdparty SYSTEM INTERFACE "${HDR}" "${HDR}/stb")
  target_compile_definitions(thirdparty INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN
                                                  NOMINMAX UNICODE _UNICODE BOOST_ALL_NO_LIB)
  # CRYPT32, IPHLPAPI, MSWSOCK and Secur32 are no KnownDLLs: imported the usual way, Windows
  # would look for them in the program's folder first (for the guided installer, typically a
  # Downloads folder, where anyone's file of that name would be loaded). They are delay-loaded
  # instead, through import libraries made here from the toolchain's, and the program limits
  # the DLL search to System32 before anything calls them (searchSystemDllsOnly).
  set(delay_libs)
  foreach(dll crypt32 iphlpapi mswsock secur32)
    find_library(${dll}_IMPLIB NAMES lib${dll}.a REQUIRED)
    set(lib "${CMAKE_BINARY_DIR}/delay-imports/lib${dll}_delay.a")
    add_custom_command(OUTPUT "${lib}"
                       COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/delay-imports"
                       COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DIMPLIB=${${dll}_IMPLIB}
                               -DDLL=${dll} -DOUT=${lib} -P "${CMAKE_CURRENT_LIST_DIR}/delay_import.cmake"
                       DEPENDS "${CMAKE_CURRENT_LIST_DIR}/delay_import.cmake" VERBATIM)
    list(APPEND delay_libs "${lib}")
  endforeach()
  add_custom_target(delay_imports DEPENDS ${delay_libs})
  # Static libgcrypt and libgpg-error from the mingw sysroot (gcrypt first: it uses
  # gpg-error), then the system import libraries: winsock for Boost.Asio, advapi32 for
  # gcrypt's random source (also a default library of the toolchain), the delay-loaded ones.
  target_link_libraries(thirdparty INTERFACE gcrypt gpg-error z ws2_32 advapi32 ${delay_libs})
else()
  # Linked statically where Debian ships the archives, and {fmt} header-only: the program
  # starts in a few milliseconds and depends on nothing beyond the C library.
  find_package(Threads REQUIRED)
  find_library(GCRYPT_STATIC NAMES libgcrypt.a REQUIRED)
  find_library(GPG_ERROR_STATIC NAMES libgpg-error.a REQUIRED)
  find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
  add_library(thirdparty INTERFACE)
  target_include_directories(thirdparty SYSTEM INTERFACE /usr/include/stb)
  target_compile_definitions(thirdparty INTERFACE FMT_HEADER_ONLY)
  target_link_libraries(thirdparty INTERFACE "${GCRYPT_STATIC}" "${GPG_ERROR_STATIC}" "${ZLIB_STATIC}" Threads::Threads)
  target_link_options(thirdparty INTERFACE -static-libstdc++ -static-libgcc)
endif()
target_compile_definitions(thirdparty INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
