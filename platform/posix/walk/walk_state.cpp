// SPDX-License-Identifier: MIT
#include "platform/posix/walk/walk_state.h"

namespace platform {
namespace posix {

WalkState walk;

}  // namespace posix
}  // namespace platform
