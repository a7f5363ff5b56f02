# SPDX-License-Identifier: MIT
# Hardening flags of the Release build, included by the top-level CMakeLists.txt.
#
# The Windows build gets none of the compiler's hardening: MinGW's canaries
# and its checked calls (_FORTIFY_SOURCE's __*_chk) both live in libssp,
# whose failure path seeds the canary through CryptGenRandom and so adds
# ADVAPI32.DLL to the DLLs the .exe needs. DYNAMIC_BASE, HIGH_ENTROPY_VA and
# NX are the MinGW linker's defaults.
set(flagdir_outside_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_RELEASE}")

if(NOT WIN32 AND NOT flagdir_outside_flags MATCHES "-fstack-protector")
  add_compile_options(-fstack-protector-strong)
endif()
# A large frame is probed page by page, so it cannot jump over the guard page
# into another mapping.
if(NOT WIN32 AND NOT flagdir_outside_flags MATCHES "-fstack-clash-protection")
  add_compile_options(-fstack-clash-protection)
endif()

# Level 3 also checks calls whose sizes are known only at run time; GCC has
# it from 12, clang from 16. Level 2 otherwise.
if(NOT WIN32 AND NOT flagdir_outside_flags MATCHES "_FORTIFY_SOURCE")
  set(flagdir_fortify 2)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
     OR (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16))
    set(flagdir_fortify 3)
  endif()
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${flagdir_fortify})
endif()

if(NOT WIN32)
  if(NOT flagdir_outside_flags MATCHES "-fcf-protection|-mbranch-protection")
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
      add_compile_options(-fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      add_compile_options(-mbranch-protection=standard)
    endif()
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
