#include "boot/runtime/format.h"
