// The records are declarations only; this unit checks that the header stands on its own.
#include "common/proto/proto.h"
