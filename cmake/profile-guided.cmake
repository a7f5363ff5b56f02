# SPDX-License-Identifier: MIT
# Profile-guided optimisation of the native Release build (GCC).
#
# A walk costs two system calls per entry, and between them the program's own
# code runs on caches the kernel has just emptied: how that code is laid out
# (which branches fall through, what is inlined, what moves out of the way)
# decides a few percent of a listing's time. GCC lays it out from the counts of
# a real run: the same sources are built instrumented in pgo-train/, that build
# walks a generated tree (cmake/profile-training.sh), and flagdir_core and
# flagdir are compiled with its counts. The program behaves the same either
# way; -DFLAGDIR_PGO=OFF builds it without the training run.
include(ExternalProject)

set(FLAGDIR_PGO_TRAIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/pgo-train)
set(FLAGDIR_PGO_STAMP ${CMAKE_CURRENT_BINARY_DIR}/pgo-profile.stamp)

# The instrumented build compiles with exactly these flags plus the
# instrumentation, so that its counts match the using build's code.
ExternalProject_Add(flagdir_pgo_instrumented
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
  BINARY_DIR ${FLAGDIR_PGO_TRAIN_DIR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS} -fprofile-generate -fprofile-update=atomic"
    "-DCMAKE_CXX_FLAGS_RELEASE=${CMAKE_CXX_FLAGS_RELEASE}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS} -fprofile-generate"
    -DFLAGDIR_PGO=OFF
    -DFLAGDIR_UNICODE_DATA=${FLAGDIR_UNICODE_DATA}
    -DFLAGDIR_HARDENING=${FLAGDIR_HARDENING}
    -DFLAGDIR_TESTS=OFF
  BUILD_BYPRODUCTS ${FLAGDIR_PGO_TRAIN_DIR}/flagdir
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# Trained again whenever the instrumented program was rebuilt.
add_custom_command(
  OUTPUT ${FLAGDIR_PGO_STAMP}
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/cmake/profile-training.sh
          ${FLAGDIR_PGO_TRAIN_DIR} ${CMAKE_CURRENT_BINARY_DIR} ${FLAGDIR_PGO_STAMP}
  DEPENDS ${FLAGDIR_PGO_TRAIN_DIR}/flagdir ${CMAKE_CURRENT_SOURCE_DIR}/cmake/profile-training.sh
  COMMENT "Training run of the profile-guided build"
  VERBATIM)
add_custom_target(flagdir_pgo_profile DEPENDS ${FLAGDIR_PGO_STAMP})
add_dependencies(flagdir_pgo_profile flagdir_pgo_instrumented)

foreach(target flagdir_core flagdir)
  add_dependencies(${target} flagdir_pgo_profile)
  target_compile_options(${target} PRIVATE -fprofile-use -fprofile-partial-training)
endforeach()
