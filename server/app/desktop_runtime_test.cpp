#include "server/app/desktop_runtime.h"
