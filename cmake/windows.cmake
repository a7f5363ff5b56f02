# SPDX-License-Identifier: MIT
# Windows-only parts of the build, included by the top-level CMakeLists.txt.

# The version record that Explorer's Details tab and installers read.
enable_language(RC)
target_sources(flagdir PRIVATE platform/windows/flagdir.rc)

# Reads a version record back through the system's own API, for the tests
# that run under Wine.
add_executable(versioninfo tests/wine/versioninfo.cpp)
target_link_libraries(versioninfo PRIVATE version)
