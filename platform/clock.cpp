#include "platform/clock.h"
// Header-only today; this unit keeps zk_platform a real library from the first commit.
