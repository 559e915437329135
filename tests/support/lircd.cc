// Implementation of lircd.h (being written).
#include "lircd.h"
