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
  # Static libgcrypt and libgpg-error from the mingw sysroot (gcrypt first: it uses
  # gpg-error), then the system import libraries: winsock for Boost.Asio, advapi32 for
  # gcrypt's random source (also a default library of the toolchain).
  target_link_libraries(thirdparty INTERFACE gcrypt gpg-error z ws2_32 mswsock advapi32)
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
