#include "server/app/shared_logs.h"
