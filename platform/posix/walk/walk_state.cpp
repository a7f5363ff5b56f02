// SPDX-License-Identifier: MIT
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

WalkState currentWalk;

}  // namespace posix
}  // namespace platform
