#include "server/internal/httpapi/qesstation.h"
