#include "boot/runtime/string_lib.h"
