#include "server/internal/platform/transport/dial.h"

#include <gtest/gtest.h>
