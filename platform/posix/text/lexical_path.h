// SPDX-License-Identifier: MIT
// Full paths made from text alone, as GetFullPathNameW makes them: no disk,
// no link followed.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {
namespace posix {

// Resolves `path` against the absolute directory `base` without touching the
// disk: '/' separates, repeated separators collapse, "." segments vanish,
// ".." removes the segment before it (and stays at "/"), no link is followed.
// A path ending in '/' keeps one; a trailing "." or ".." segment does not add
// one. `resolved` needs room for baseLength + pathLength + 3 units; returns
// false for an empty path or a relative base, or when that room is missing.
// `*nameOffset` is where the name part starts, or `*length` when the result
// ends in a separator.
bool ResolvePathLexically(const WCHAR* base, size_t baseLength, const WCHAR* path,
                          size_t pathLength, WCHAR* resolved, size_t capacity, size_t* length,
                          size_t* nameOffset);

}  // namespace posix
}  // namespace platform
