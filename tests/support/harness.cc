// Implementation of harness.h (being written).
#include "harness.h"
