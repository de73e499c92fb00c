#include "boot/runtime/bitmap.h"
