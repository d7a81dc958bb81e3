// Moved to common/utf8.h; kept until the units that include this path switch.
#pragma once

#include "common/utf8.h"
