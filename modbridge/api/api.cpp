#include "modbridge/api/api.h"
