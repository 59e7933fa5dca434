#include "server/app/retention_cycle.h"
