#include "boot/runtime/cpu_features.h"
