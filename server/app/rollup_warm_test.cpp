#include "server/app/rollup_warm.h"
